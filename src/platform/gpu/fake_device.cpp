/*
 * Implements a GPU device whose behaviour is scripted through setters and whose work is recorded
 * for inspection. FakeDevice owns one Shared block holding the script and the recorded state under
 * a single mutex. Queues, buffers and libraries reach it only through weak pointers, so they see
 * later script changes and act as if the device were lost once it is destroyed. A command buffer
 * collects passes and commands from its encoders, and commit copies that record into Shared. It
 * then either finishes the buffer at once or parks it until completeInFlight. Each object also
 * counts itself in a shared Counters block that liveCounts reads.
 */
#include "platform/gpu/fake_device.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/gpu/library_container.hpp"

namespace plat::gpu {

namespace {

// Atomic because objects can be destroyed on any thread without the device mutex. Held by
// shared_ptr so that objects outliving the device can still decrement their counter.
struct Counters {
    std::atomic<std::size_t> commandQueues{0}, commandBuffers{0}, encoders{0}, libraries{0}, functions{0},
        pipelines{0}, drawables{0};
};

// Counts one live object of a kind for as long as it exists.
class Counted {
  public:
    // The member pointer picks which counter this object stands for. For example,
    // &Counters::drawables adds one to drawables for the drawable's lifetime.
    Counted(std::shared_ptr<Counters> counters, std::atomic<std::size_t> Counters::*field)
        : counters_(std::move(counters)), field_(field) {
        ++((*counters_).*field_);
    }
    // Safe after the device is gone, because counters_ keeps the block alive.
    ~Counted() { --((*counters_).*field_); }
    // A default copy would share the pointer without incrementing, and the two destructors would
    // then decrement twice.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

  private:
    std::shared_ptr<Counters> counters_;
    std::atomic<std::size_t> Counters::*field_;
};

// Only the dimensions vary; the format is always bgra8Unorm, the one format newRenderPipelineState
// accepts.
class FakeTexture final : public Texture {
  public:
    FakeTexture(std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {}
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    PixelFormat pixelFormat() const override { return PixelFormat::bgra8Unorm; }

  private:
    std::uint32_t width_, height_;
};

class FakeDrawable final : public Drawable {
  public:
    FakeDrawable(std::shared_ptr<Counters> c, std::uint32_t w, std::uint32_t h, MetalFrameTarget target)
        : counted_(std::move(c), &Counters::drawables), texture_(std::make_shared<FakeTexture>(w, h)),
          target_(std::move(target)) {}
    std::shared_ptr<Texture> texture() const override { return texture_; }

    // Fills every pixel with the same colour, so a 2x1 texture gives the 8 bytes r,g,b,a,r,g,b,a.
    // Nothing is drawn when the target is not current or when Image::make yields no image.
    void present(std::array<std::uint8_t, 4> rgba) const {
        if (!target_.current()) return;
        const std::size_t w = texture_->width(), h = texture_->height();
        std::vector<std::uint8_t> pixels(w * h * 4);
        for (std::size_t i = 0; i < w * h; ++i)
            std::copy(rgba.begin(), rgba.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i * 4));
        auto image = Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(pixels));
        if (image) target_.show(*image);
    }

  private:
    Counted counted_;
    std::shared_ptr<FakeTexture> texture_;
    MetalFrameTarget target_;
};

// Keeps the path of the library it came from, so a pipeline can report which library its fragment
// function belongs to.
class FakeFunction final : public Function {
  public:
    FakeFunction(std::shared_ptr<Counters> c, std::string name, std::filesystem::path library)
        : counted_(std::move(c), &Counters::functions), name_(std::move(name)), library_(std::move(library)) {
    }
    const std::string& name() const override { return name_; }
    const std::filesystem::path& library() const { return library_; }

  private:
    Counted counted_;
    std::string name_;
    std::filesystem::path library_;
};

// Ids come from Shared::nextPipelineId, which starts at 1. Id 0 is kept to mean "not a pipeline of
// this device" in encoder commands and in FakeDevice::pipelineId.
class FakePipeline final : public RenderPipelineState {
  public:
    FakePipeline(std::shared_ptr<Counters> c, std::uint64_t id, std::string vertex, std::string fragment,
                 std::filesystem::path fragmentLibrary)
        : counted_(std::move(c), &Counters::pipelines), id_(id), vertex_(std::move(vertex)),
          fragment_(std::move(fragment)), fragmentLibrary_(std::move(fragmentLibrary)) {}
    std::uint64_t id() const { return id_; }
    const std::string& vertex() const { return vertex_; }
    const std::string& fragment() const { return fragment_; }
    const std::filesystem::path& fragmentLibrary() const { return fragmentLibrary_; }

