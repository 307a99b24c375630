# Shared helpers for our own targets.

# Coverage instrumentation for the fuzzers (the asan preset): on the code
# they run, our libraries and the fuzz targets, not on tests and tools.
set(CANTOVELA_FUZZ_COVERAGE_FLAGS "" CACHE STRING "Compile flags of the code the fuzzers cover")
function(cantovela_fuzz_coverage target)
  if(CANTOVELA_FUZZ_COVERAGE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${CANTOVELA_FUZZ_COVERAGE_FLAGS}")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${flags}>)
  endif()
endfunction()

# cantovela_when_read(command): calls command once the whole project has
# been read: after the top-level folder's deferred calls, those queued while
# they run included.
function(cantovela_when_read command)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _cantovela_when_read [[${command}]])")
endfunction()
function(_cantovela_when_read command)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL [[${command}]])")
endfunction()

# cantovela_all_targets(out): every target the project declares, in every
# folder.
function(cantovela_all_targets out)
  set(targets)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND folders ${below})
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every .cpp under src, tools, tests and bench is compiled by a target: a
# file no target lists fails the configure. Checked where every part is
# configured (fast start, tests and benchmarks on); files compiled only in
# another configuration are named with cantovela_compiled_elsewhere.
function(cantovela_compiled_elsewhere)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    set_property(GLOBAL APPEND PROPERTY CANTOVELA_COMPILED_ELSEWHERE ${path})
  endforeach()
endfunction()
function(_cantovela_check_every_file_compiled)
  cantovela_all_targets(targets)
  set(compiled)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      _cantovela_source_paths(${target} sources)
      list(APPEND compiled ${sources})
    endif()
  endforeach()
  get_property(elsewhere GLOBAL PROPERTY CANTOVELA_COMPILED_ELSEWHERE)
  set(missing)
  foreach(folder src tools tests bench)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(file IN LISTS files)
      if(NOT file IN_LIST compiled AND NOT file IN_LIST elsewhere)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${file})
        string(APPEND missing "\n  ${name}")
      endif()
    endforeach()
  endforeach()
  if(missing)
    message(SEND_ERROR "No target compiles these files:${missing}\n"
      "A module or a test program compiles every .cpp under its folder (cantovela_module, "
      "cantovela_module_test): a new folder needs its line, a new test folder in tests/CMakeLists.txt; a fuzz "
      "target needs its cantovela_fuzz_target line in tests/fuzz/CMakeLists.txt; any other program lists its "
      "files in its folder's CMakeLists.txt.")
  endif()
endfunction()

# Warnings as errors on our code only.
function(cantovela_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Our libraries and test programs compile their files in batches, one
# translation unit per batch, so shared headers are read once per batch.
# Which files share a batch changes whenever a file is added, removed or
# renamed, so all batched files of a target must compile as one unit (give
# file-local names distinct names) and each must compile on its own (include
# what it uses). A file that has to reuse a name another file of its target
# defines is listed in its target's ALONE list (cantovela_alone) and compiles
# on its own.
option(CANTOVELA_UNITY "Compile libraries and test programs in batches" ON)
option(CANTOVELA_ONE_UNIT_CHECK "Check with every build that each target's batched files compile as one unit" ON)
option(CANTOVELA_EACH_FILE_CHECK "Check with every build that each batched file compiles on its own" ON)
function(cantovela_unity target)
  if(CANTOVELA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A type from a file's anonymous namespace used in the same file is
      # fine; in a batch GCC no longer sees it as the main file's.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
    # Where the target is declared: the file whose ALONE list the checks name.
    set_property(TARGET ${target} PROPERTY CANTOVELA_DECLARED_IN ${CMAKE_CURRENT_LIST_FILE})
    if(CANTOVELA_ONE_UNIT_CHECK OR CANTOVELA_EACH_FILE_CHECK)
      # Once the target's folder is done, when its sources are all known.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _cantovela_batch_checks [[${target}]])")
    endif()
  endif()
endfunction()

# cantovela_alone(target file...)
# Files of target (paths relative to the current folder) that compile on
# their own, outside its batches. A file that is not one of target's sources
# fails the configure.
function(cantovela_alone target)
  if(NOT ARGN)
    return()
  endif()
  get_target_property(listed ${target} CANTOVELA_ALONE)
  if(NOT listed)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _cantovela_check_alone [[${target}]])")
    set_property(TARGET ${target} PROPERTY CANTOVELA_ALONE_LISTED_IN ${CMAKE_CURRENT_LIST_FILE})
  endif()
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_property(TARGET ${target} APPEND PROPERTY CANTOVELA_ALONE ${path})
  endforeach()
endfunction()

# The absolute paths of target's sources.
function(_cantovela_source_paths target out)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

function(_cantovela_check_alone target)
  _cantovela_source_paths(${target} sources)
  get_target_property(alone ${target} CANTOVELA_ALONE)
  get_target_property(list_file ${target} CANTOVELA_ALONE_LISTED_IN)
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${list_file})
  foreach(path IN LISTS alone)
    if(NOT path IN_LIST sources)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${path})
      message(SEND_ERROR "${where}: ${target} has no file ${name}, yet lists it among its files that "
        "compile alone (ALONE). Was it renamed or removed? Correct the entry or drop it.")
    endif()
  endforeach()
