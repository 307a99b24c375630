# Heavy libraries opened on first use (src/platform/lazy).
#
# cantovela_heavy_<group> stands for a group of heavy libraries in the
# platform modules' dependencies. A program with the target property
# CANTOVELA_LAZY_LIBRARIES links, in its place, one stand-in per function
# listed in src/platform/lazy/<group>.symbols: the libraries are then no
# dependency of the program and are opened when it first calls one of them.
# A program that calls a function of a group missing from the list fails to
# link with an undefined reference: add the function to the list.
#
# cantovela_fast_start(target) makes a program start quickly: lazy heavy
# libraries, and the C++ runtime, ICU and libcrypto linked in, so that the
# dynamic loader maps and relocates only the C library at start.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(lazy_default ON)
else()
  set(lazy_default OFF)
endif()
option(CANTOVELA_FAST_START "Link the shipped programs for a fast start (lazy heavy libraries, static C++ runtime)"
  ${lazy_default})

find_program(CANTOVELA_OBJDUMP NAMES objdump REQUIRED)
if(CANTOVELA_FAST_START)
  find_library(CANTOVELA_STATIC_CRYPTO NAMES libcrypto.a REQUIRED)
  find_library(CANTOVELA_STATIC_ICU_I18N NAMES libicui18n.a REQUIRED)
  find_library(CANTOVELA_STATIC_ICU_UC NAMES libicuuc.a REQUIRED)
  find_library(CANTOVELA_STATIC_ICU_DATA NAMES libicudata.a REQUIRED)
endif()

set(CANTOVELA_LAZY_DIR ${PROJECT_SOURCE_DIR}/src/platform/lazy)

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

# cantovela_heavy_group(group ID n REAL target... FILES file... [NEEDS group...])
function(cantovela_heavy_group group)
  cmake_parse_arguments(ARG "" "ID" "REAL;FILES;NEEDS" ${ARGN})
  add_library(cantovela_heavy_${group} INTERFACE)
  foreach(real IN LISTS ARG_REAL)
    target_include_directories(cantovela_heavy_${group} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${real},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(cantovela_heavy_${group} INTERFACE
      $<TARGET_PROPERTY:${real},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  if(NOT CANTOVELA_FAST_START)
    target_link_libraries(cantovela_heavy_${group} INTERFACE ${ARG_REAL})
    return()
  endif()

  set(list_file ${CANTOVELA_LAZY_DIR}/${group}.symbols)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(symbols)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      list(APPEND symbols ${line})
    endif()
  endforeach()
  cantovela_sonames(sonames ${ARG_FILES})
  if(NOT sonames)
    message(FATAL_ERROR "No shared library found for the lazy group ${group}")
  endif()

  set(table cantovela_lazy_table_${group})
  set(descriptor cantovela_lazy_group_${group})
  set(text "/* Generated from ${group}.symbols: one stand-in per function. */\n\t.text\n")
  set(stubs "")
  set(name_entries "")
  set(strings "")
  set(index 0)
  foreach(symbol IN LISTS symbols)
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
  # The table starts at the stubs and is rebound to the functions.
  string(APPEND text
    "\n\t.data\n\t.p2align 3\n${table}:\n${stubs}"
    "\n\t.section .data.rel.ro,\"aw\"\n\t.p2align 3\n.Lsymbols:\n${name_entries}.Lsonames:\n${so_entries}"
    "\t.globl ${descriptor}\n\t.hidden ${descriptor}\n${descriptor}:\n"
    "\t.quad ${ARG_ID}\n\t.quad .Lsonames\n\t.quad ${so_index}\n\t.quad .Lsymbols\n\t.quad ${table}\n\t.quad ${index}\n"
    "\n\t.section .rodata.str1.1,\"aMS\",@progbits,1\n${strings}"
    "\n\t.section .note.GNU-stack,\"\",@progbits\n")

  set(out ${CMAKE_BINARY_DIR}/generated/lazy/lazy_${group}.S)
  file(WRITE ${out}.new "${text}")
  configure_file(${out}.new ${out} COPYONLY)
  add_library(cantovela_lazy_${group} STATIC ${out})
  target_link_libraries(cantovela_lazy_${group} PUBLIC plat_lazy)
  foreach(need IN LISTS ARG_NEEDS)
    target_link_libraries(cantovela_lazy_${group} PUBLIC cantovela_lazy_${need})
  endforeach()
  set(lazy $<BOOL:$<TARGET_PROPERTY:CANTOVELA_LAZY_LIBRARIES>>)
  target_link_libraries(cantovela_heavy_${group} INTERFACE $<${lazy}:cantovela_lazy_${group}>)
  foreach(real IN LISTS ARG_REAL)
    target_link_libraries(cantovela_heavy_${group} INTERFACE $<$<NOT:${lazy}>:${real}>)
  endforeach()
endfunction()

function(cantovela_fast_start target)
  if(NOT CANTOVELA_FAST_START)
    return()
  endif()
  set_target_properties(${target} PROPERTIES CANTOVELA_LAZY_LIBRARIES ON CANTOVELA_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