  private:
    Counted counted_;
    std::uint64_t id_;
    std::string vertex_, fragment_;
    std::filesystem::path fragmentLibrary_;
};

class FakeCommandBuffer;

} // namespace

// The mutex guards every field here except counters, which are atomic. Script fields change only
// through the FakeDevice setters. State fields change through commits, completions and the make
// calls.
struct FakeDevice::Shared {
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    mutable std::mutex mutex;
    // Script.
    std::string name = "Fake GPU";
    // In this file it is only reported by maxTextureSide; nothing here checks textures against it.
    std::uint32_t maxSide = 16384;
    // completed and error finish a buffer inside commit; any other status parks the buffer in
    // inFlight with that status.
    CommandBufferStatus afterCommit = CommandBufferStatus::completed;
    bool buffersFail = false, encodersFail = false;
    DrawableBehaviour drawables = DrawableBehaviour::make;
    std::optional<Error> libraryError;
    // Names given here for a path are used instead of reading the library container from disk.
    std::map<std::filesystem::path, std::vector<std::string>> libraryFunctions;
    // The transparent comparator lets newFunction look up a string_view without building a string.
    std::set<std::string, std::less<>> missing;
    std::optional<Error> pipelineError;
    std::set<std::string, std::less<>> failingFunctions;
    std::array<std::uint8_t, 4> presentColor{255, 255, 255, 255};
    // State.
    std::deque<std::shared_ptr<FakeCommandBuffer>> inFlight;
    std::vector<FakeCommandBufferRecord> committed;
    // Both ids start at 1, so commandBuffersMade is nextBufferId - 1, and 0 is never a valid
    // pipeline id.
    std::uint64_t nextBufferId = 1, nextPipelineId = 1;
    std::size_t libraryCalls = 0, pipelineCalls = 0;
};

namespace {

// Holds the device only weakly. The missing set is read on each newFunction call, so a later
// setMissingFunctions still applies to libraries made earlier.
class FakeLibrary final : public Library {
  public:
    FakeLibrary(std::weak_ptr<FakeDevice::Shared> shared, std::shared_ptr<Counters> c,
                std::filesystem::path path, std::vector<std::string> names)
        : counted_(c, &Counters::libraries), counters_(std::move(c)), shared_(std::move(shared)),
          path_(std::move(path)), names_(std::move(names)) {}

    // Returns null for a name not in the library or scripted as missing. Once the device is gone,
    // the missing set is no longer consulted.
    std::shared_ptr<Function> newFunction(std::string_view name) override {
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) return nullptr;
        if (auto s = shared_.lock()) {
            std::lock_guard lock(s->mutex);
            if (s->missing.find(name) != s->missing.end()) return nullptr;
        }
        return std::make_shared<FakeFunction>(counters_, std::string(name), path_);
    }

  private:
    Counted counted_;
    std::shared_ptr<Counters> counters_;
    std::weak_ptr<FakeDevice::Shared> shared_;
    std::filesystem::path path_;
    std::vector<std::string> names_;
};

