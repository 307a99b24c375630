#pragma once
// Tests on the real Vulkan driver: lavapipe pinned (unless the environment
// already names a driver; the path comes from the compile definition
// CANTOVELA_LAVAPIPE_ICD), the validation layer on with its synchronisation
// checks, and any validation message a test failure.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "platform/gpu/vulkan_device.hpp"
#include "support/pixels.hpp"

namespace cantovela::testing {

// Before any device is made.
inline const bool kLavapipePinned = [] {
    ::setenv("VK_DRIVER_FILES", CANTOVELA_LAVAPIPE_ICD, 0);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 0);
    ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
    // The loader unloads the driver and the layer with each instance that
    // goes; kept loaded, their globals stay visible to the leak checker
    // (otherwise what only they point to reads as leaked).
    ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    ::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    return true;
}();

inline bool validationLayerAvailable() {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const auto& l : layers)
        if (std::string_view(l.layerName) == "VK_LAYER_KHRONOS_validation") return true;
    return false;
}

// Fails the test on any validation message, from any thread. Devices the
// test hands to use() are waited on at the end, so the messages of work
// still in flight count too.
class VulkanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kLavapipePinned);
        ASSERT_TRUE(validationLayerAvailable()) << "the Vulkan validation layer is not installed";
        before_ = plat::gpu::validationMessageCount();
        plat::gpu::setValidationMessageHandler(
            [](std::string_view message) { ADD_FAILURE() << "Vulkan validation: " << message; });
    }
    void TearDown() override {
        for (const auto& d : devices_)
            plat::gpu::waitUntilIdle(*d);
        devices_.clear();
        EXPECT_EQ(plat::gpu::validationMessageCount(), before_);
        plat::gpu::setValidationMessageHandler(nullptr);
    }
    std::shared_ptr<plat::gpu::Device> use(std::shared_ptr<plat::gpu::Device> device) {
        if (device) devices_.push_back(device);
        return device;
    }

  private:
    std::uint64_t before_ = 0;
    std::vector<std::shared_ptr<plat::gpu::Device>> devices_;
};

} // namespace cantovela::testing
