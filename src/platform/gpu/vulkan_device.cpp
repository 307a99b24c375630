#include "platform/gpu/vulkan_device.hpp"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/log.hpp"
#include "platform/core/thread.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat::gpu {

namespace {

// Bytes B, G, R, A of each pixel become R, G, B, A: the first and third swap.
// Whole words through unaliased pointers, so the loop vectorises.
void swizzleBgraToRgba(const std::uint32_t* __restrict in, std::uint32_t* __restrict out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bgra = in[i];
        out[i] = (bgra & 0xFF00FF00u) | ((bgra >> 16) & 0xFFu) | ((bgra & 0xFFu) << 16);
    }
}

const Logger& gpuLog() {
    static const Logger logger("plat.gpu", "vulkan");
    return logger;
}

std::string resultName(VkResult r) {
    switch (r) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_INVALID_SHADER_NV:
        return "VK_ERROR_INVALID_SHADER_NV";
    default:
        return "VkResult " + std::to_string(static_cast<int>(r));
    }
}

Error vulkanError(ErrorCode code, const char* call, VkResult r) {
    return gpuError(code, std::string(call) + " failed: " + resultName(r));
}

ErrorCode memoryOr(ErrorCode code, VkResult r) {
    return r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY ? ErrorCode::outOfMemory
                                                                                  : code;
}

// --- Validation messages --------------------------------------------------------

std::atomic<std::uint64_t> gValidationMessages{0};
std::atomic<std::size_t> gLiveDevices{0};
std::mutex gHandlerMutex;
std::function<void(std::string_view)> gHandler;

VKAPI_ATTR VkBool32 VKAPI_CALL onDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    const std::string text = data && data->pMessage ? data->pMessage : "";
    // General warnings are the loader's notes (which layers and drivers it
    // found); they are logged, not counted.
    const bool counted = (types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)) ||
                         severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    if (!counted) {
        gpuLog().debug("Vulkan: %{public}s", text);
        return VK_FALSE;
    }
    gValidationMessages.fetch_add(1, std::memory_order_relaxed);
    gpuLog().error("Vulkan: %{public}s", text);
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(gHandlerMutex);
        handler = gHandler;
    }
    if (handler) handler(text);
    return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = onDebugMessage;
    return info;
}

// --- SPIR-V entry points ----------------------------------------------------------

constexpr std::uint32_t kOpEntryPoint = 15;
constexpr std::uint32_t kExecutionModelVertex = 0;
constexpr std::uint32_t kExecutionModelFragment = 4;

// Whether the module declares an entry point of that name and model.
bool hasEntryPoint(const Bytes& spirv, std::uint32_t model, std::string_view name) {
    const std::size_t words = spirv.size() / 4;
    auto word = [&](std::size_t i) {
        std::uint32_t w;
        std::memcpy(&w, spirv.data() + i * 4, 4);
        return w;
    };
    for (std::size_t i = 5; i < words;) {
        const std::uint32_t first = word(i);
        const std::size_t count = first >> 16;
        if (count == 0 || count > words - i) return false;
        if ((first & 0xFFFF) == kOpEntryPoint && count >= 4 && word(i + 1) == model) {
            const char* text = reinterpret_cast<const char*>(spirv.data() + (i + 3) * 4);
            const std::size_t room = (count - 3) * 4;
            const std::size_t length = strnlen(text, room);
            if (length < room && std::string_view(text, length) == name) return true;
        }
        i += count;
    }
    return false;
}

// --- The device core ----------------------------------------------------------------

struct UniformBlock {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    bool coherent = true;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

struct FrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

struct BufferState;

// Submitted buffers waiting for their fences, oldest first. Shared between
// the core and its completion thread, so the thread can outlive the core for
// the moment it takes to notice that it should stop.
struct CompletionQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::shared_ptr<BufferState>> items;
    std::size_t pending = 0; // queued or being completed
    bool stop = false;
};

constexpr VkDeviceSize kUniformBlockBytes = RenderCommandEncoder::kMaxFragmentBytes;
constexpr std::uint32_t kSetsPerDescriptorPool = 16;

struct Core {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkDestroyDebugUtilsMessengerEXT destroyMessenger = nullptr;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queueFamily = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    std::string name;
    std::uint32_t maxSide = 0;
    VulkanDeviceOptions options;

    std::mutex queueMutex; // the one VkQueue
    std::atomic<bool> lost{false};

    std::mutex poolMutex;
    std::vector<std::unique_ptr<UniformBlock>> freeBlocks;
    std::vector<std::unique_ptr<FrameSlot>> freeSlots;
    // Resources of buffers that failed on a lost device: never reused, freed
    // with the core once the device is idle.
    std::vector<std::unique_ptr<UniformBlock>> retiredBlocks;
    std::vector<std::unique_ptr<FrameSlot>> retiredSlots;
    std::vector<VkDescriptorPool> descriptorPools;
    std::uint32_t setsLeft = 0;

    std::shared_ptr<CompletionQueue> completion = std::make_shared<CompletionQueue>();
    std::thread completionThread;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    ~Core() {
        destroy();
        if (counted) --gLiveDevices;
    }
    bool counted = false; // made whole, and counted in gLiveDevices