// Lock order is the device mutex before mutex_, as in commit. finish and the encoder-side methods
// take only mutex_. renderCommandEncoder releases the device mutex before beginPass takes mutex_.
class FakeCommandBuffer final : public CommandBuffer, public std::enable_shared_from_this<FakeCommandBuffer> {
  public:
    FakeCommandBuffer(std::weak_ptr<FakeDevice::Shared> shared, std::shared_ptr<Counters> c, std::uint64_t id)
        : counted_(c, &Counters::commandBuffers), counters_(std::move(c)), shared_(std::move(shared)) {
        record_.id = id;
    }

    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) override;

    // The drawable is held until finish, so it is shown only if the buffer completes.
    void presentDrawable(const std::shared_ptr<Drawable>& drawable) override {
        std::lock_guard lock(mutex_);
        if (committed_ || !drawable) return;
        presents_.push_back(drawable);
        ++record_.presents;
    }

    // A second commit does nothing. Committing closes any open encoder, so later commands from it
    // are dropped. The record is copied into Shared::committed as it stands, and an encoding fault
    // turns an immediate finish into an error.
    void commit() override {
        auto shared = shared_.lock();
        CommandBufferStatus after = CommandBufferStatus::completed;
        std::array<std::uint8_t, 4> color{};
        {
            std::lock_guard lock(mutex_);
            if (committed_) return;
            committed_ = true;
            encoderOpen_ = false;
            // With the device gone, the buffer fails as deviceLost and drops its drawables
            // unshown.
            if (!shared) {
                status_ = CommandBufferStatus::error;
                error_ = gpuError(ErrorCode::deviceLost, "the device is gone");
                presents_.clear();
                cv_.notify_all();
                return;
            }
            status_ = CommandBufferStatus::committed;
        }
        {
            std::lock_guard lock(shared->mutex);
            after = shared->afterCommit;
            color = shared->presentColor;
            std::lock_guard own(mutex_);
            shared->committed.push_back(record_);
            // For example, with afterCommit set to scheduled, the status becomes scheduled and
            // waitUntilCompleted blocks until completeInFlight finishes this buffer.
            if (after != CommandBufferStatus::completed && after != CommandBufferStatus::error) {
                status_ = after;
                shared->inFlight.push_back(shared_from_this());
                return;
            }
        }
        // A fault recorded by add overrides even a scripted completed, and finish reports that
        // fault as the error.
        if (invalid_) {
            finish(CommandBufferStatus::error, color, *invalid_);
            return;
        }
        finish(after, color);
    }

    CommandBufferStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<Error> error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // Returns at once for a buffer never committed. A parked buffer still in the queue when the
    // device is destroyed never reaches completed or error, so a waiter on it stays blocked.
    void waitUntilCompleted() override {
        std::unique_lock lock(mutex_);
        if (!committed_) return;
        cv_.wait(lock, [&] {
            return status_ == CommandBufferStatus::completed || status_ == CommandBufferStatus::error;
        });
    }

    // Runs the presents (when completed), returns the drawables, then
    // publishes the status.
    void finish(CommandBufferStatus status, std::array<std::uint8_t, 4> color,
                std::optional<Error> failure = std::nullopt) {
        // Drawables are moved out under the lock so that present, which calls into the frame
        // target, runs without holding mutex_.
        std::vector<std::shared_ptr<Drawable>> presents;
        {
            std::lock_guard lock(mutex_);
            presents.swap(presents_);
        }
        // Only a completed buffer shows its drawables; on error they are released unshown.
        if (status == CommandBufferStatus::completed)
            for (const auto& d : presents)
                if (auto* fake = dynamic_cast<const FakeDrawable*>(d.get())) fake->present(color);
        // Drawables are released before the status is published, so waiters wake only after they
        // have been returned.
        presents.clear();
        std::vector<std::shared_ptr<RenderPipelineState>> used;
        std::lock_guard lock(mutex_);
        // used is declared before the lock, so the pipelines are destroyed after mutex_ is
        // released.
        used.swap(used_);
        status_ = status;
        if (status == CommandBufferStatus::error)
            error_ = failure ? *failure : gpuError(ErrorCode::deviceLost, "scripted command buffer failure");
        cv_.notify_all();
    }

    // Encoder side: every call under the buffer's lock.
    bool beginPass(const RenderPassDescriptor& pass, std::size_t& index) {
        std::lock_guard lock(mutex_);
        if (committed_ || encoderOpen_) return false;
        FakeRenderPass p;
        if (pass.colorTexture) {
            p.width = pass.colorTexture->width();
            p.height = pass.colorTexture->height();
        }
        p.loadAction = pass.loadAction;
        p.storeAction = pass.storeAction;
        p.clearColor = pass.clearColor;
        record_.passes.push_back(std::move(p));
        index = record_.passes.size() - 1;
        encoderOpen_ = true;
        pipelineSet_ = false;
        return true;
    }
    // Commands are accepted only for the last pass while it is open. An encoder from an earlier
    // pass therefore cannot append to a later one.
    void add(std::size_t pass, FakeCommand c, std::shared_ptr<RenderPipelineState> keep = nullptr) {
        std::lock_guard lock(mutex_);
        if (committed_ || !encoderOpen_ || pass + 1 != record_.passes.size()) return;
        // What the real device cannot run fails the buffer at commit, as there.
        auto fail = [&](const char* why) {
            // Only the first fault is kept, so its message is the one commit reports.
            if (!invalid_) invalid_ = gpuError(ErrorCode::encodingInvalid, why);
        };
        // Reset by beginPass, so a pipeline set in one pass does not count for a draw in the next.
        if (c.kind == FakeCommand::Kind::setPipeline) pipelineSet_ = c.pipelineId != 0;
        // Id 0 comes from setRenderPipelineState when the pipeline is null or not a FakePipeline.
        if (c.kind == FakeCommand::Kind::setPipeline && c.pipelineId == 0)
            fail("a pipeline of another device");
        // Only index 0 and blocks up to kMaxFragmentBytes pass. For example, 8 bytes at index 1
        // fail the buffer at commit.
        if (c.kind == FakeCommand::Kind::setFragmentBytes &&
            (c.index != 0 || c.bytes.size() > RenderCommandEncoder::kMaxFragmentBytes))
            fail("fragment bytes the device cannot take");
        if (c.kind == FakeCommand::Kind::draw && !pipelineSet_) fail("a draw without a pipeline");
        record_.passes[pass].commands.push_back(std::move(c));
        // Keeps the pipeline alive until the buffer finishes.
        if (keep) used_.push_back(std::move(keep));
    }
    void endPass(std::size_t pass) {
        std::lock_guard lock(mutex_);
        if (committed_ || !encoderOpen_ || pass + 1 != record_.passes.size()) return;
        record_.passes[pass].ended = true;
        encoderOpen_ = false;
    }

    // Lets an encoder register in the same Counters block as its buffer.
    const std::shared_ptr<Counters>& counters() const { return counters_; }

  private:
    Counted counted_;
    std::shared_ptr<Counters> counters_;
    std::weak_ptr<FakeDevice::Shared> shared_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    CommandBufferStatus status_ = CommandBufferStatus::notEnqueued;
    std::optional<Error> error_;
    // committed_ is set once and never cleared. encoderOpen_ is true between beginPass and endPass
    // or commit.
    bool committed_ = false, encoderOpen_ = false, pipelineSet_ = false;
    // Set by add and applied only when commit finishes the buffer at once.
    std::optional<Error> invalid_;
    FakeCommandBufferRecord record_;
    std::vector<std::shared_ptr<Drawable>> presents_;
    std::vector<std::shared_ptr<RenderPipelineState>> used_;
};

