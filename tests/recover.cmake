# vuskrecover on files made by vusk and damaged in known ways; included from tests/CMakeLists.txt.
if(TARGET vuskrecover AND TARGET vusk AND TARGET lorv)
  add_executable(recover_test ${CMAKE_CURRENT_LIST_DIR}/recover_test.cpp)
  target_link_libraries(recover_test PRIVATE testkit GTest::gtest_main)
  target_compile_definitions(recover_test PRIVATE
    VUSKBIN="$<TARGET_FILE:vusk>" LORVBIN="$<TARGET_FILE:lorv>" RECOVERBIN="$<TARGET_FILE:vuskrecover>")
  add_dependencies(recover_test vuskrecover vusk lorv)
  gtest_discover_tests(recover_test)
endif()