    void destroy() {
        {
            std::lock_guard lock(completion->mutex);
            completion->stop = true;
        }
        completion->wake.notify_all();
        if (completionThread.joinable()) {
            // The last reference may go on the completion thread itself.
            if (completionThread.get_id() == std::this_thread::get_id())
                completionThread.detach();
            else
                completionThread.join();
        }
        if (device) {
            vkDeviceWaitIdle(device);
            for (auto* list : {&freeBlocks, &retiredBlocks})
                for (auto& b : *list)
                    destroyBlock(*b);
            for (auto* list : {&freeSlots, &retiredSlots})
                for (auto& s : *list)
                    destroySlot(*s);
            for (VkDescriptorPool p : descriptorPools)
                vkDestroyDescriptorPool(device, p, nullptr);
            if (pipelineLayout) vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
            if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (messenger && destroyMessenger) destroyMessenger(instance, messenger, nullptr);
        if (instance) vkDestroyInstance(instance, nullptr);
    }

    void destroyBlock(UniformBlock& b) {
        if (b.mapped) vkUnmapMemory(device, b.memory);
        if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
        if (b.memory) vkFreeMemory(device, b.memory, nullptr);
    }
    void destroySlot(FrameSlot& s) {
        if (s.fence) vkDestroyFence(device, s.fence, nullptr);
        if (s.pool) vkDestroyCommandPool(device, s.pool, nullptr); // frees its command buffer
    }

    // A memory type allowed by `bits` with `required`, preferring one that
    // also has `preferred`; -1 when none.
    int memoryType(std::uint32_t bits, VkMemoryPropertyFlags required,
                   VkMemoryPropertyFlags preferred) const {
        for (VkMemoryPropertyFlags want : {required | preferred, required})
            for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
                if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want)
                    return static_cast<int>(i);
        return -1;
    }
    bool isCoherent(int type) const {
        return memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }

    // Host-visible memory for a buffer, mapped. False on failure (nothing
    // left behind).
    bool makeHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags preferred,
                        VkBuffer& buffer, VkDeviceMemory& mem, void*& mapped, bool& coherent) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        const int type = memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, preferred);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
        if (type < 0 || vkAllocateMemory(device, &alloc, nullptr, &mem) != VK_SUCCESS) {
            vkDestroyBuffer(device, buffer, nullptr);
            buffer = VK_NULL_HANDLE;
            return false;
        }
        if (vkBindBufferMemory(device, buffer, mem, 0) != VK_SUCCESS ||
            vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, mem, nullptr);
            buffer = VK_NULL_HANDLE;
            mem = VK_NULL_HANDLE;
            return false;
        }
        coherent = isCoherent(type);
        return true;
    }

    std::unique_ptr<UniformBlock> acquireBlock() {
        std::lock_guard lock(poolMutex);
        if (!freeBlocks.empty()) {
            auto b = std::move(freeBlocks.back());
            freeBlocks.pop_back();
            return b;
        }
        auto b = std::make_unique<UniformBlock>();
        if (!makeHostBuffer(kUniformBlockBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, b->buffer, b->memory, b->mapped,
                            b->coherent))
            return nullptr;
        if (setsLeft == 0) {
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerDescriptorPool};
            VkDescriptorPoolCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            info.maxSets = kSetsPerDescriptorPool;
            info.poolSizeCount = 1;
            info.pPoolSizes = &size;
            VkDescriptorPool pool;
            if (vkCreateDescriptorPool(device, &info, nullptr, &pool) != VK_SUCCESS) {
                destroyBlock(*b);
                return nullptr;
            }
            descriptorPools.push_back(pool);
            setsLeft = kSetsPerDescriptorPool;
        }
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = descriptorPools.back();
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &setLayout;
        if (vkAllocateDescriptorSets(device, &alloc, &b->set) != VK_SUCCESS) {
            destroyBlock(*b);
            return nullptr;
        }
        --setsLeft;
        VkDescriptorBufferInfo bufferInfo{b->buffer, 0, kUniformBlockBytes};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = b->set;
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &bufferInfo;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        return b;
    }

    std::unique_ptr<FrameSlot> acquireSlot() {
        std::unique_ptr<FrameSlot> s;
        {
            std::lock_guard lock(poolMutex);
            if (!freeSlots.empty()) {
                s = std::move(freeSlots.back());
                freeSlots.pop_back();
            }
        }
        if (s) {
            if (vkResetCommandPool(device, s->pool, 0) != VK_SUCCESS) {
                retire(std::move(s));
                return nullptr;
            }
            return s;
        }
        s = std::make_unique<FrameSlot>();
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        poolInfo.queueFamilyIndex = queueFamily;
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        bool ok = vkCreateCommandPool(device, &poolInfo, nullptr, &s->pool) == VK_SUCCESS;
        alloc.commandPool = s->pool;
        ok = ok && vkAllocateCommandBuffers(device, &alloc, &s->commands) == VK_SUCCESS;
        ok = ok && vkCreateFence(device, &fenceInfo, nullptr, &s->fence) == VK_SUCCESS;
        if (!ok) {
            destroySlot(*s);
            return nullptr;
        }
        return s;
    }

    // Back to the pools once the GPU is done with them (or never used them).
    void release(std::unique_ptr<FrameSlot> slot, std::vector<std::unique_ptr<UniformBlock>> blocks) {
        if (lost) {
            std::lock_guard lock(poolMutex);
            if (slot) retiredSlots.push_back(std::move(slot));
            for (auto& b : blocks)
                retiredBlocks.push_back(std::move(b));
            return;
        }
        if (slot && vkResetFences(device, 1, &slot->fence) != VK_SUCCESS) {
            retire(std::move(slot));
            slot = nullptr;
        }
        std::lock_guard lock(poolMutex);
        if (slot) freeSlots.push_back(std::move(slot));
        for (auto& b : blocks)
            freeBlocks.push_back(std::move(b));
    }
    void retire(std::unique_ptr<FrameSlot> slot) {
        std::lock_guard lock(poolMutex);
        retiredSlots.push_back(std::move(slot));
    }

    void enqueue(std::shared_ptr<BufferState> buffer) {
        {
            std::lock_guard lock(completion->mutex);
            completion->items.push_back(std::move(buffer));
            ++completion->pending;
        }
        completion->wake.notify_one();
    }
};

