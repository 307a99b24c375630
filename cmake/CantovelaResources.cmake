# The bundle's resources: the images drawn at build time by tools/resource-gen
# and the files under resources/, gathered in ${CANTOVELA_RESOURCES_DIR} by the
# target cantovela-resources.
#
#   CANTOVELA_RESOURCES_DIR    ${CMAKE_BINARY_DIR}/resources
#   CANTOVELA_RESOURCE_FILES   every resource, relative to that folder
#   cantovela_copy_resources(<target> DESTINATION <folder>)
#                              a target that copies them into <folder>, e.g.
#                              .../CantovelaWallpaperExtension.appex/Contents/Resources
#   cantovela_add_built_resources(<target> <name>...)
#                              resources that custom commands of <target> (in
#                              the top-level directory) write into
#                              ${CANTOVELA_RESOURCES_DIR}
#
# The extension bundle's resources: at the end of the top-level directory,
# the target cantovela-extension-resources copies every resource into
#   CANTOVELA_EXTENSION_BUNDLE       ${CMAKE_BINARY_DIR}/bundle/CantovelaLiveWallpaper.app/
#                                    Contents/Extensions/CantovelaWallpaperExtension.appex
#   CANTOVELA_EXTENSION_RESOURCES_DIR  ${CANTOVELA_EXTENSION_BUNDLE}/Contents/Resources
#   cantovela_extension_bundle_test_setup(<target>)
#                              gives a test the bundle's path as the compile
#                              definition CANTOVELA_EXTENSION_BUNDLE and builds
#                              the bundle's resources first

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

# cantovela_add_built_resources(<target> <name>...)
macro(cantovela_add_built_resources target)
  list(APPEND CANTOVELA_RESOURCE_FILES ${ARGN})
  add_dependencies(cantovela-resources ${target})
endmacro()

set(CANTOVELA_EXTENSION_BUNDLE
  ${CMAKE_BINARY_DIR}/bundle/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex)
set(CANTOVELA_EXTENSION_RESOURCES_DIR ${CANTOVELA_EXTENSION_BUNDLE}/Contents/Resources)

# cantovela_extension_bundle_test_setup(<target>)
function(cantovela_extension_bundle_test_setup target)
  if(NOT TARGET ${target})
    return()
  endif()
  add_dependencies(${target} cantovela-extension-resources)
  target_compile_definitions(${target} PRIVATE CANTOVELA_EXTENSION_BUNDLE="${CANTOVELA_EXTENSION_BUNDLE}")
endfunction()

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

# Made once the top-level directory has added every resource.
function(_cantovela_extension_resources)
  cantovela_copy_resources(cantovela-extension-resources DESTINATION ${CANTOVELA_EXTENSION_RESOURCES_DIR})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cantovela_extension_resources)