// Holds the buffer strongly, so a live encoder keeps its buffer alive even after the caller drops
// it.
class FakeEncoder final : public RenderCommandEncoder {
  public:
    FakeEncoder(std::shared_ptr<FakeCommandBuffer> buffer, std::size_t pass)
        : counted_(buffer->counters(), &Counters::encoders), buffer_(std::move(buffer)), pass_(pass) {}

    void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline) override {
        FakeCommand c;
        c.kind = FakeCommand::Kind::setPipeline;
        // A null or foreign pipeline leaves the command with id 0 and no function names, which add
        // records as a fault.
        if (auto* p = dynamic_cast<const FakePipeline*>(pipeline.get())) {
            c.pipelineId = p->id();
            c.vertexFunction = p->vertex();
            c.fragmentFunction = p->fragment();
            c.fragmentLibrary = p->fragmentLibrary();
        }
        buffer_->add(pass_, std::move(c), pipeline);
    }
    void setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index) override {
        FakeCommand c;
        c.kind = FakeCommand::Kind::setFragmentBytes;
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        // Recorded whole (so an oversized block shows in the record).
        if (p) c.bytes.assign(p, p + std::min<std::size_t>(length, 1u << 20));
        c.index = index;
        buffer_->add(pass_, std::move(c));
    }
    void setScissorRect(ScissorRect rect) override {
        FakeCommand c;
        c.kind = FakeCommand::Kind::setScissor;
        c.scissor = rect;
        buffer_->add(pass_, std::move(c));
    }
    void drawPrimitives(PrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) override {
        FakeCommand c;
        c.kind = FakeCommand::Kind::draw;
        c.primitive = type;
        c.vertexStart = vertexStart;
        c.vertexCount = vertexCount;
        buffer_->add(pass_, std::move(c));
    }
    // Ignored if this pass is no longer the open, last one.
    void endEncoding() override { buffer_->endPass(pass_); }

  private:
    Counted counted_;
    std::shared_ptr<FakeCommandBuffer> buffer_;
    std::size_t pass_;
};

// encodersFail is read under the device lock, which is released before beginPass takes the buffer
// lock. Once the device is gone, the script is skipped and only the buffer's own state decides.
std::shared_ptr<RenderCommandEncoder>
FakeCommandBuffer::renderCommandEncoder(const RenderPassDescriptor& pass) {
    if (auto s = shared_.lock()) {
        std::lock_guard lock(s->mutex);
        if (s->encodersFail) return nullptr;
    }
    std::size_t index = 0;
    if (!beginPass(pass, index)) return nullptr;
    return std::make_shared<FakeEncoder>(shared_from_this(), index);
}