void runCompletions(std::shared_ptr<CompletionQueue> queue);

// --- Objects --------------------------------------------------------------------

class VulkanTexture final : public Texture {
  public:
    VulkanTexture(std::shared_ptr<Core> core, std::uint32_t w, std::uint32_t h)
        : core_(std::move(core)), width_(w), height_(h) {}
    ~VulkanTexture() override {
        VkDevice d = core_->device;
        if (view) vkDestroyImageView(d, view, nullptr);
        if (image) vkDestroyImage(d, image, nullptr);
        if (memory) vkFreeMemory(d, memory, nullptr);
    }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    PixelFormat pixelFormat() const override { return PixelFormat::bgra8Unorm; }
    const Core* core() const { return core_.get(); }

    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // Written by a recorded pass: between command buffers the image then
    // rests in TRANSFER_SRC_OPTIMAL (else its layout is undefined).
    std::atomic<bool> rendered{false};

  private:
    std::shared_ptr<Core> core_;
    std::uint32_t width_, height_;
};

class VulkanDrawable final : public Drawable {
  public:
    VulkanDrawable(std::shared_ptr<Core> core, std::shared_ptr<VulkanTexture> texture,
                   MetalFrameTarget target)
        : core_(std::move(core)), texture_(std::move(texture)), target_(std::move(target)) {}
    ~VulkanDrawable() override {
        if (mapped) vkUnmapMemory(core_->device, memory);
        if (buffer) vkDestroyBuffer(core_->device, buffer, nullptr);
        if (memory) vkFreeMemory(core_->device, memory, nullptr);
    }
    std::shared_ptr<Texture> texture() const override { return texture_; }
    const std::shared_ptr<VulkanTexture>& vulkanTexture() const { return texture_; }

    // After the buffer that copied the image into the readback buffer has
    // completed: the pixels, swizzled to RGBA, become the layer's shown frame.
    void deliver() const {
        if (!target_.current()) return;
        if (!coherent) {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = memory;
            range.size = VK_WHOLE_SIZE;
            if (vkInvalidateMappedMemoryRanges(core_->device, 1, &range) != VK_SUCCESS) return;
        }
        const std::size_t count = std::size_t(texture_->width()) * texture_->height();
        std::vector<std::uint8_t> pixels;
        try {
            pixels.resize(count * 4);
        } catch (const std::bad_alloc&) {
            gpuLog().error("No memory for a shown frame of %{public}zu pixels", count);
            return;
        }
        swizzleBgraToRgba(static_cast<const std::uint32_t*>(mapped),
                          reinterpret_cast<std::uint32_t*>(pixels.data()), count);
        auto image = Image::make(texture_->width(), texture_->height(), plat::PixelFormat::rgba8Premultiplied,
                                 std::move(pixels));
        if (image) target_.show(*image);
    }

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    bool coherent = true;

  private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<VulkanTexture> texture_;
    MetalFrameTarget target_;
};

struct ShaderModule {
    std::shared_ptr<Core> core;
    VkShaderModule module = VK_NULL_HANDLE;
    ~ShaderModule() {
        if (module) vkDestroyShaderModule(core->device, module, nullptr);
    }
};

class VulkanFunction final : public Function {
  public:
    VulkanFunction(std::string name, LibraryEntry::Stage stage, std::shared_ptr<ShaderModule> module)
        : name_(std::move(name)), stage_(stage), module_(std::move(module)) {}
    const std::string& name() const override { return name_; }
    LibraryEntry::Stage stage() const { return stage_; }
    const ShaderModule& module() const { return *module_; }

  private:
    std::string name_;
    LibraryEntry::Stage stage_;
    std::shared_ptr<ShaderModule> module_;
};

class VulkanLibrary final : public Library {
  public:
    struct Entry {
        std::string name;
        LibraryEntry::Stage stage;
        std::shared_ptr<ShaderModule> module;
    };
    explicit VulkanLibrary(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    std::shared_ptr<Function> newFunction(std::string_view name) override {
        for (const auto& e : entries_)
            if (e.name == name) return std::make_shared<VulkanFunction>(e.name, e.stage, e.module);
        return nullptr;
    }

  private:
    std::vector<Entry> entries_;
};

class VulkanPipeline final : public RenderPipelineState {
  public:
    VulkanPipeline(std::shared_ptr<Core> core, VkPipeline pipeline)
        : core_(std::move(core)), pipeline_(pipeline) {}
    ~VulkanPipeline() override { vkDestroyPipeline(core_->device, pipeline_, nullptr); }
    VkPipeline handle() const { return pipeline_; }
    const Core* core() const { return core_.get(); }

