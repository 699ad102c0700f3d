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
# A test executable compiles as unity batches of this many sources (1: none), so that the engine headers
# a folder's tests include are parsed, and their inline code compiled, once per batch rather than once per
# source. ptl_write_unity writes the batches. The engine library compiles in batches of this size as well
# (src/CMakeLists.txt).
set(PTL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of the engine and of a test executable (1: no batches)")
function(ptl_folder_tests name dir)
  if(NOT PTL_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  if(PTL_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES PTL_UNITY_DIR ${dir} PTL_UNITY_SKIP "${PTL_FOLDER_UNITY_SKIP}")
    # A deferred call reads its arguments when it runs: the target's name goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL ptl_write_unity [[${name}]])")
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  if(PTL_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    # The time goes into the code under test, which the sanitized build optimises (CMakeLists.txt); test
    # cases are long functions of checks that GCC takes long to optimise and that run once.
    target_compile_options(${name} PRIVATE -O0)
  elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # GCC 12 at -O2 and above warns on "text" + std::string inlined into a test's long body (its bug
    # 105651: bounds it derives on a path that never runs), on a copy whose size a test's data decides
    # at run time, and at -O3 on a table of cases it takes for half built; the engine and host build
    # without them.
    target_compile_options(${name} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
                                           -Wno-restrict -Wno-maybe-uninitialized)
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
        # The longest tests start first, so that none of them is the run's last (ctest COST, seconds).
        set_tests_properties(${name}/${test} PROPERTIES ENVIRONMENT "${env}" COST 1000)
      endforeach()
      list(JOIN PTL_FOLDER_LONG_TESTS ":" long)
      set(rest --gtest_filter=-${long})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name} --gtest_brief=1 ${rest})
      set_tests_properties(${name}/${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      # A folder of long shards gives their seconds in PTL_FOLDER_SHARD_COST: they start before the
      # short ones, which then fill the cores at the end of the run.
      if(PTL_FOLDER_SHARD_COST)
        set_tests_properties(${name}/${i} PROPERTIES COST ${PTL_FOLDER_SHARD_COST})
      endif()
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# The unity batches of a test executable, written at the end of the configuration (ptl_folder_tests
# defers it, so that every source has its definitions by then). A batch holds up to PTL_UNITY_BATCH of
# the folder's tests in order. Each source's head (its comments and #include lines) comes first, then
# the source itself inside a namespace of its own: the names of one source's anonymous namespace never
# meet another's, and a new test needs no care to join a batch. A source whose text would not survive
# that stays alone: one with an #include after its head, a named namespace, an explicit specialisation
# or an extern declaration at the top level, one with definitions of its own on its command line (an
# old-style path, ptl_path_definitions), and the files a folder names in PTL_FOLDER_UNITY_SKIP. The
# batch includes its sources by paths relative to itself, so that it compiles to the same text in
# every clone (and the compiler cache serves it); each source scanned is a configure dependency, so a
# changed head writes the batch again.
function(ptl_write_unity target)
  get_target_property(dir ${target} PTL_UNITY_DIR)
  get_target_property(skip ${target} PTL_UNITY_SKIP)
  get_target_property(bin ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(out ${bin}/${target}_unity)
  set(batch)
  set(count 0)
  set(index 0)
  foreach(src ${sources} "")
    set(alone TRUE)
    if(src MATCHES "^${dir}/[^/]+_test\\.cpp$")
      get_filename_component(file ${src} NAME)
      get_source_file_property(defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
      get_source_file_property(opts ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(NOT defs AND NOT opts AND NOT file IN_LIST skip)
        file(READ ${src} text)
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
        string(REGEX MATCH "^([ \t]*(//[^\n]*|#[^\n]*|/\\*[^\n]*|\\*[^\n]*)?\n)*" head "${text}")
        string(LENGTH "${head}" length)
        string(SUBSTRING "${text}" ${length} -1 body)
        if(NOT head MATCHES "\\\\\n" AND NOT "\n${body}" MATCHES
           "\n[ \t]*#[ \t]*include|\nnamespace [A-Za-z_][A-Za-z0-9_:]* *{|\ntemplate *<>|\nextern|[ \t]main *\\(")
          set(alone FALSE)
        endif()
      endif()
    endif()
    if(alone OR count EQUAL PTL_UNITY_BATCH)
      if(count GREATER 1)
        file(GENERATE OUTPUT ${out}/batch${index}.cpp CONTENT "${batch}")
        target_sources(${target} PRIVATE ${out}/batch${index}.cpp)
        # A test's types in its anonymous namespace sit inside the batch's named one, in a file the
        # batch includes: GCC warns about each of them, though every name stays in its own batch.
        set_source_files_properties(${out}/batch${index}.cpp TARGET_DIRECTORY ${target} PROPERTIES
          COMPILE_OPTIONS -Wno-subobject-linkage)
        math(EXPR index "${index} + 1")
        set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      endif()
      set(batch "// Generated by ptl_write_unity (cmake/ptl_helpers.cmake): tests of ${target}, each in a namespace of its own.\n")
      set(batched)
      set(count 0)
    endif()
    if(alone)
      continue()
    endif()
    # The head, with the includes found beside the source given relative to the batch.
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" space "ptl_unity_${file}")
    file(RELATIVE_PATH rel ${out} ${src})
    string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]+\"" includes "${head}")
    foreach(include ${includes})
      string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" name "${include}")
      if(EXISTS ${dir}/${name})
        file(RELATIVE_PATH beside ${out} ${dir}/${name})
        string(REPLACE "${include}" "#include \"${beside}\"" head "${head}")
      endif()
    endforeach()
    string(APPEND batch "\n// ${file}\n${head}namespace ${space} {\n#include \"${rel}\"\n}  // namespace ${space}\n")
    list(APPEND batched ${src})
    math(EXPR count "${count} + 1")
  endforeach()
endfunction()

# Absolute paths of this checkout (test data, the build's plug-in folders, tolum) that a target's
# sources read, given as NAME="path" (generator expressions allowed). A source that includes
# "ptl_paths.h" reads each as the macro NAME, a const char*, from the generated <target>_paths.cpp:
# that one small source differs between clones, and every other file compiles to the same text in
# any clone, so the compiler cache serves it, and it may join a unity batch. A source that names
# NAME without that include gets NAME as a string literal on its own command line instead, and is
# compiled alone. Each source scanned is a configure dependency, so a new use is picked up.
function(ptl_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src ${sources})
    if(src MATCHES "_paths\\.cpp$")
      continue()
    endif()
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${source_dir}/${src})
    endif()
    file(READ ${path} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    string(FIND "${text}" "\"ptl_paths.h\"" header)
    if(header GREATER -1)
      set_property(TARGET ${target} PROPERTY PTL_PATHS_USED ON)
      continue()
    endif()
    foreach(def ${ARGN})
      string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" macro "${def}")
      string(FIND "${text}" "${macro}" at)
      if(at GREATER -1)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${def}")
      endif()
    endforeach()
  endforeach()
  get_target_property(known ${target} PTL_PATHS_NAMES)
  if(NOT known)
    set(known)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL ptl_write_paths [[${target}]])")
  endif()
  foreach(def ${ARGN})
    if(NOT def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      message(FATAL_ERROR "ptl_path_definitions(${target}): ${def} is not NAME=\"path\"")
    endif()
    set(macro ${CMAKE_MATCH_1})
    set(value "${CMAKE_MATCH_2}")
    if(macro IN_LIST known)
      continue()
    endif()
    list(APPEND known ${macro})
    string(TOLOWER ${macro} var)
    set_property(TARGET ${target} APPEND_STRING PROPERTY PTL_PATHS_HEADER
      "extern const char* const ${var};\n#define ${macro} (::ptl_paths::${var})\n")
    set_property(TARGET ${target} APPEND_STRING PROPERTY PTL_PATHS_SOURCE
      "const char* const ${var} = \"${value}\";\n")
  endforeach()
  set_property(TARGET ${target} PROPERTY PTL_PATHS_NAMES ${known})
endfunction()

# At the end of the configuration (ptl_path_definitions defers it): the header and the source of
# the paths, for a target that has a source including the header.
function(ptl_write_paths target)
  get_target_property(used ${target} PTL_PATHS_USED)
  if(NOT used)
    return()
  endif()
  get_target_property(dir ${target} BINARY_DIR)
  set(out ${dir}/${target}_paths)
  get_target_property(header ${target} PTL_PATHS_HEADER)
  get_target_property(source ${target} PTL_PATHS_SOURCE)
  file(GENERATE OUTPUT ${out}/ptl_paths.h CONTENT
"// Generated by ptl_path_definitions (cmake/ptl_helpers.cmake): the paths of this build that
// ${target} reads, defined in ${target}_paths.cpp.
#pragma once
namespace ptl_paths {
${header}}  // namespace ptl_paths
")
  file(GENERATE OUTPUT ${out}/${target}_paths.cpp CONTENT
"// Generated by ptl_path_definitions (cmake/ptl_helpers.cmake).
#include \"ptl_paths.h\"
namespace ptl_paths {
${source}}  // namespace ptl_paths
")
  target_sources(${target} PRIVATE ${out}/${target}_paths.cpp)
  # It differs between clones: in a batch it would keep the batch from the compiler cache.
  set_source_files_properties(${out}/${target}_paths.cpp TARGET_DIRECTORY ${target} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE ${out})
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

# Test executables compile with the same flags and definitions (the libraries they link add only
# include folders), so one precompiled header serves all that see the host API, and one the rest:
# the first of each kind builds it, the others reuse it.
function(ptl_test_precompile target)
  if(NOT PTL_PCH)
    return()
  endif()
  set(key std)
  if("host" IN_LIST ARGN OR "ptl_engine" IN_LIST ARGN)
    set(key host)
  endif()
  get_property(owner GLOBAL PROPERTY PTL_TEST_PCH_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY PTL_TEST_PCH_${key} ${target})
    if(key STREQUAL host)
      target_precompile_headers(${target} PRIVATE ${PTL_PCH_TEST_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${PTL_PCH_STD_HEADERS} <gtest/gtest.h>)
    endif()
  endif()
endfunction()
