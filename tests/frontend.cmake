# vusk as a front end: its command line in a table of environments, restores at every
# block size, vusk -d against lorv on damaged files, the progress line; included from
# tests/CMakeLists.txt.
if(TARGET lorv AND TARGET vusk)
  add_executable(vusk_frontend_test ${CMAKE_CURRENT_LIST_DIR}/vusk_frontend_test.cpp)
  target_link_libraries(vusk_frontend_test PRIVATE testkit GTest::gtest_main)
  target_compile_definitions(vusk_frontend_test PRIVATE VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>"
                             VUSK_VERSION="${PROJECT_VERSION}")
  add_dependencies(vusk_frontend_test vusk lorv)
  gtest_discover_tests(vusk_frontend_test DISCOVERY_TIMEOUT 60)
endif()
