# The spectrum renderer on the real driver (included from tests/CMakeLists.txt
# after test_wallpaper_runtime). Both programs draw with the bundle's shader
# libraries and effect packages, pin lavapipe and turn the validation layer
# on; any validation message fails a test.
# - test_wallpaper_runtime (unit, so the asan preset runs it): destroying the
#   renderer right after a draw.
# - test_wallpaper_runtime_gpu (integration): the pixels the layer shows, and
#   create without a driver.
if(TARGET test_wallpaper_runtime)
  cantovela_extension_bundle_test_setup(test_wallpaper_runtime)
  cantovela_vulkan_test_setup(test_wallpaper_runtime)
endif()

file(GLOB renderer_gpu_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(renderer_gpu_sources)
  add_executable(test_wallpaper_runtime_gpu ${renderer_gpu_sources})
  target_include_directories(test_wallpaper_runtime_gpu PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_wallpaper_runtime_gpu PRIVATE cantovela-wallpaper-runtime main-app-sim-lib plat_gpu
    plat_identity GTest::gtest GTest::gtest_main)
  cantovela_warnings(test_wallpaper_runtime_gpu)
  cantovela_sign(test_wallpaper_runtime_gpu IDENTIFIER com.orelin.Cantovela.test.test_wallpaper_runtime_gpu)
  cantovela_extension_bundle_test_setup(test_wallpaper_runtime_gpu)
  cantovela_vulkan_test_setup(test_wallpaper_runtime_gpu)
  gtest_discover_tests(test_wallpaper_runtime_gpu
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT VK_DRIVER_FILES=${CANTOVELA_LAVAPIPE_ICD})
endif()
