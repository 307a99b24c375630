# Heavy libraries opened on first use (src/platform/lazy).
#
# cantovela_heavy_<group> stands for a group of heavy libraries in the
# platform modules' dependencies. A program with the target property
# CANTOVELA_LAZY_LIBRARIES links, in its place, one stand-in per function
# listed in src/platform/lazy/<group>.symbols: the libraries are then no
# dependency of the program and are opened when it first calls one of them
# or calls plat::lazy::load(). The groups are the enumerators of
# plat::lazy::Library (src/platform/lazy/lazy.hpp), in their order.
#
# Guard-rails: a listed name that is not a function of the group's libraries
# fails the configuration; a program that calls a function of a group
# missing from its list fails to link with a note naming the list to add it
# to.
#
# cantovela_fast_start(target) makes a program start quickly: the heavy
# libraries, ICU and libcrypto among them, are opened on first use, so that
# the dynamic loader maps and relocates only the C and C++ runtimes at start.
# The stand-ins are x86-64 code: elsewhere the programs link the libraries.

include(${CMAKE_CURRENT_LIST_DIR}/CantovelaLazyCheck.cmake)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(lazy_default ON)
else()
  set(lazy_default OFF)
endif()
option(CANTOVELA_FAST_START "Link the shipped programs for a fast start (heavy libraries opened on first use)"
  ${lazy_default})
if(CANTOVELA_FAST_START AND NOT lazy_default)
  message(FATAL_ERROR "CANTOVELA_FAST_START needs an x86-64 target: the stand-ins of the lazy libraries "
    "(src/platform/lazy/bind.S and the generated ones) are x86-64 code")
endif()

find_program(CANTOVELA_OBJDUMP NAMES objdump REQUIRED)
set(CANTOVELA_LAZY_DIR ${PROJECT_SOURCE_DIR}/src/platform/lazy)
set(CANTOVELA_LAZY_GENERATED ${CMAKE_BINARY_DIR}/generated/lazy)
set(CANTOVELA_LAZY_GROUPS_FILE ${CANTOVELA_LAZY_GENERATED}/groups.txt)
file(REMOVE ${CANTOVELA_LAZY_GROUPS_FILE})

# The group names in the order of plat::lazy::Library.
file(READ ${CANTOVELA_LAZY_DIR}/lazy.hpp header)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CANTOVELA_LAZY_DIR}/lazy.hpp)
if(NOT header MATCHES "enum class Library {([^}]*)}")
  message(FATAL_ERROR "${CANTOVELA_LAZY_DIR}/lazy.hpp: no enum class Library")
endif()
string(REGEX REPLACE "//[^\n]*" "" body "${CMAKE_MATCH_1}")
string(REGEX REPLACE "[ \t\r\n]" "" body "${body}")
string(REPLACE "," ";" CANTOVELA_LAZY_GROUP_NAMES "${body}")
list(REMOVE_ITEM CANTOVELA_LAZY_GROUP_NAMES "")
foreach(name IN LISTS CANTOVELA_LAZY_GROUP_NAMES)
  if(NOT name MATCHES "^[a-z_][a-z0-9_]*$")
    message(FATAL_ERROR "${CANTOVELA_LAZY_DIR}/lazy.hpp: the enumerators of Library are plain names "
      "(a group's number is its place in the list), not \"${name}\"")
  endif()
endforeach()

