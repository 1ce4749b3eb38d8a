# The library's restore calls against lorv; included from tests/CMakeLists.txt.
if(TARGET vusk_static AND TARGET lorv)
  add_executable(restoreapi_test ${CMAKE_CURRENT_LIST_DIR}/restoreapi_test.cpp)
  target_include_directories(restoreapi_test PRIVATE $<TARGET_PROPERTY:vusk_static,INTERFACE_INCLUDE_DIRECTORIES>)
  find_package(Threads REQUIRED)
  # The archive alone (as lorv links it): the restore calls need nothing else.
  target_link_libraries(restoreapi_test PRIVATE $<TARGET_FILE:vusk_static> expand testkit GTest::gtest_main
                        Threads::Threads)
  set(restoreapi_vusk "")
  if(TARGET vusk)
    set(restoreapi_vusk "$<TARGET_FILE:vusk>")
    add_dependencies(restoreapi_test vusk)
  endif()
  target_compile_definitions(restoreapi_test PRIVATE LORVBIN="$<TARGET_FILE:lorv>" VUSKBIN="${restoreapi_vusk}"
                             CORPUS="${PROJECT_SOURCE_DIR}/../shared/corpus")
  add_dependencies(restoreapi_test lorv vusk_static)
  gtest_discover_tests(restoreapi_test DISCOVERY_TIMEOUT 60)
endif()
# The address-space limit of the memory test cannot hold where the sanitizers reserve theirs.
if(TARGET restoreapi_test AND VUSK_SANITIZE)
  target_compile_definitions(restoreapi_test PRIVATE VUSK_SANITIZED)
endif()
