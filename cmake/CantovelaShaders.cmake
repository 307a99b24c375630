# The shader libraries: GLSL under shaders/ compiled to SPIR-V entry points
# (glslangValidator, then spirv-val) and packed by tools/metallib-pack into
# ".metallib" library containers among the bundle's resources:
#
#   ${CANTOVELA_RESOURCES_DIR}/default.metallib
#       preview_vertex, wallpaper_backdrop_fragment (the renderer's base pipeline)
#   ${CANTOVELA_RESOURCES_DIR}/Effects/<Dir>/effect.json   (copied from effects/<Dir>/)
#   ${CANTOVELA_RESOURCES_DIR}/Effects/<Dir>/<library>     (the library effect.json names)
#
# Each package's entry names come from its effect.json: "vertex" is built
# from shaders/fullscreen.vert, and every declared fragment from the
# package's shader with the define VARIANT_<KEY> (VARIANT_PREVIEW,
# VARIANT_WALLPAPER_FAST, ...). Target: cantovela-shaders (part of
# cantovela-resources).
#
#   CANTOVELA_EFFECT_PACKAGES   the package directory names

set(CANTOVELA_SHADER_DIR ${PROJECT_SOURCE_DIR}/shaders)
set(CANTOVELA_EFFECTS_SOURCE_DIR ${PROJECT_SOURCE_DIR}/effects)
set(_cantovela_spirv_dir ${CMAKE_BINARY_DIR}/shaders)

# Package directory and the shader that draws it.
set(CANTOVELA_EFFECT_PACKAGES LightTrace ClassicSpectrum FloatingNotes SilkRibbons GlassWave)
set(_cantovela_shader_LightTrace light_trace.frag)
set(_cantovela_shader_ClassicSpectrum classic_spectrum.frag)
set(_cantovela_shader_FloatingNotes floating_notes.frag)
set(_cantovela_shader_SilkRibbons silk_ribbons.frag)
set(_cantovela_shader_GlassWave glass_wave.frag)

# _cantovela_spirv(<out_var> <library> <stage> <entry> <source> [defines...]):
# one validated SPIR-V entry point of a library; sets <out_var> to its file.
function(_cantovela_spirv out_var library stage entry source)
  set(folder ${_cantovela_spirv_dir}/${library})
  set(spirv ${folder}/${entry}.spv)
  set(defines)
  foreach(define IN LISTS ARGN)
    list(APPEND defines -D${define})
  endforeach()
  # A failed check fails the build step, which Ninja runs again next time.
  add_custom_command(OUTPUT ${spirv}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${Vulkan_GLSLANG_VALIDATOR_EXECUTABLE} -V -S ${stage} -e ${entry} --source-entrypoint main
            ${defines} -I${CANTOVELA_SHADER_DIR} --depfile ${spirv}.d -o ${spirv}
            ${CANTOVELA_SHADER_DIR}/${source}
    COMMAND ${CANTOVELA_SPIRV_VAL} --target-env vulkan1.3 ${spirv}
    DEPENDS ${CANTOVELA_SHADER_DIR}/${source}
    DEPFILE ${spirv}.d
    COMMENT "Compiling ${entry} from ${source}"
    VERBATIM)
  set(${out_var} ${spirv} PARENT_SCOPE)
endfunction()

set(_cantovela_shader_outputs)

# The base library.
_cantovela_spirv(_vertex default vert preview_vertex fullscreen.vert)
_cantovela_spirv(_backdrop default frag wallpaper_backdrop_fragment backdrop.frag)
add_custom_command(OUTPUT ${CANTOVELA_RESOURCES_DIR}/default.metallib
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CANTOVELA_RESOURCES_DIR}
  COMMAND metallib-pack ${CANTOVELA_RESOURCES_DIR}/default.metallib
          vertex preview_vertex ${_vertex} fragment wallpaper_backdrop_fragment ${_backdrop}
  DEPENDS metallib-pack ${_vertex} ${_backdrop}
  COMMENT "Packing default.metallib"
  VERBATIM)
list(APPEND _cantovela_shader_outputs ${CANTOVELA_RESOURCES_DIR}/default.metallib)
set(_cantovela_shader_resources default.metallib)

# The effect packages.
set(_cantovela_variant_keys preview edge wallpaper_preview wallpaper wallpaper_fast)
foreach(package IN LISTS CANTOVELA_EFFECT_PACKAGES)
  set(manifest ${CANTOVELA_EFFECTS_SOURCE_DIR}/${package}/effect.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  file(READ ${manifest} manifest_text)
  string(JSON library GET "${manifest_text}" library)
  string(JSON vertex GET "${manifest_text}" vertex)
  set(source ${_cantovela_shader_${package}})

  _cantovela_spirv(package_vertex ${package} vert ${vertex} fullscreen.vert)
  set(pack_arguments vertex ${vertex} ${package_vertex})
  set(pack_inputs ${package_vertex})
  foreach(key IN LISTS _cantovela_variant_keys)
    string(JSON entry ERROR_VARIABLE missing GET "${manifest_text}" fragments ${key})
    if(missing OR entry STREQUAL "null" OR entry STREQUAL "")
      continue()
    endif()
    string(TOUPPER ${key} define)
    _cantovela_spirv(fragment ${package} frag ${entry} ${source} VARIANT_${define})
    list(APPEND pack_arguments fragment ${entry} ${fragment})
    list(APPEND pack_inputs ${fragment})
  endforeach()

  set(folder ${CANTOVELA_RESOURCES_DIR}/Effects/${package})
  add_custom_command(OUTPUT ${folder}/${library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND metallib-pack ${folder}/${library} ${pack_arguments}
    DEPENDS metallib-pack ${pack_inputs}
    COMMENT "Packing Effects/${package}/${library}"
    VERBATIM)
  add_custom_command(OUTPUT ${folder}/effect.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${manifest} ${folder}/effect.json
    DEPENDS ${manifest}
    VERBATIM)
  list(APPEND _cantovela_shader_outputs ${folder}/${library} ${folder}/effect.json)
  list(APPEND _cantovela_shader_resources Effects/${package}/${library} Effects/${package}/effect.json)
endforeach()

add_custom_target(cantovela-shaders ALL DEPENDS ${_cantovela_shader_outputs})
cantovela_add_built_resources(cantovela-shaders ${_cantovela_shader_resources})