endfunction()

# The batches' checks, built with the default target, syntax only, with the
# target's flags (cmake/batch-check):
# - CANTOVELA_ONE_UNIT_CHECK: a target whose batched files fill more than one
#   batch gets <target>-one-unit, its batched files compiled as one unit;
# - CANTOVELA_EACH_FILE_CHECK: a target with more than one batched file gets
#   <target>-each-file, each batched file compiled on its own.
# At most four checks compile at once, so with -j8 the build keeps four jobs
# of its own.
if(CANTOVELA_UNITY AND CANTOVELA_ONE_UNIT_CHECK)
  add_custom_target(one-unit-check ALL)
endif()
if(CANTOVELA_UNITY AND CANTOVELA_EACH_FILE_CHECK)
  add_custom_target(each-file-check ALL)
endif()
if(CANTOVELA_UNITY AND (CANTOVELA_ONE_UNIT_CHECK OR CANTOVELA_EACH_FILE_CHECK))
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS cantovela_batch_check=4)
endif()

# _cantovela_batch_check(kind target check sources...): the check target
# compiling sources with target's flags, syntax only; kind is one-unit (in
# one unit) or each-file (each on its own).
function(_cantovela_batch_check kind target check)
  add_library(${check} OBJECT EXCLUDE_FROM_ALL ${ARGN})
  set_property(TARGET ${check} PROPERTY CANTOVELA_CHECKED ${target})
  set_property(GLOBAL APPEND PROPERTY CANTOVELA_BATCH_CHECKS ${check})
  if(kind STREQUAL "one-unit")
    set_target_properties(${check} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  else()
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF)
  endif()
  # The file to edit when a check fails: where the target's ALONE list is.
  get_target_property(list_file ${target} CANTOVELA_ALONE_LISTED_IN)
  if(NOT list_file)
    get_target_property(list_file ${target} CANTOVELA_DECLARED_IN)
  endif()
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${list_file})
  set_target_properties(${check} PROPERTIES JOB_POOL_COMPILE cantovela_batch_check
    CXX_COMPILER_LAUNCHER "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/batch-check;${kind};${target};${where}")
  add_dependencies(${kind}-check ${check})
endfunction()

# The checked target's flags, taken once the whole project has been read:
# another folder's deferred call may still add some (tools/xpc-peer does).
function(_cantovela_batch_check_flags)
  get_property(checks GLOBAL PROPERTY CANTOVELA_BATCH_CHECKS)
  foreach(check IN LISTS checks)
    get_target_property(target ${check} CANTOVELA_CHECKED)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${check} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    target_compile_options(${check} PRIVATE -fsyntax-only)
  endforeach()
endfunction()
cantovela_when_read(_cantovela_batch_check_flags)

function(_cantovela_batch_checks target)
  _cantovela_source_paths(${target} sources)
  get_target_property(alone ${target} CANTOVELA_ALONE)
  set(batched)
  foreach(path IN LISTS sources)
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT path IN_LIST alone AND NOT skip)
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS_EQUAL 1)
    return() # a file alone
  endif()
  get_target_property(batch_size ${target} UNITY_BUILD_BATCH_SIZE)
  if(CANTOVELA_EACH_FILE_CHECK)
    # The first file of each batch (the build batches them in order) already
    # compiles on its own.
    set(later)
    set(index 0)
    foreach(path IN LISTS batched)
      if(batch_size EQUAL 0 AND index GREATER 0)
        list(APPEND later ${path})
      elseif(batch_size GREATER 0)
        math(EXPR place "${index} % ${batch_size}")
        if(place GREATER 0)
          list(APPEND later ${path})
        endif()
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(later)
      _cantovela_batch_check(each-file ${target} ${target}-each-file ${later})
    endif()
  endif()
  if(CANTOVELA_ONE_UNIT_CHECK AND NOT batch_size EQUAL 0 AND count GREATER batch_size)
    # More than one batch (one batch is compiled as one unit by the build).
    _cantovela_batch_check(one-unit ${target} ${target}-one-unit ${batched})
  endif()
endfunction()

