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

# Warnings as errors on our code only.
function(cantovela_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Our libraries and test programs compile their files in batches, one
# translation unit per batch, so shared headers are read once per batch. A
# file that reuses a name another file of its target defines is marked
# SKIP_UNITY_BUILD_INCLUSION and compiles on its own.
option(CANTOVELA_UNITY "Compile libraries and test programs in batches" ON)
function(cantovela_unity target)
  if(CANTOVELA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A type from a file's anonymous namespace used in the same file is
      # fine; in a batch GCC no longer sees it as the main file's.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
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
# ALONE names files (under dir) that reuse a name another file defines.
function(cantovela_module name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(file IN LISTS ARG_ALONE)
    set_source_files_properties(${ARG_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  if(sources)
    cantovela_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# cantovela_module_test(name DIR dir [LABEL ...] [DEPS ...])
# One test program from every .cpp under dir, when there is any.
function(cantovela_module_test name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(sources)
    set(extra)
    if(ARG_TIMEOUT)
      set(extra TIMEOUT ${ARG_TIMEOUT})
    endif()
    cantovela_test(${name} LABEL ${ARG_LABEL} SOURCES ${sources} DEPS ${ARG_DEPS} ${extra})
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