# The sonames of the shared libraries among files.
function(cantovela_sonames out)
  set(names)
  foreach(file IN LISTS ARGN)
    if(NOT file MATCHES "\\.so(\\.|$)")
      continue()
    endif()
    execute_process(COMMAND ${CANTOVELA_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND dump MATCHES "SONAME +([^\n ]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The suffix the header's macros add to the function name (ICU's version
# suffix), found by preprocessing the name after the header.
function(cantovela_renaming_suffix out header name)
  set(probe ${CANTOVELA_LAZY_GENERATED}/renaming_probe.c)
  file(WRITE ${probe} "#include <${header}>\ncantovela_renamed ${name}\n")
  set(flags)
  foreach(dir IN LISTS ARGN)
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -E -P ${flags} ${probe}
    OUTPUT_VARIABLE out_text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out_text MATCHES "cantovela_renamed ${name}([A-Za-z0-9_]*)")
    message(FATAL_ERROR "Cannot find how ${header} renames ${name}: ${err}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# cantovela_lazy_stand_ins(group LIST file FILES file... [LIBRARY n]
#                          [NEEDS group...] [SUFFIX suffix])
# The library cantovela_lazy_<group>: one stand-in per function of the list
# (each name with the suffix), bound to the functions of the shared
# libraries among FILES; LIBRARY is the group's plat::lazy::Library value
# (none: load() cannot name it). NEEDS names groups bound before it.
function(cantovela_lazy_stand_ins group)
  cmake_parse_arguments(ARG "" "LIST;LIBRARY;SUFFIX" "FILES;NEEDS" ${ARGN})
  if(NOT DEFINED ARG_LIBRARY)
    set(ARG_LIBRARY -1)
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_LIST})
  cantovela_sonames(sonames ${ARG_FILES})
  if(NOT sonames)
    message(FATAL_ERROR "No shared library found for the lazy group ${group}")
  endif()
  set(libraries)
  foreach(file IN LISTS ARG_FILES)
    if(file MATCHES "\\.so(\\.|$)")
      list(APPEND libraries ${file})
    endif()
  endforeach()
  cantovela_lazy_check_list(${ARG_LIST} "${ARG_SUFFIX}" ${libraries})
  cantovela_lazy_read_list(names ${ARG_LIST})
  foreach(need IN LISTS ARG_NEEDS)
    if(NOT TARGET cantovela_lazy_${need})
      message(FATAL_ERROR "The lazy group ${group} needs ${need}, which is not declared before it")
    endif()
  endforeach()

  set(table cantovela_lazy_table_${group})
  set(descriptor cantovela_lazy_group_${group})
  set(text "/* Generated from ${ARG_LIST}: one stand-in per function. */\n\t.text\n")
  set(stubs "")
  set(name_entries "")
  set(strings ".Lgroup:\n\t.asciz \"${group}\"\n")
  set(index 0)
  foreach(name IN LISTS names)
    set(symbol ${name}${ARG_SUFFIX})
    math(EXPR offset "${index} * 8")
    string(APPEND text
      "\t.globl ${symbol}\n\t.hidden ${symbol}\n\t.type ${symbol}, @function\n\t.p2align 4\n"
      "${symbol}:\n\tjmp *(${table}+${offset})(%rip)\n"
      ".Lstub${index}:\n\tpushq $${index}\n\tleaq ${descriptor}(%rip), %r11\n\tjmp cantovela_lazy_enter\n"
      "\t.size ${symbol}, .-${symbol}\n")
    string(APPEND stubs "\t.quad .Lstub${index}\n")
    string(APPEND name_entries "\t.quad .Lname${index}\n")
    string(APPEND strings ".Lname${index}:\n\t.asciz \"${symbol}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(so_entries "")
  set(so_index 0)
  foreach(soname IN LISTS sonames)
    string(APPEND so_entries "\t.quad .Lso${so_index}\n")
    string(APPEND strings ".Lso${so_index}:\n\t.asciz \"${soname}\"\n")
    math(EXPR so_index "${so_index} + 1")
  endforeach()
  set(need_entries "")
  list(LENGTH ARG_NEEDS need_count)
  foreach(need IN LISTS ARG_NEEDS)
    string(APPEND need_entries "\t.quad cantovela_lazy_group_${need}\n")
  endforeach()
  # The table starts at the stubs and is rebound to the functions; the
  # descriptor's layout is plat::lazy::LazyGroup (group.hpp).
  string(APPEND text
    "\n\t.data\n\t.p2align 3\n${table}:\n${stubs}"
    "\n\t.section .data.rel.ro,\"aw\"\n\t.p2align 3\n.Lsymbols:\n${name_entries}.Lsonames:\n${so_entries}"
    ".Lneeds:\n${need_entries}"
    "\t.globl ${descriptor}\n\t.hidden ${descriptor}\n${descriptor}:\n"
    "\t.quad ${ARG_LIBRARY}\n\t.quad .Lgroup\n\t.quad .Lsonames\n\t.quad ${so_index}\n"
    "\t.quad .Lsymbols\n\t.quad ${table}\n\t.quad ${index}\n\t.quad .Lneeds\n\t.quad ${need_count}\n"
    "\n\t.section cantovela_lazy_groups,\"aw\"\n\t.p2align 3\n\t.quad ${descriptor}\n"
    "\n\t.section .rodata.str1.1,\"aMS\",@progbits,1\n${strings}"
    "\n\t.section .note.GNU-stack,\"\",@progbits\n")

  set(out ${CANTOVELA_LAZY_GENERATED}/lazy_${group}.S)
  file(WRITE ${out}.new "${text}")
  configure_file(${out}.new ${out} COPYONLY)
  add_library(cantovela_lazy_${group} STATIC ${out})
  target_link_libraries(cantovela_lazy_${group} PUBLIC plat_lazy)
  foreach(need IN LISTS ARG_NEEDS)
    target_link_libraries(cantovela_lazy_${group} PUBLIC cantovela_lazy_${need})
  endforeach()

  # For the link note: the group's list, suffix and libraries.
  list(JOIN libraries " " library_text)
  file(APPEND ${CANTOVELA_LAZY_GROUPS_FILE} "${group}|${ARG_LIST}|${ARG_SUFFIX}|${library_text}\n")
endfunction()

# cantovela_heavy_group(group REAL target... FILES file... [NEEDS group...]
#                       [RENAMED_BY header])
# The group of plat::lazy::Library named group: the real targets, the
# library files they link (the shared ones are opened), the groups whose
# functions the group's users also call, and the header whose macros rename
# the listed functions (ICU adds its version to each name).
function(cantovela_heavy_group group)
  cmake_parse_arguments(ARG "" "RENAMED_BY" "REAL;FILES;NEEDS" ${ARGN})
  list(FIND CANTOVELA_LAZY_GROUP_NAMES ${group} library)
  if(library EQUAL -1)
    message(FATAL_ERROR "The heavy library group ${group} is no enumerator of plat::lazy::Library in "
      "${CANTOVELA_LAZY_DIR}/lazy.hpp: add it there")
  endif()
  set(list_file ${CANTOVELA_LAZY_DIR}/${group}.symbols)
  if(NOT EXISTS ${list_file})
    message(FATAL_ERROR "The heavy library group ${group} has no list of the functions its users call: "
      "write ${list_file}, one function name a line")
  endif()
  set_property(GLOBAL APPEND PROPERTY CANTOVELA_HEAVY_GROUPS ${group})
  add_library(cantovela_heavy_${group} INTERFACE)
  set(include_dirs)
  foreach(real IN LISTS ARG_REAL)
    target_include_directories(cantovela_heavy_${group} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${real},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(cantovela_heavy_${group} INTERFACE
      $<TARGET_PROPERTY:${real},INTERFACE_COMPILE_OPTIONS>)
    get_target_property(dirs ${real} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND include_dirs ${dirs})
    endif()
  endforeach()
  if(NOT CANTOVELA_FAST_START)
    target_link_libraries(cantovela_heavy_${group} INTERFACE ${ARG_REAL})
    return()
  endif()

  set(suffix "")
  if(ARG_RENAMED_BY)
    cantovela_lazy_read_list(names ${list_file})
    list(GET names 0 first)
    cantovela_renaming_suffix(suffix ${ARG_RENAMED_BY} ${first} ${include_dirs})
  endif()
  cantovela_lazy_stand_ins(${group} LIST ${list_file} FILES ${ARG_FILES} LIBRARY ${library}
    NEEDS ${ARG_NEEDS} SUFFIX "${suffix}")
  set(lazy $<BOOL:$<TARGET_PROPERTY:CANTOVELA_LAZY_LIBRARIES>>)
  target_link_libraries(cantovela_heavy_${group} INTERFACE $<${lazy}:cantovela_lazy_${group}>)
  foreach(real IN LISTS ARG_REAL)
    target_link_libraries(cantovela_heavy_${group} INTERFACE $<$<NOT:${lazy}>:${real}>)
  endforeach()
endfunction()

# Every enumerator of plat::lazy::Library is a declared group: load() of one
# that is not would succeed without opening anything.
function(_cantovela_check_heavy_groups)
  get_property(declared GLOBAL PROPERTY CANTOVELA_HEAVY_GROUPS)
  foreach(group IN LISTS CANTOVELA_LAZY_GROUP_NAMES)
    if(NOT group IN_LIST declared)
      message(SEND_ERROR "plat::lazy::Library in ${CANTOVELA_LAZY_DIR}/lazy.hpp has the enumerator ${group}, "
        "which no cantovela_heavy_group line declares: add cantovela_heavy_group(${group} REAL ... FILES ...) "
        "to ${PROJECT_SOURCE_DIR}/CMakeLists.txt, after the groups it needs")
    endif()
  endforeach()
endfunction()
cantovela_when_read(_cantovela_check_heavy_groups)

# Links the target with its heavy libraries' stand-ins. A failed link that
# names functions of a group its list lacks is followed by a note naming the
# list (cmake/lazy-link.sh). Every program with stand-ins is made so: one
# that sets CANTOVELA_LAZY_LIBRARIES itself fails the configure.
set(CANTOVELA_LAZY_LINKER "sh;${PROJECT_SOURCE_DIR}/cmake/lazy-link.sh;${CMAKE_NM};${CANTOVELA_LAZY_GROUPS_FILE}")
function(cantovela_lazy_libraries target)
  set_target_properties(${target} PROPERTIES CANTOVELA_LAZY_LIBRARIES ON
    CXX_LINKER_LAUNCHER "${CANTOVELA_LAZY_LINKER}")
endfunction()
function(_cantovela_check_lazy_programs)
  cantovela_all_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(lazy ${target} CANTOVELA_LAZY_LIBRARIES)
    get_target_property(launcher ${target} CXX_LINKER_LAUNCHER)
    if(lazy AND NOT launcher STREQUAL CANTOVELA_LAZY_LINKER)
      get_target_property(folder ${target} SOURCE_DIR)
      file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${folder})
      message(SEND_ERROR "${target} (${where}) sets CANTOVELA_LAZY_LIBRARIES itself: call "
        "cantovela_lazy_libraries(${target}) instead, which also links it through cmake/lazy-link.sh, so that a "
        "function missing from every list fails its link with a note naming the list")
    endif()
  endforeach()
endfunction()
cantovela_when_read(_cantovela_check_lazy_programs)

function(cantovela_fast_start target)
  if(CANTOVELA_FAST_START)
    cantovela_lazy_libraries(${target})
  endif()
endfunction()
