# The compressor's tests; included from tests/CMakeLists.txt. None without the compressor.
if(NOT TARGET vuskcore)
  return()
endif()
find_package(GTest REQUIRED)

add_executable(compress_units ${CMAKE_CURRENT_LIST_DIR}/compress_units.cpp)
target_link_libraries(compress_units PRIVATE vuskcore GTest::gtest_main)
add_test(NAME compress_units COMMAND compress_units)

if(TARGET lorv AND TARGET vusk)
  add_executable(compress_roundtrip ${CMAKE_CURRENT_LIST_DIR}/compress_roundtrip.cpp)
  target_link_libraries(compress_roundtrip PRIVATE GTest::gtest_main)
  target_compile_definitions(compress_roundtrip PRIVATE
    VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>")
  add_test(NAME compress_roundtrip COMMAND compress_roundtrip)
endif()

# The command line of vusk, its failure texts and the hostile environments.
if(TARGET lorv AND TARGET vusk)
  add_executable(vusk_cli_test ${CMAKE_CURRENT_LIST_DIR}/vusk_cli_test.cpp)
  target_link_libraries(vusk_cli_test PRIVATE testkit GTest::gtest_main)
  target_compile_definitions(vusk_cli_test PRIVATE
    VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>")
  # Tests that limit the address space cannot run where the sanitizers reserve theirs.
  if(VUSK_SANITIZE)
    target_compile_definitions(vusk_cli_test PRIVATE VUSK_SANITIZED)
  endif()
  add_dependencies(vusk_cli_test vusk lorv)
  gtest_discover_tests(vusk_cli_test)
endif()

# The same output for every thread count; standard input and output; failures with threads.
if(TARGET lorv AND TARGET vusk)
  add_executable(vusk_threads_test ${CMAKE_CURRENT_LIST_DIR}/vusk_threads_test.cpp)
  target_link_libraries(vusk_threads_test PRIVATE testkit GTest::gtest_main)
  target_compile_definitions(vusk_threads_test PRIVATE
    VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>")
  if(VUSK_SANITIZE)
    target_compile_definitions(vusk_threads_test PRIVATE VUSK_SANITIZED)
  endif()
  add_dependencies(vusk_threads_test vusk lorv)
  gtest_discover_tests(vusk_threads_test)
endif()

# Address-space limits against the thread counts; the safe filter, existing outputs,
# inputs that are not files, signals and owners.
if(TARGET lorv AND TARGET vusk)
  foreach(t vusk_memory_test vusk_safety_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE testkit GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>")
    if(VUSK_SANITIZE)
      target_compile_definitions(${t} PRIVATE VUSK_SANITIZED)
    endif()
    add_dependencies(${t} vusk lorv)
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60)
  endforeach()
endif()

# The whole corpus beside the project, when there is one.
if(TARGET lorv AND TARGET vusk)
  add_test(NAME compress_corpus
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/compress_corpus.sh $<TARGET_FILE:vusk> $<TARGET_FILE:lorv>
            ${PROJECT_SOURCE_DIR}/../shared/corpus)
  set_tests_properties(compress_corpus PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()

# The seals vusk writes: restored by lorv and vusk -d, walked block by block, and the
# file without them that of --no-check.
if(TARGET lorv AND TARGET vusk AND TARGET vusk_static)
  add_executable(sealwrite_test ${CMAKE_CURRENT_LIST_DIR}/sealwrite_test.cpp)
  find_package(Threads REQUIRED)
  target_link_libraries(sealwrite_test PRIVATE vusk_static testkit GTest::gtest_main Threads::Threads)
  target_compile_definitions(sealwrite_test PRIVATE VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>"
                             CORPUSDIR="${PROJECT_SOURCE_DIR}/../shared/corpus")
  add_dependencies(sealwrite_test vusk lorv)
  gtest_discover_tests(sealwrite_test DISCOVERY_TIMEOUT 60)
endif()