  private:
    std::shared_ptr<Core> core_;
    VkPipeline pipeline_;
};

void imageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                  VkAccessFlags dstAccess) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// --- Command buffers --------------------------------------------------------------

// Everything a command buffer holds. Recorded by the caller's thread; once
// committed it belongs to the completion thread, which keeps it (and with it
// every pipeline, texture, drawable and uniform block it uses) until its
// fence has signalled.
struct BufferState : std::enable_shared_from_this<BufferState> {
    std::shared_ptr<Core> core;
    std::unique_ptr<FrameSlot> slot;
    std::vector<std::unique_ptr<UniformBlock>> blocks;
    UniformBlock* current = nullptr; // the block fragment bytes go to
    bool currentUsed = false;        // a draw has read `current` since it was written
    UniformBlock* bound = nullptr;
    std::vector<std::shared_ptr<const void>> keep;
    std::vector<std::shared_ptr<Drawable>> presents;
    std::optional<Error> invalid; // why the recording cannot be submitted

    // The open pass.
    bool encoderOpen = false;
    std::uint64_t encoderId = 0;
    VulkanTexture* target = nullptr;
    bool pipelineBound = false;
    bool committed = false;

    mutable std::mutex mutex;
    std::condition_variable done;
    CommandBufferStatus status = CommandBufferStatus::notEnqueued;
    std::optional<Error> error;

    ~BufferState() {
        if (core) core->release(std::move(slot), std::move(blocks));
    }

    VkCommandBuffer cmd() const { return slot->commands; }
    bool recording(std::uint64_t encoder) const { return !committed && encoderOpen && encoder == encoderId; }
    void fail(std::string why, ErrorCode code = ErrorCode::encodingInvalid) {
        if (!invalid) invalid = gpuError(code, std::move(why));
    }

    void publish(CommandBufferStatus s, std::optional<Error> e = std::nullopt) {
        std::lock_guard lock(mutex);
        status = s;
        error = std::move(e);
        done.notify_all();
    }

    void endPass() {
        vkCmdEndRendering(cmd());
        imageBarrier(cmd(), target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT);
        target->rendered = true;
        encoderOpen = false;
        target = nullptr;
    }

