# Seals: the codec, and files with seals restored by lorv and the library as the same
# files without them; included from tests/CMakeLists.txt.
if(TARGET vusk_static AND TARGET lorv)
  add_executable(sealtests ${CMAKE_CURRENT_LIST_DIR}/seal_test.cpp)
  find_package(Threads REQUIRED)
  target_link_libraries(sealtests PRIVATE vusk_static format testkit GTest::gtest_main Threads::Threads)
  target_compile_definitions(sealtests PRIVATE LORVBIN="$<TARGET_FILE:lorv>")
  add_dependencies(sealtests lorv)
  gtest_discover_tests(sealtests)
endif()
