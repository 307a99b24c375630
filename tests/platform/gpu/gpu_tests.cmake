# GPU device tests (included from tests/CMakeLists.txt).
#
# A tiny GLSL pair is compiled to SPIR-V at build time (and checked with
# spirv-val); the tests pack it into a library container themselves.
# test_platform_gpu (unit) holds the fake, the container, the Metal layer and
# the lifetime test on the real driver (so the asan preset runs it);
# test_platform_gpu_vulkan (integration) the rest of the real-driver tests.
# Both pin lavapipe with VK_DRIVER_FILES and run with the validation layer
# on; any validation message fails a test.

set(gpu_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/gpu-test-shaders)
set(gpu_shader_outputs)
foreach(shader "vert;test_vertex;test.vert" "frag;test_fragment;test.frag")
  list(GET shader 0 stage)
  list(GET shader 1 entry)
  list(GET shader 2 file)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/platform/gpu/shaders/${file})
  set(output ${gpu_shader_dir}/${entry}.spv)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gpu_shader_dir}
    COMMAND Vulkan::glslangValidator -V -S ${stage} -e ${entry} --source-entrypoint main -o ${output} ${source}
    COMMAND ${CANTOVELA_SPIRV_VAL} --target-env vulkan1.3 ${output}
    DEPENDS ${source}
    COMMENT "Compiling the GPU test shader ${entry}"
    VERBATIM)
  list(APPEND gpu_shader_outputs ${output})
endforeach()
add_custom_target(gpu_test_shaders DEPENDS ${gpu_shader_outputs})

function(cantovela_gpu_test_setup target)
  add_dependencies(${target} gpu_test_shaders)
  target_compile_definitions(${target} PRIVATE GPU_TEST_SHADER_DIR="${gpu_shader_dir}")
  cantovela_vulkan_test_setup(${target})
endfunction()

if(TARGET test_platform_gpu)
  cantovela_gpu_test_setup(test_platform_gpu)
endif()

file(GLOB_RECURSE gpu_vulkan_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/gpu-vulkan/*.cpp)
if(gpu_vulkan_sources)
  add_executable(test_platform_gpu_vulkan ${gpu_vulkan_sources})
  target_include_directories(test_platform_gpu_vulkan PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_platform_gpu_vulkan PRIVATE plat_gpu GTest::gtest GTest::gtest_main)
  cantovela_warnings(test_platform_gpu_vulkan)
  cantovela_sign(test_platform_gpu_vulkan IDENTIFIER com.orelin.Cantovela.test.test_platform_gpu_vulkan)
  cantovela_gpu_test_setup(test_platform_gpu_vulkan)
  gtest_discover_tests(test_platform_gpu_vulkan
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT VK_DRIVER_FILES=${CANTOVELA_LAVAPIPE_ICD})
endif()