    // The copy of a presented drawable's image into its readback buffer.
    void recordReadback(VulkanDrawable& d) {
        VulkanTexture& t = *d.vulkanTexture();
        if (!t.rendered) {
            // Never drawn into: shows transparent black.
            imageBarrier(cmd(), t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT);
            VkClearColorValue zero{};
            VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd(), t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
            imageBarrier(cmd(), t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT);
            t.rendered = true;
        }
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {t.width(), t.height(), 1};
        vkCmdCopyImageToBuffer(cmd(), t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d.buffer, 1, &region);
        VkBufferMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.buffer = d.buffer;
        b.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(cmd(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                             1, &b, 0, nullptr);
    }

    // Fails the buffer without running it: its drawables go back first.
    void failNow(Error e) {
        presents.clear();
        publish(CommandBufferStatus::error, std::move(e));
    }

    void commit() {
        if (committed) return;
        if (encoderOpen) endPass();
        committed = true;
        if (!invalid)
            for (const auto& p : presents)
                recordReadback(static_cast<VulkanDrawable&>(*p));
        if (VkResult r = vkEndCommandBuffer(cmd()); r != VK_SUCCESS && !invalid)
            invalid = vulkanError(memoryOr(ErrorCode::encodingInvalid, r), "vkEndCommandBuffer", r);
        if (invalid) {
            failNow(*invalid);
            return;
        }
        for (const auto& b : blocks) {
            if (b->coherent) continue;
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = b->memory;
            range.size = VK_WHOLE_SIZE;
            vkFlushMappedMemoryRanges(core->device, 1, &range);
        }
        VkResult r = VK_SUCCESS;
        {
            std::lock_guard lock(core->queueMutex);
            if (core->lost) {
                r = VK_ERROR_DEVICE_LOST;
            } else if (core->options.failSubmit && core->options.failSubmit()) {
                r = VK_ERROR_DEVICE_LOST;
            } else {
                VkCommandBuffer c = cmd();
                VkSubmitInfo submit{};
                submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
                submit.commandBufferCount = 1;
                submit.pCommandBuffers = &c;
                r = vkQueueSubmit(core->queue, 1, &submit, slot->fence);
            }
            if (r != VK_SUCCESS) core->lost = true;
        }
        if (r != VK_SUCCESS) {
            failNow(vulkanError(ErrorCode::deviceLost, "vkQueueSubmit", r));
            return;
        }
        publish(CommandBufferStatus::committed);
        core->enqueue(shared_from_this());
    }

    // On the completion thread: waits for the fence, runs the presents,
    // returns the drawables, then publishes the status.
    void complete() {
        VkResult r = VK_ERROR_DEVICE_LOST;
        if (!core->lost && !(core->options.beforeWait && core->options.beforeWait())) {
            do {
                r = vkWaitForFences(core->device, 1, &slot->fence, VK_TRUE, 1'000'000'000);
            } while (r == VK_TIMEOUT);
        }
        if (r != VK_SUCCESS) {
            if (!core->lost.exchange(true)) {
                gpuLog().error("GPU device lost: %{public}s", resultName(r));
                // Nothing is submitted from now on. A device that is really
                // lost answers at once; otherwise the work already submitted
                // finishes before anything it uses is freed.
                std::lock_guard lock(core->queueMutex);
                vkDeviceWaitIdle(core->device);
            }
            failNow(vulkanError(ErrorCode::deviceLost, "vkWaitForFences", r));
            return;
        }
        for (const auto& p : presents)
            static_cast<const VulkanDrawable&>(*p).deliver();
        presents.clear();
        publish(CommandBufferStatus::completed);
    }
};

class VulkanEncoder final : public RenderCommandEncoder {
  public:
    VulkanEncoder(std::shared_ptr<BufferState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline) override {
        BufferState& s = *state_;
        if (!s.recording(id_)) return;
        auto* p = dynamic_cast<const VulkanPipeline*>(pipeline.get());
        if (!p || p->core() != s.core.get()) {
            s.fail("a pipeline of another device (or none)");
            return;
        }
        vkCmdBindPipeline(s.cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, p->handle());
        s.keep.push_back(pipeline);
        s.pipelineBound = true;
    }

    void setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index) override {
        BufferState& s = *state_;
        if (!s.recording(id_)) return;
        if (index != 0) return s.fail("fragment bytes at buffer index " + std::to_string(index));
        if (length > kMaxFragmentBytes) return s.fail("more than 4096 fragment bytes");
        if (!bytes && length) return s.fail("fragment bytes without a pointer");
        if (!takeBlock()) return;
        auto* out = static_cast<std::uint8_t*>(s.current->mapped);
        if (length) std::memcpy(out, bytes, length);
        std::memset(out + length, 0, kUniformBlockBytes - length);
    }

    void setScissorRect(ScissorRect rect) override {
        BufferState& s = *state_;
        if (!s.recording(id_)) return;
        // Kept inside the attachment.
        const std::uint32_t w = s.target->width(), h = s.target->height();
        VkRect2D r;
        r.offset.x = static_cast<std::int32_t>(std::min(rect.x, w));
        r.offset.y = static_cast<std::int32_t>(std::min(rect.y, h));
        r.extent.width = std::min(rect.width, w - static_cast<std::uint32_t>(r.offset.x));
        r.extent.height = std::min(rect.height, h - static_cast<std::uint32_t>(r.offset.y));
        vkCmdSetScissor(s.cmd(), 0, 1, &r);
    }

    void drawPrimitives(PrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) override {
        BufferState& s = *state_;
        if (!s.recording(id_)) return;
        if (!s.pipelineBound) return s.fail("a draw without a pipeline");
        if (type != PrimitiveType::triangle) return s.fail("an unsupported primitive type");
        if (!s.current) {
            if (!takeBlock()) return;
            std::memset(s.current->mapped, 0, kUniformBlockBytes);
        }
        if (s.bound != s.current) {
            vkCmdBindDescriptorSets(s.cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, s.core->pipelineLayout, 0, 1,
                                    &s.current->set, 0, nullptr);
            s.bound = s.current;
        }
        s.currentUsed = true;
        vkCmdDraw(s.cmd(), vertexCount, 1, vertexStart, 0);
    }

    void endEncoding() override {
        BufferState& s = *state_;
        if (!s.recording(id_)) return;
        s.endPass();
    }

  private:
    // Makes `current` a block no recorded draw reads yet.
    bool takeBlock() {
        BufferState& s = *state_;
        if (s.current && !s.currentUsed) return true;
        auto block = s.core->acquireBlock();
        if (!block) {
            s.fail("no memory for fragment bytes", ErrorCode::outOfMemory);
            return false;
        }
        s.current = block.get();
        s.currentUsed = false;
        s.blocks.push_back(std::move(block));
        return true;
    }

    std::shared_ptr<BufferState> state_;
    std::uint64_t id_;
};

class VulkanCommandBuffer final : public CommandBuffer {
  public:
    explicit VulkanCommandBuffer(std::shared_ptr<BufferState> state) : state_(std::move(state)) {}

    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) override {
        BufferState& s = *state_;
        if (s.committed || s.encoderOpen || s.invalid) return nullptr;
        auto* t = dynamic_cast<VulkanTexture*>(pass.colorTexture.get());
        if (!t || t->core() != s.core.get()) return nullptr;
        s.keep.push_back(pass.colorTexture);

        const bool load = pass.loadAction == LoadAction::load && t->rendered;
        const VkAccessFlags access =
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | (load ? VK_ACCESS_COLOR_ATTACHMENT_READ_BIT : 0);
        imageBarrier(s.cmd(), t->image,
                     load ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, access);

        VkRenderingAttachmentInfo color{};
        color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        color.imageView = t->view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = pass.loadAction == LoadAction::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                       : load                               ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                            : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        color.storeOp = pass.storeAction == StoreAction::store ? VK_ATTACHMENT_STORE_OP_STORE
                                                               : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        color.clearValue.color.float32[0] = static_cast<float>(pass.clearColor.red);
        color.clearValue.color.float32[1] = static_cast<float>(pass.clearColor.green);
        color.clearValue.color.float32[2] = static_cast<float>(pass.clearColor.blue);
        color.clearValue.color.float32[3] = static_cast<float>(pass.clearColor.alpha);
        VkRenderingInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        info.renderArea = {{0, 0}, {t->width(), t->height()}};
        info.layerCount = 1;
        info.colorAttachmentCount = 1;
        info.pColorAttachments = &color;
        vkCmdBeginRendering(s.cmd(), &info);
        VkViewport viewport{0, 0, float(t->width()), float(t->height()), 0, 1};
        vkCmdSetViewport(s.cmd(), 0, 1, &viewport);
        VkRect2D scissor{{0, 0}, {t->width(), t->height()}};
        vkCmdSetScissor(s.cmd(), 0, 1, &scissor);

        s.encoderOpen = true;
        s.target = t;
        s.pipelineBound = false;
        return std::make_shared<VulkanEncoder>(state_, ++s.encoderId);
    }

