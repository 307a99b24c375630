# The lazy libraries' mechanism (src/platform/lazy) on small libraries of its
# own, and a lazy program's media group tried again after a passing failure.
# Only where the mechanism is on.
if(NOT CANTOVELA_FAST_START)
  return()
endif()

set(lazy_test_dir ${CMAKE_CURRENT_BINARY_DIR}/lazy-test)
set(lazy_test_source ${T}/platform/lazy/libraries.c)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lazy_test_source})

# cantovela_lazy_test_library(name folder): liblazytest-<name>.so.1 in
# lazy-test/<folder>, built now: a group's libraries are read when it is
# declared.
function(cantovela_lazy_test_library name folder)
  set(library ${lazy_test_dir}/${folder}/liblazytest-${name}.so.1)
  if(NOT EXISTS ${library} OR ${lazy_test_source} IS_NEWER_THAN ${library})
    file(MAKE_DIRECTORY ${lazy_test_dir}/${folder})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O1 -DLAZYTEST_GROUP_${name}
      -Wl,-soname,liblazytest-${name}.so.1 -o ${library} ${lazy_test_source}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot build ${library}: ${err}")
    endif()
  endif()
endfunction()

# cantovela_lazy_test_group(name folder function...): the library and the
# stand-ins of the group lazytest_<name>, listing the functions.
function(cantovela_lazy_test_group name folder)
  cantovela_lazy_test_library(${name} ${folder})
  list(JOIN ARGN "\n" names)
  file(WRITE ${lazy_test_dir}/${name}.symbols.new "${names}\n")
  configure_file(${lazy_test_dir}/${name}.symbols.new ${lazy_test_dir}/${name}.symbols COPYONLY)
  cantovela_lazy_stand_ins(lazytest_${name} LIST ${lazy_test_dir}/${name}.symbols
    FILES ${lazy_test_dir}/${folder}/liblazytest-${name}.so.1)
endfunction()

# The test program looks in lazy-test/empty (the loader meets ENOENT there
# first) and lazy-test/present; the absent and failed groups' libraries are in
# neither.
file(MAKE_DIRECTORY ${lazy_test_dir}/empty)
cantovela_lazy_test_group(threads present lazytest_threads_mix)
cantovela_lazy_test_group(variadic present lazytest_variadic_sum lazytest_variadic_registers)
cantovela_lazy_test_group(stack present lazytest_stack_args)
cantovela_lazy_test_group(errno present lazytest_errno_seen)
cantovela_lazy_test_group(transient present lazytest_transient_call)
cantovela_lazy_test_group(absent absent lazytest_absent_call)
cantovela_lazy_test_group(held present lazytest_held_call)
cantovela_lazy_test_group(bound present lazytest_bound_call)
cantovela_lazy_test_group(failed absent lazytest_failed_call)

# Every .cpp here but the video writer's.
file(GLOB lazy_test_sources CONFIGURE_DEPENDS ${T}/platform/lazy/*.cpp)
list(REMOVE_ITEM lazy_test_sources ${T}/platform/lazy/video_writer.cpp)
cantovela_test(test_platform_lazy LABEL unit
  SOURCES ${lazy_test_sources}
  DEPS plat_media plat_identity cantovela_lazy_lazytest_threads cantovela_lazy_lazytest_variadic cantovela_lazy_lazytest_stack
       cantovela_lazy_lazytest_errno cantovela_lazy_lazytest_transient cantovela_lazy_lazytest_absent
       cantovela_lazy_lazytest_held cantovela_lazy_lazytest_bound cantovela_lazy_lazytest_failed)
cantovela_lazy_libraries(test_platform_lazy)
set_target_properties(test_platform_lazy PROPERTIES BUILD_RPATH "${lazy_test_dir}/empty;${lazy_test_dir}/present")

# The test's videos are written by a program of their own: the test program
# links FFmpeg's stand-ins, not the encoders.
add_executable(lazy-video-writer ${T}/platform/lazy/video_writer.cpp)
target_include_directories(lazy-video-writer PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(lazy-video-writer PRIVATE plat_media)
cantovela_warnings(lazy-video-writer)
add_dependencies(test_platform_lazy lazy-video-writer)
target_compile_definitions(test_platform_lazy PRIVATE LAZY_VIDEO_WRITER="$<TARGET_FILE:lazy-video-writer>")

# The guard-rails: a list naming data is refused at configure time, and a
# link missing a listed function names the list to add it to. Each must end
# with a failing status as well as say why (tests/guards/expect-failure).
set(expect_failure ${PROJECT_SOURCE_DIR}/tests/guards/expect-failure)
cantovela_lazy_test_library(data present)
file(WRITE ${lazy_test_dir}/data.symbols "lazytest_data_function\nlazytest_data_value\n")
add_test(NAME LazyLists.ADataSymbolIsRefused
  COMMAND ${expect_failure}
          "data\\.symbols[[:space:]]+lists names[^:]*:[[:space:]]+lazytest_data_value is data \\(nm type D\\)"
          ${CMAKE_COMMAND} -DLIST=${lazy_test_dir}/data.symbols
          -DLIBRARIES=${lazy_test_dir}/present/liblazytest-data.so.1
          -P ${PROJECT_SOURCE_DIR}/cmake/CantovelaLazyCheck.cmake)
set_tests_properties(LazyLists.ADataSymbolIsRefused PROPERTIES LABELS unit)
add_test(NAME LazyLists.ALinkMissingAFunctionNamesItsList
  COMMAND ${expect_failure}
          "note: g_strdup is a function of the heavy library group glib: add g_strdup to [^[:cntrl:]]*/src/platform/lazy/glib\\.symbols[[:space:]]note: u_strToLower_72 is a function of the heavy library group icu: add u_strToLower to [^[:cntrl:]]*/src/platform/lazy/icu\\.symbols"
          sh ${PROJECT_SOURCE_DIR}/cmake/lazy-link.sh ${CMAKE_NM} ${CANTOVELA_LAZY_GROUPS_FILE}
          sh -c "echo 'mold: error: undefined symbol: g_strdup' >&2; echo 'mold: error: undefined symbol: u_strToLower_72' >&2; exit 1")
set_tests_properties(LazyLists.ALinkMissingAFunctionNamesItsList PROPERTIES LABELS unit)
