# The worker pool on its own; included from tests/CMakeLists.txt.
add_executable(pooltests ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp)
target_link_libraries(pooltests PRIVATE pool GTest::gtest_main)
gtest_discover_tests(pooltests)