    void presentDrawable(const std::shared_ptr<Drawable>& drawable) override {
        BufferState& s = *state_;
        if (s.committed || !drawable) return;
        auto* d = dynamic_cast<const VulkanDrawable*>(drawable.get());
        if (!d || d->vulkanTexture()->core() != s.core.get()) return s.fail("a drawable of another device");
        s.presents.push_back(drawable);
    }

    void commit() override { state_->commit(); }

    CommandBufferStatus status() const override {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }
    std::optional<Error> error() const override {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    void waitUntilCompleted() override {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] {
            const auto st = state_->status;
            return st == CommandBufferStatus::notEnqueued || st == CommandBufferStatus::completed ||
                   st == CommandBufferStatus::error;
        });
    }

  private:
    std::shared_ptr<BufferState> state_;
};

class VulkanQueue final : public CommandQueue {
  public:
    explicit VulkanQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override {
        if (core_->lost) return nullptr;
        auto slot = core_->acquireSlot();
        if (!slot) return nullptr;
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (vkBeginCommandBuffer(slot->commands, &begin) != VK_SUCCESS) {
            core_->release(std::move(slot), {});
            return nullptr;
        }
        auto state = std::make_shared<BufferState>();
        state->core = core_;
        state->slot = std::move(slot);
        return std::make_shared<VulkanCommandBuffer>(std::move(state));
    }

  private:
    std::shared_ptr<Core> core_;
};

void runCompletions(std::shared_ptr<CompletionQueue> queue) {
    setCurrentThreadName("plat.gpu.done");
    for (;;) {
        std::shared_ptr<BufferState> buffer;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stop || !queue->items.empty(); });
            if (queue->items.empty()) return;
            buffer = std::move(queue->items.front());
            queue->items.pop_front();
        }
        buffer->complete();
        // Frees what the buffer held (possibly the whole device).
        buffer.reset();
        {
            std::lock_guard lock(queue->mutex);
            --queue->pending;
        }
        queue->idle.notify_all();
    }
}

// --- The device --------------------------------------------------------------------

class VulkanDevice final : public Device {
  public:
    explicit VulkanDevice(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::string name() const override { return core_->name; }
    std::uint32_t maxTextureSide() const override { return core_->maxSide; }
    std::shared_ptr<CommandQueue> newCommandQueue() override { return std::make_shared<VulkanQueue>(core_); }

    Result<std::shared_ptr<Library>> newLibrary(const std::filesystem::path& path) override {
        auto entries = readLibraryContainer(path);
        if (!entries) return entries.error();
        std::vector<VulkanLibrary::Entry> made;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const LibraryEntry& e = (*entries)[i];
            const bool vertex = e.stage == LibraryEntry::Stage::vertex;
            if (!hasEntryPoint(e.spirv, vertex ? kExecutionModelVertex : kExecutionModelFragment, e.name))
                return gpuError(ErrorCode::libraryInvalid,
                                "entry " + std::to_string(i) + ": no " + (vertex ? "vertex" : "fragment") +
                                    " entry point \"" + e.name + "\" in its SPIR-V");
            VkShaderModuleCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            info.codeSize = e.spirv.size();
            info.pCode = reinterpret_cast<const std::uint32_t*>(e.spirv.data());
            auto module = std::make_shared<ShaderModule>();
            module->core = core_;
            if (VkResult r = vkCreateShaderModule(core_->device, &info, nullptr, &module->module);
                r != VK_SUCCESS)
                return vulkanError(memoryOr(ErrorCode::libraryInvalid, r), "vkCreateShaderModule", r);
            made.push_back({e.name, e.stage, std::move(module)});
        }
        return std::shared_ptr<Library>(std::make_shared<VulkanLibrary>(std::move(made)));
    }

