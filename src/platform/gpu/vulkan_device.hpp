#pragma once
// The Vulkan device behind plat::gpu: Vulkan 1.3 with dynamic rendering,
// one graphics queue shared by every command queue under a lock, one
// completion thread per device that waits on the submitted buffers' fences
// in order, and drawables read back into their layer's shown frame.
//
// defaultDevice() makes one of these once per process (never destroyed); a
// creation that failed is tried again on a call a second or more later.
// The loader honours VK_DRIVER_FILES / VK_ICD_FILENAMES and
// VK_INSTANCE_LAYERS; when the validation layer is on, its messages are
// logged (subsystem "plat.gpu", category "vulkan") and counted here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/gpu/gpu.hpp"

namespace plat::gpu {

struct VulkanDeviceOptions {
    // Test seams. failSubmit: called before each submission; true fails it
    // as a lost device would (nothing is submitted). beforeWait: called on
    // the completion thread before it waits on a buffer's fence (blocking in
    // it holds the buffer in flight); true fails the wait as a lost device.
    std::function<bool()> failSubmit;
    std::function<bool()> beforeWait;
};

// A new Vulkan device, separate from the default one, freed when the last
// reference to it and to its objects is gone. Fails when no usable device
// exists (no Vulkan 1.3 driver with dynamic rendering and a graphics queue).
Result<std::shared_ptr<Device>> makeVulkanDevice(const VulkanDeviceOptions& options = {});

// Blocks until every buffer committed on the device has completed or
// failed. False for a device that is not a Vulkan device.
bool waitUntilIdle(Device& device);

// Vulkan devices of this process not yet freed (the default one included).
std::size_t liveVulkanDevices();

// Warnings and errors reported through VK_EXT_debug_utils (the validation
// layer) by any Vulkan device of this process, and a handler that sees each
// message as it comes (any thread; null removes it).
std::uint64_t validationMessageCount();
void setValidationMessageHandler(std::function<void(std::string_view)> handler);

} // namespace plat::gpu
