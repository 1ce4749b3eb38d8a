# vuskrecover on files made by vusk and damaged in known ways, and what the expander adds
# for it; included from tests/CMakeLists.txt.
add_executable(scantests ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp)
target_link_libraries(scantests PRIVATE scan recoverlib testkit GTest::gtest_main)
# The block search is also tried on the vusk program's files of corpus files.
set(scantests_vusk "")
if(TARGET vusk)
  set(scantests_vusk "$<TARGET_FILE:vusk>")
  add_dependencies(scantests vusk)
endif()
target_compile_definitions(scantests PRIVATE VUSKBIN="${scantests_vusk}" CORPUS="${PROJECT_SOURCE_DIR}/../shared/corpus")
gtest_discover_tests(scantests)

if(TARGET vuskrecover AND TARGET vusk AND TARGET lorv)
  add_executable(recover_test ${CMAKE_CURRENT_LIST_DIR}/recover_test.cpp)
  target_link_libraries(recover_test PRIVATE vusk_static testkit GTest::gtest_main)
  target_compile_definitions(recover_test PRIVATE
    VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>" RECOVERBIN="$<TARGET_FILE:vuskrecover>")
  # The test that limits the address space cannot run where the sanitizers reserve theirs.
  if(VUSK_SANITIZE)
    target_compile_definitions(recover_test PRIVATE VUSK_SANITIZED)
  endif()
  add_dependencies(recover_test vuskrecover vusk lorv)
  gtest_discover_tests(recover_test)
endif()
