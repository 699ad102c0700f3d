# Sources of a folder, without its tests.
function(ptl_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# One test executable per folder, from its *_test.cpp files, registered with CTest: one ctest test
# per test case (PTL_TEST_SHARDS 0, handy with ctest -R), or each executable as that many shards,
# which starts far fewer processes for a full run.
set(PTL_TEST_SHARDS 0 CACHE STRING "Run each test executable as this many ctest shards (0: one ctest test per test case)")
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
  if(PTL_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    # The time goes into the code under test, which the sanitized build optimises (CMakeLists.txt); test
    # cases are long functions of checks that GCC takes long to optimise and that run once.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  ptl_test_precompile(${name} ${ARGN})
  ptl_path_definitions(${name} PTL_TESTDATA_DIR="${dir}/testdata")
  # The updater's HTTP clients refuse endpoints outside the loopback range in every test.
  set(env "HOST_HOME=${CMAKE_BINARY_DIR}/test_home;ASAN_OPTIONS=detect_leaks=1;PTL_UPDATER_LOOPBACK_ONLY=1")
  if(PTL_TEST_SHARDS GREATER 0)
    # A folder of long tests sets PTL_FOLDER_SHARD_FACTOR, so that no shard nears the time limit.
    set(shards ${PTL_TEST_SHARDS})
    if(PTL_FOLDER_SHARD_FACTOR)
      math(EXPR shards "${PTL_TEST_SHARDS} * ${PTL_FOLDER_SHARD_FACTOR}")
    endif()
    # The tests a folder names in PTL_FOLDER_LONG_TESTS run each as a ctest test of its own, since a
    # shard is cut by test index and could pair two long ones; the shards leave them out.
    set(rest)
    if(PTL_FOLDER_LONG_TESTS)
      foreach(test ${PTL_FOLDER_LONG_TESTS})
        add_test(NAME ${name}/${test} COMMAND ${name} --gtest_brief=1 --gtest_filter=${test})
        set_tests_properties(${name}/${test} PROPERTIES ENVIRONMENT "${env}")
      endforeach()
      list(JOIN PTL_FOLDER_LONG_TESTS ":" long)
      set(rest --gtest_filter=-${long})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name} --gtest_brief=1 ${rest})
      set_tests_properties(${name}/${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# Definitions that carry absolute paths of this checkout go only to the target's sources that name
# them: every other file then compiles to the same command line in any clone, and the compiler
# cache serves it. Each source scanned is a configure dependency, so a new use is picked up.
function(ptl_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src ${sources})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${source_dir}/${src})
    endif()
    file(READ ${path} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    foreach(def ${ARGN})
      string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" macro "${def}")
      string(FIND "${text}" "${macro}" at)
      if(at GREATER -1)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${def}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Precompiled headers: the standard library headers most sources include (they cost as much to parse
# as a source's own code), the host API, and GoogleTest for the tests. Only headers that seldom change
# go in, since a change to one recompiles every source that uses the precompiled header.
set(PTL_PCH_STD_HEADERS <algorithm> <array> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <functional> <limits> <map> <memory> <mutex> <new> <random> <set> <sstream> <string>
    <unordered_map> <utility> <vector>)
set(PTL_PCH_HOST_HEADERS ${PTL_PCH_STD_HEADERS} <host/host.h>)
set(PTL_PCH_TEST_HEADERS ${PTL_PCH_HOST_HEADERS} <gtest/gtest.h>)

function(ptl_precompile target)
  if(PTL_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Test executables that link the same libraries compile with the same flags, so one precompiled
# header serves them all: the first one builds it, the others reuse it.
function(ptl_test_precompile target)
  if(NOT PTL_PCH)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${ARGN}" key)
  get_property(owner GLOBAL PROPERTY PTL_TEST_PCH_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY PTL_TEST_PCH_${key} ${target})
    if("host" IN_LIST ARGN OR "ptl_engine" IN_LIST ARGN)
      target_precompile_headers(${target} PRIVATE ${PTL_PCH_TEST_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${PTL_PCH_STD_HEADERS} <gtest/gtest.h>)
    endif()
  endif()
endfunction()