class FakeQueue final : public CommandQueue {
  public:
    FakeQueue(std::weak_ptr<FakeDevice::Shared> shared, std::shared_ptr<Counters> c)
        : counted_(c, &Counters::commandQueues), counters_(std::move(c)), shared_(std::move(shared)) {}

    // Returns null when the device is gone or buffersFail is set. Refused attempts take no id, so
    // ids stay consecutive from 1.
    std::shared_ptr<CommandBuffer> commandBuffer() override {
        auto s = shared_.lock();
        if (!s) return nullptr;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(s->mutex);
            if (s->buffersFail) return nullptr;
            id = s->nextBufferId++;
        }
        return std::make_shared<FakeCommandBuffer>(shared_, counters_, id);
    }

  private:
    Counted counted_;
    std::shared_ptr<Counters> counters_;
    std::weak_ptr<FakeDevice::Shared> shared_;
};

} // namespace

std::shared_ptr<FakeDevice> FakeDevice::make() {
    return std::shared_ptr<FakeDevice>(new FakeDevice());
}

FakeDevice::FakeDevice() : shared_(std::make_shared<Shared>()) {}

// The local deque is declared before the lock, so the parked buffers are released after the mutex
// is unlocked.
FakeDevice::~FakeDevice() {
    // Buffers still in flight never complete; they are released with the
    // device (their drawables go back to their layers).
    std::deque<std::shared_ptr<FakeCommandBuffer>> inFlight;
    std::lock_guard lock(shared_->mutex);
    inFlight.swap(shared_->inFlight);
}

void FakeDevice::setName(std::string name) {
    std::lock_guard lock(shared_->mutex);
    shared_->name = std::move(name);
}
void FakeDevice::setMaxTextureSide(std::uint32_t side) {
    std::lock_guard lock(shared_->mutex);
    shared_->maxSide = side;
}
void FakeDevice::setStatusAfterCommit(CommandBufferStatus status) {
    std::lock_guard lock(shared_->mutex);
    shared_->afterCommit = status;
}
void FakeDevice::setCommandBuffersFail(bool fail) {
    std::lock_guard lock(shared_->mutex);
    shared_->buffersFail = fail;
}
void FakeDevice::setEncodersFail(bool fail) {
    std::lock_guard lock(shared_->mutex);
    shared_->encodersFail = fail;
}
void FakeDevice::setDrawableBehaviour(DrawableBehaviour b) {
    std::lock_guard lock(shared_->mutex);
    shared_->drawables = b;
}
void FakeDevice::setNewLibraryError(std::optional<Error> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->libraryError = std::move(error);
}
void FakeDevice::setLibraryFunctions(const std::filesystem::path& path, std::vector<std::string> names) {
    std::lock_guard lock(shared_->mutex);
    shared_->libraryFunctions[path] = std::move(names);
}
void FakeDevice::setMissingFunctions(std::vector<std::string> names) {
    std::lock_guard lock(shared_->mutex);
    shared_->missing = std::set<std::string, std::less<>>(names.begin(), names.end());
}
void FakeDevice::setPipelineError(std::optional<Error> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->pipelineError = std::move(error);
}
void FakeDevice::failPipelinesWithFunction(std::string name) {
    std::lock_guard lock(shared_->mutex);
    shared_->failingFunctions.insert(std::move(name));
}
void FakeDevice::setPresentColor(std::array<std::uint8_t, 4> rgba) {
    std::lock_guard lock(shared_->mutex);
    shared_->presentColor = rgba;
}

// Any status other than error is treated as completed. Buffers finish in commit order, and the
// present colour is read at completion, not at commit. For example, with 3 parked buffers and
// count 5, the function finishes 3 and returns 3.
std::size_t FakeDevice::completeInFlight(std::size_t count, CommandBufferStatus status) {
    if (status != CommandBufferStatus::error) status = CommandBufferStatus::completed;
    std::size_t moved = 0;
    while (moved < count) {
        std::shared_ptr<FakeCommandBuffer> buffer;
        std::array<std::uint8_t, 4> color{};
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->inFlight.empty()) break;
            buffer = std::move(shared_->inFlight.front());
            shared_->inFlight.pop_front();
            color = shared_->presentColor;
        }
        buffer->finish(status, color);
        ++moved;
    }
    return moved;
}