    Result<std::shared_ptr<RenderPipelineState>>
    newRenderPipelineState(const RenderPipelineDescriptor& descriptor) override {
        auto* vertex = dynamic_cast<const VulkanFunction*>(descriptor.vertexFunction.get());
        auto* fragment = dynamic_cast<const VulkanFunction*>(descriptor.fragmentFunction.get());
        if (!vertex || !fragment || vertex->module().core.get() != core_.get() ||
            fragment->module().core.get() != core_.get())
            return gpuError(ErrorCode::pipelineFailed, "a pipeline needs a vertex and a fragment function "
                                                       "of this device");
        if (vertex->stage() != LibraryEntry::Stage::vertex)
            return gpuError(ErrorCode::pipelineFailed, "\"" + vertex->name() + "\" is not a vertex function");
        if (fragment->stage() != LibraryEntry::Stage::fragment)
            return gpuError(ErrorCode::pipelineFailed,
                            "\"" + fragment->name() + "\" is not a fragment function");
        if (descriptor.colorPixelFormat != PixelFormat::bgra8Unorm)
            return gpuError(ErrorCode::pipelineFailed, "unsupported colour format");

        VkPipelineShaderStageCreateInfo stages[2]{};
        for (int i = 0; i < 2; ++i) {
            const VulkanFunction* f = i == 0 ? vertex : fragment;
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[i].module = f->module().module;
            stages[i].pName = f->name().c_str();
        }
        VkPipelineVertexInputStateCreateInfo vertexInput{};
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        raster.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blendAttachment{};
        blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &blendAttachment;
        const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamicStates;
        const VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
        VkPipelineRenderingCreateInfo rendering{};
        rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &format;

        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = core_->pipelineLayout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        if (VkResult r =
                vkCreateGraphicsPipelines(core_->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
            r != VK_SUCCESS)
            return vulkanError(memoryOr(ErrorCode::pipelineFailed, r), "vkCreateGraphicsPipelines", r);
        return std::shared_ptr<RenderPipelineState>(std::make_shared<VulkanPipeline>(core_, pipeline));
    }

    std::shared_ptr<Drawable> makeDrawable(std::uint32_t width, std::uint32_t height,
                                           MetalFrameTarget target) override {
        if (width == 0 || height == 0 || width > core_->maxSide || height > core_->maxSide) return nullptr;
        VkDevice d = core_->device;
        auto texture = std::make_shared<VulkanTexture>(core_, width, height);
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_B8G8R8A8_UNORM;
        image.extent = {width, height, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (VkResult r = vkCreateImage(d, &image, nullptr, &texture->image); r != VK_SUCCESS) {
            gpuLog().error("Cannot make a drawable: vkCreateImage: %{public}s", resultName(r));
            return nullptr;
        }
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(d, texture->image, &req);
        const int type = core_->memoryType(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
        if (type < 0 || vkAllocateMemory(d, &alloc, nullptr, &texture->memory) != VK_SUCCESS ||
            vkBindImageMemory(d, texture->image, texture->memory, 0) != VK_SUCCESS) {
            gpuLog().error("Cannot make a drawable of %{public}u x %{public}u: no image memory", width,
                           height);
            return nullptr;
        }
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = texture->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_B8G8R8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(d, &view, nullptr, &texture->view) != VK_SUCCESS) return nullptr;

        auto drawable = std::make_shared<VulkanDrawable>(core_, texture, std::move(target));
        const VkDeviceSize bytes = VkDeviceSize(width) * height * 4;
        if (!core_->makeHostBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   VK_MEMORY_PROPERTY_HOST_CACHED_BIT, drawable->buffer, drawable->memory,
                                   drawable->mapped, drawable->coherent)) {
            gpuLog().error("Cannot make a drawable of %{public}u x %{public}u: no readback memory", width,
                           height);
            return nullptr;
        }
        return drawable;
    }

    const std::shared_ptr<Core>& core() const { return core_; }

  private:
    std::shared_ptr<Core> core_;
};

// --- Making a device -------------------------------------------------------------

int deviceRank(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 3;
    default:
        return 4;
    }
}

Error unavailable(std::string why) {
    return gpuError(ErrorCode::deviceLost, "No usable GPU device: " + std::move(why));
}

bool hasInstanceExtension(const char* name) {
    std::uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> all(count);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, all.data()) != VK_SUCCESS) return false;
    for (const auto& e : all)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// The queue family with graphics of a usable device; -1 when it is not usable.
int usableQueueFamily(VkPhysicalDevice p) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(p, &props);
    if (props.apiVersion < VK_API_VERSION_1_3) return -1;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &v13;
    vkGetPhysicalDeviceFeatures2(p, &features);
    if (!v13.dynamicRendering) return -1;
    VkFormatProperties format;
    vkGetPhysicalDeviceFormatProperties(p, VK_FORMAT_B8G8R8A8_UNORM, &format);
    const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                        VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if ((format.optimalTilingFeatures & needed) != needed) return -1;
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(p, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(p, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i)
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && families[i].queueCount > 0)
            return static_cast<int>(i);
    return -1;
}

