# The bundle's resources: the images drawn at build time by tools/resource-gen
# and the files under resources/, gathered in ${CANTOVELA_RESOURCES_DIR} by the
# target cantovela-resources.
#
#   CANTOVELA_RESOURCES_DIR    ${CMAKE_BINARY_DIR}/resources
#   CANTOVELA_RESOURCE_FILES   every resource, relative to that folder
#   cantovela_copy_resources(<target> DESTINATION <folder>)
#                              a target that copies them into <folder>, e.g.
#                              .../CantovelaWallpaperExtension.appex/Contents/Resources

set(CANTOVELA_RESOURCES_DIR ${CMAKE_BINARY_DIR}/resources)
set(CANTOVELA_GENERATED_RESOURCES VinylRecord.png AppIcon-ui-256.png)
set(CANTOVELA_STATIC_RESOURCES en.lproj/Localizable.strings)
set(CANTOVELA_RESOURCE_FILES ${CANTOVELA_GENERATED_RESOURCES} ${CANTOVELA_STATIC_RESOURCES})

set(_cantovela_generated)
foreach(name IN LISTS CANTOVELA_GENERATED_RESOURCES)
  list(APPEND _cantovela_generated ${CANTOVELA_RESOURCES_DIR}/${name})
endforeach()
# resource-gen is the executable target of tools/resource-gen.
add_custom_command(OUTPUT ${_cantovela_generated}
  COMMAND resource-gen ${CANTOVELA_RESOURCES_DIR}
  DEPENDS resource-gen
  COMMENT "Drawing the bundle's images"
  VERBATIM)

set(_cantovela_static)
foreach(name IN LISTS CANTOVELA_STATIC_RESOURCES)
  get_filename_component(_dir ${CANTOVELA_RESOURCES_DIR}/${name} DIRECTORY)
  add_custom_command(OUTPUT ${CANTOVELA_RESOURCES_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/${name}
            ${CANTOVELA_RESOURCES_DIR}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/${name}
    VERBATIM)
  list(APPEND _cantovela_static ${CANTOVELA_RESOURCES_DIR}/${name})
endforeach()

add_custom_target(cantovela-resources ALL DEPENDS ${_cantovela_generated} ${_cantovela_static})

# cantovela_copy_resources(<target> DESTINATION <folder>)
function(cantovela_copy_resources target)
  cmake_parse_arguments(ARG "" "DESTINATION" "" ${ARGN})
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "cantovela_copy_resources: DESTINATION is required")
  endif()
  set(outputs)
  foreach(name IN LISTS CANTOVELA_RESOURCE_FILES)
    get_filename_component(dir ${ARG_DESTINATION}/${name} DIRECTORY)
    add_custom_command(OUTPUT ${ARG_DESTINATION}/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${CANTOVELA_RESOURCES_DIR}/${name} ${ARG_DESTINATION}/${name}
      DEPENDS ${CANTOVELA_RESOURCES_DIR}/${name}
      VERBATIM)
    list(APPEND outputs ${ARG_DESTINATION}/${name})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} cantovela-resources)
endfunction()