// Each counter is loaded on its own, so the counts are not one consistent snapshot while other
// threads create or drop objects.
FakeLiveCounts FakeDevice::liveCounts() const {
    const Counters& c = *shared_->counters;
    return {c.commandQueues.load(), c.commandBuffers.load(), c.encoders.load(), c.libraries.load(),
            c.functions.load(),     c.pipelines.load(),      c.drawables.load()};
}

std::vector<FakeCommandBufferRecord> FakeDevice::committedBuffers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->committed;
}
std::size_t FakeDevice::inFlightCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inFlight.size();
}
// Counts every buffer handed out, since ids are taken consecutively from 1 and only when a buffer
// is made.
std::size_t FakeDevice::commandBuffersMade() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->nextBufferId - 1;
}
std::size_t FakeDevice::newLibraryCalls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->libraryCalls;
}
std::size_t FakeDevice::newPipelineCalls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pipelineCalls;
}

// Returns 0 for any pipeline not made by a FakeDevice.
std::uint64_t FakeDevice::pipelineId(const RenderPipelineState& pipeline) {
    auto* p = dynamic_cast<const FakePipeline*>(&pipeline);
    return p ? p->id() : 0;
}

std::string FakeDevice::name() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->name;
}

std::uint32_t FakeDevice::maxTextureSide() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->maxSide;
}

std::shared_ptr<CommandQueue> FakeDevice::newCommandQueue() {
    return std::make_shared<FakeQueue>(shared_, shared_->counters);
}

// Every call is counted, including failing ones, and a scripted error wins over everything else.
// Scripted names for the path replace reading the container, which happens outside the lock and
// whose errors are returned as they are.
Result<std::shared_ptr<Library>> FakeDevice::newLibrary(const std::filesystem::path& path) {
    std::optional<std::vector<std::string>> names;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->libraryCalls;
        if (shared_->libraryError) return *shared_->libraryError;
        if (auto it = shared_->libraryFunctions.find(path); it != shared_->libraryFunctions.end())
            names = it->second;
    }
    if (!names) {
        auto entries = readLibraryContainer(path);
        if (!entries) return entries.error();
        names.emplace();
        for (const auto& e : *entries)
            names->push_back(e.name);
    }
    return std::shared_ptr<Library>(
        std::make_shared<FakeLibrary>(shared_, shared_->counters, path, std::move(*names)));
}

// Every call is counted. Checks run in this order: the scripted error, both functions present and
// made by this device, the colour format, then the scripted failing names. For example, after
// failPipelinesWithFunction("frag"), a fragment named frag fails with "scripted pipeline failure
// for frag". An id is taken only on success.
Result<std::shared_ptr<RenderPipelineState>>
FakeDevice::newRenderPipelineState(const RenderPipelineDescriptor& descriptor) {
    auto* vertex = dynamic_cast<const FakeFunction*>(descriptor.vertexFunction.get());
    auto* fragment = dynamic_cast<const FakeFunction*>(descriptor.fragmentFunction.get());
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->pipelineCalls;
        if (shared_->pipelineError) return *shared_->pipelineError;
        if (!vertex || !fragment)
            return gpuError(ErrorCode::pipelineFailed, "a pipeline needs a vertex and a fragment function");
        if (descriptor.colorPixelFormat != PixelFormat::bgra8Unorm)
            return gpuError(ErrorCode::pipelineFailed, "unsupported colour format");
        for (const auto* f : {vertex, fragment})
            if (shared_->failingFunctions.count(f->name()))
                return gpuError(ErrorCode::pipelineFailed, "scripted pipeline failure for " + f->name());
        id = shared_->nextPipelineId++;
    }
    return std::shared_ptr<RenderPipelineState>(std::make_shared<FakePipeline>(
        shared_->counters, id, vertex->name(), fragment->name(), fragment->library()));
}

// The behaviour is read under the lock but thrown outside it. Only make reports true.
bool FakeDevice::drawablesAvailable() const {
    DrawableBehaviour b;
    {
        std::lock_guard lock(shared_->mutex);
        b = shared_->drawables;
    }
    if (b == DrawableBehaviour::throwException) throw std::runtime_error("scripted drawable failure");
    return b == DrawableBehaviour::make;
}

// Does not consult the drawable behaviour; that is left to drawablesAvailable.
std::shared_ptr<Drawable> FakeDevice::makeDrawable(std::uint32_t width, std::uint32_t height,
                                                   MetalFrameTarget target) {
    return std::make_shared<FakeDrawable>(shared_->counters, width, height, std::move(target));
}

} // namespace plat::gpu
