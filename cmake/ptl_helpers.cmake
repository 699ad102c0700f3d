# Sources of a folder, without its tests.
function(ptl_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# One test executable per folder, from its *_test.cpp files, registered with CTest.
function(ptl_folder_tests name dir)
  if(NOT PTL_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PTL_TESTDATA_DIR="${dir}/testdata")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HOST_HOME=${CMAKE_BINARY_DIR}/test_home;ASAN_OPTIONS=detect_leaks=1")
endfunction()
