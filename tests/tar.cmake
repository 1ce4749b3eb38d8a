# bash completion of the programs, vusk under tar, the companion commands, and vusk -d
# beside lorv; included from tests/CMakeLists.txt.
if(TARGET vusk AND TARGET lorv AND TARGET vuskrecover)
  add_test(NAME completion
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
            $<TARGET_FILE:vusk> $<TARGET_FILE:lorv> $<TARGET_FILE:vuskrecover>)
  set_tests_properties(completion PROPERTIES SKIP_RETURN_CODE 77)
endif()

# tar -I vusk round trips over the corpus folders and a folder of awkward names.
if(TARGET vusk)
  add_test(NAME tar_roundtrip
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tar_test.sh $<TARGET_FILE:vusk> ${PROJECT_SOURCE_DIR}/../shared/corpus)
  set_tests_properties(tar_roundtrip PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

# vusk -d with a block-size switch against lorv with it, over the damage benchmark's files
# and damaged corpus files.
if(TARGET vusk AND TARGET lorv)
  add_test(NAME lorv_compare
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lorv_compare.sh $<TARGET_FILE:vusk> $<TARGET_FILE:lorv>
            ${PROJECT_SOURCE_DIR}/../shared/corpus ${PROJECT_SOURCE_DIR}/bench/damagebench.sh)
  set_tests_properties(lorv_compare PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()

# The companion commands beside vusk in the build tree (unvusk, vuskcat, vuskgrep,
# vuskless, vuskdiff) against grep, less and diff, and their install.
if(TARGET vusk)
  add_test(NAME companion
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/companion_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
            $<TARGET_FILE_DIR:vusk> ${PROJECT_SOURCE_DIR})
  set_tests_properties(companion PROPERTIES SKIP_RETURN_CODE 77)
endif()
