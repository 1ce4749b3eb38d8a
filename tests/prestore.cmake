# The restore on several threads against the one-thread restore; included from
# tests/CMakeLists.txt. Also the benchmark driver of the call (bench/prestorebench.cpp).
if(TARGET vusk_static AND TARGET prestore)
  find_package(Threads REQUIRED)
  add_executable(prestore_test ${CMAKE_CURRENT_LIST_DIR}/prestore_test.cpp)
  target_link_libraries(prestore_test PRIVATE vusk_static testkit GTest::gtest_main Threads::Threads)
  set(prestore_vusk "")
  if(TARGET vusk)
    set(prestore_vusk "$<TARGET_FILE:vusk>")
    add_dependencies(prestore_test vusk)
  endif()
  target_compile_definitions(prestore_test PRIVATE VUSKBIN="${prestore_vusk}"
                             CORPUS="${PROJECT_SOURCE_DIR}/../shared/corpus")
  # The memory a restore holds cannot be read where the sanitizers' allocator keeps its own.
  if(VUSK_SANITIZE)
    target_compile_definitions(prestore_test PRIVATE VUSK_SANITIZED)
  endif()
  gtest_discover_tests(prestore_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

  # The restore of a stream on threads, on the internal call with small segments.
  add_executable(prestream_test ${CMAKE_CURRENT_LIST_DIR}/prestream_test.cpp)
  target_link_libraries(prestream_test PRIVATE prestore testkit GTest::gtest_main Threads::Threads)
  target_compile_definitions(prestream_test PRIVATE VUSKBIN="${prestore_vusk}")
  if(TARGET vusk)
    gtest_discover_tests(prestream_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()

  # The memory budget of a restorer, held on threads: each restore in a child process.
  add_executable(memorybudget_test ${CMAKE_CURRENT_LIST_DIR}/memorybudget_test.cpp)
  target_link_libraries(memorybudget_test PRIVATE vusk_static testkit GTest::gtest_main)
  if(VUSK_SANITIZE OR VUSK_TSAN)
    target_compile_definitions(memorybudget_test PRIVATE VUSK_SANITIZED)
  endif()
  gtest_discover_tests(memorybudget_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

  add_executable(prestorebench ${PROJECT_SOURCE_DIR}/bench/prestorebench.cpp)
  target_link_libraries(prestorebench PRIVATE vusk_static Threads::Threads)
endif()