Result<std::shared_ptr<Core>> makeCore(const VulkanDeviceOptions& options) {
    std::uint32_t loaderVersion = 0;
    if (vkEnumerateInstanceVersion(&loaderVersion) != VK_SUCCESS || loaderVersion < VK_API_VERSION_1_3)
        return unavailable("the Vulkan loader is older than 1.3");

    auto core = std::make_shared<Core>();
    core->options = options;
    const bool debug = hasInstanceExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Cantovela";
    app.pEngineName = "plat.gpu";
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo();
    VkInstanceCreateInfo instance{};
    instance.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance.pApplicationInfo = &app;
    if (debug) {
        instance.pNext = &messenger;
        instance.enabledExtensionCount = 1;
        instance.ppEnabledExtensionNames = extensions;
    }
    if (VkResult r = vkCreateInstance(&instance, nullptr, &core->instance); r != VK_SUCCESS) {
        core->instance = VK_NULL_HANDLE;
        return unavailable("vkCreateInstance failed: " + resultName(r));
    }
    if (debug) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(core->instance, "vkCreateDebugUtilsMessengerEXT"));
        core->destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(core->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (create && core->destroyMessenger &&
            create(core->instance, &messenger, nullptr, &core->messenger) != VK_SUCCESS)
            core->messenger = VK_NULL_HANDLE;
    }

    std::uint32_t count = 0;
    if (VkResult r = vkEnumeratePhysicalDevices(core->instance, &count, nullptr); r != VK_SUCCESS)
        return unavailable("vkEnumeratePhysicalDevices failed: " + resultName(r));
    std::vector<VkPhysicalDevice> devices(count);
    if (count && vkEnumeratePhysicalDevices(core->instance, &count, devices.data()) < 0)
        return unavailable("vkEnumeratePhysicalDevices failed");
    devices.resize(count);
    int bestRank = 99, bestFamily = -1;
    for (VkPhysicalDevice p : devices) {
        const int family = usableQueueFamily(p);
        if (family < 0) continue;
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        const int rank = deviceRank(props.deviceType);
        if (rank < bestRank) {
            bestRank = rank;
            bestFamily = family;
            core->physical = p;
        }
    }
    if (!core->physical)
        return unavailable(count ? "no Vulkan 1.3 device with dynamic rendering" : "no Vulkan device");
    core->queueFamily = static_cast<std::uint32_t>(bestFamily);

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(core->physical, &props);
    core->name = props.deviceName;
    core->maxSide = std::min({props.limits.maxImageDimension2D, props.limits.maxFramebufferWidth,
                              props.limits.maxFramebufferHeight, props.limits.maxViewportDimensions[0],
                              props.limits.maxViewportDimensions[1]});
    vkGetPhysicalDeviceMemoryProperties(core->physical, &core->memory);

    const float priority = 1;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = core->queueFamily;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.dynamicRendering = VK_TRUE;
    VkDeviceCreateInfo device{};
    device.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device.pNext = &v13;
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    if (VkResult r = vkCreateDevice(core->physical, &device, nullptr, &core->device); r != VK_SUCCESS) {
        core->device = VK_NULL_HANDLE;
        return unavailable("vkCreateDevice failed: " + resultName(r));
    }
    vkGetDeviceQueue(core->device, core->queueFamily, 0, &core->queue);

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    if (VkResult r = vkCreateDescriptorSetLayout(core->device, &setInfo, nullptr, &core->setLayout);
        r != VK_SUCCESS) {
        core->setLayout = VK_NULL_HANDLE;
        return unavailable("vkCreateDescriptorSetLayout failed: " + resultName(r));
    }
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &core->setLayout;
    if (VkResult r = vkCreatePipelineLayout(core->device, &layoutInfo, nullptr, &core->pipelineLayout);
        r != VK_SUCCESS) {
        core->pipelineLayout = VK_NULL_HANDLE;
        return unavailable("vkCreatePipelineLayout failed: " + resultName(r));
    }
    try {
        core->completionThread = std::thread(runCompletions, core->completion);
    } catch (const std::system_error& e) {
        return unavailable(std::string("no completion thread: ") + e.what());
    }
    core->counted = true;
    ++gLiveDevices;
    return core;
}

} // namespace

Result<std::shared_ptr<Device>> makeVulkanDevice(const VulkanDeviceOptions& options) {
    if (auto loaded = lazy::load(lazy::Library::gpu); !loaded) return loaded.error();
    auto core = makeCore(options);
    if (!core) return core.error();
    return std::shared_ptr<Device>(std::make_shared<VulkanDevice>(std::move(*core)));
}

std::shared_ptr<Device> defaultDevice() {
    // Made once and never destroyed: its completion thread and driver live
    // until the process ends. A creation that failed is tried again on a
    // call a second or more later (a library or descriptors may come back).
    constexpr double kRetryInterval = 1.0;
    static auto* const mutex = new std::mutex();
    static auto* const device = new std::shared_ptr<Device>();
    static std::optional<double> failedAt;
    std::lock_guard lock(*mutex);
    if (*device) return *device;
    const double now = systemClock().uptime();
    if (failedAt && now - *failedAt < kRetryInterval) return nullptr;
    auto made = makeVulkanDevice();
    if (!made) {
        gpuLog().error("%{public}s", made.error().description);
        failedAt = now;
        return nullptr;
    }
    gpuLog().info("GPU device: %{public}s", (*made)->name());
    *device = std::move(*made);
    return *device;
}

bool waitUntilIdle(Device& device) {
    auto* vulkan = dynamic_cast<VulkanDevice*>(&device);
    if (!vulkan) return false;
    auto& queue = *vulkan->core()->completion;
    std::unique_lock lock(queue.mutex);
    queue.idle.wait(lock, [&] { return queue.pending == 0; });
    return true;
}

std::size_t liveVulkanDevices() {
    return gLiveDevices.load();
}

std::uint64_t validationMessageCount() {
    return gValidationMessages.load(std::memory_order_relaxed);
}

void setValidationMessageHandler(std::function<void(std::string_view)> handler) {
    std::lock_guard lock(gHandlerMutex);
    gHandler = std::move(handler);
}

} // namespace plat::gpu