# cantovela_library(name SOURCES ... [DEPS ...])
function(cantovela_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  cantovela_warnings(${name})
  cantovela_fuzz_coverage(${name})
  cantovela_unity(${name})
endfunction()

# cantovela_test(name LABEL unit|integration SOURCES ... [DEPS ...])
# One GoogleTest program per module; every test case becomes a CTest test
# carrying the label. With CANTOVELA_TEST_SHARDS=N (the asan preset) a unit
# program becomes N CTest tests instead, each running a share of its cases.
function(cantovela_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY CANTOVELA_UNIT_TESTS ${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  cantovela_warnings(${name})
  # Test code itself needs little optimisation and line tables only: this
  # halves its compile time. The code under test keeps the preset's flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og> -g1)
  cantovela_unity(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang reads GoogleTest, GoogleMock and the standard headers once for
    # all test programs (GCC's precompiled headers cost more than they save).
    cantovela_test_precompiled_headers()
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM cantovela_test_pch)
  endif()
  cantovela_sign(${name} IDENTIFIER com.orelin.Cantovela.test.${name})
  if(CANTOVELA_TEST_SHARDS GREATER 0 AND ARG_LABEL STREQUAL "unit")
    # A few processes per program instead of one per test case: sanitizer
    # builds spend most of a short test starting the process.
    math(EXPR last "${CANTOVELA_TEST_SHARDS} - 1")
    math(EXPR timeout "${ARG_TIMEOUT} * 10")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard${shard} COMMAND ${name})
      set_tests_properties(${name}.shard${shard} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${CANTOVELA_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# The precompiled headers the test programs share, made with the test
# programs' own flags (-pthread on every one, as some libraries ask for it).
function(cantovela_test_precompiled_headers)
  if(TARGET cantovela_test_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  file(WRITE ${source}.new "// The precompiled headers of the test programs.\nint main() { return 0; }\n")
  configure_file(${source}.new ${source} COPYONLY)
  # A program, so that the headers are compiled as the test programs are.
  add_executable(cantovela_test_pch ${source})
  target_include_directories(cantovela_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(cantovela_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  cantovela_warnings(cantovela_test_pch)
  target_compile_options(cantovela_test_pch PRIVATE -pthread)
  target_precompile_headers(cantovela_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
endfunction()

# cantovela_benchmark(name SOURCES ... [DEPS ...])
function(cantovela_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Benchmarks share the tests' peers and helpers under tests/support.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  cantovela_warnings(${name})
  cantovela_sign(${name} IDENTIFIER com.orelin.Cantovela.bench.${name})
endfunction()

# cantovela_module(name DIR dir [DEPS ...] [ALONE file ...])
# A library made of every .cpp under dir (header-only until it has one).
# ALONE names files (under dir) that reuse a name another file defines
# (cantovela_alone).
function(cantovela_module name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(sources)
    cantovela_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  list(TRANSFORM ARG_ALONE PREPEND ${ARG_DIR}/)
  cantovela_alone(${name} ${ARG_ALONE})
endfunction()

# cantovela_module_test(name DIR dir [LABEL ...] [DEPS ...] [ALONE file ...])
# One test program from every .cpp under dir, when there is any. ALONE as
# for cantovela_module.
function(cantovela_module_test name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;TIMEOUT" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(sources)
    set(extra)
    if(ARG_TIMEOUT)
      set(extra TIMEOUT ${ARG_TIMEOUT})
    endif()
    cantovela_test(${name} LABEL ${ARG_LABEL} SOURCES ${sources} DEPS ${ARG_DEPS} ${extra})
    list(TRANSFORM ARG_ALONE PREPEND ${ARG_DIR}/)
    cantovela_alone(${name} ${ARG_ALONE})
  endif()
endfunction()

# The development key pair that signs what this build tree makes. Never
# committed: it lives in the build tree only.
set(CANTOVELA_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(CANTOVELA_SIGNING_KEY ${CANTOVELA_SIGNING_DIR}/development-key.pem)
set(CANTOVELA_SIGNING_PUBLIC_KEY ${CANTOVELA_SIGNING_DIR}/development-public.pem)

# cantovela_sign(target IDENTIFIER id [TEAM team])
# Signs the executable after each link with the development key of this build
# tree (made once under ${CMAKE_BINARY_DIR}/signing/ by tools/codesign), for
# the team CANTOVELA_TEAM_ID unless TEAM is given.
function(cantovela_sign target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;TEAM" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "cantovela_sign(${target}) needs an IDENTIFIER")
  endif()
  if(NOT ARG_TEAM)
    set(ARG_TEAM ${CANTOVELA_TEAM_ID})
  endif()
  add_dependencies(${target} cantovela_signing_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND codesign sign --team ${ARG_TEAM} --identifier ${ARG_IDENTIFIER}
            --key ${CANTOVELA_SIGNING_KEY} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
