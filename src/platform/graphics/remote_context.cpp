#include "platform/graphics/remote_context.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/core/log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer_content.hpp"
#include "platform/graphics/transaction.hpp"

// The shared header is a sequence lock read by another process: its fences
// are outside what the thread sanitizer models.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

namespace plat {

static_assert(std::endian::native == std::endian::little, "context headers are little-endian");

namespace {

constexpr std::uint32_t kMagic = 0x58544352; // "RCTX"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kKnownFlags =
    RemoteContext::kFlagNoLayer | RemoteContext::kFlagSuperseded | RemoteContext::kFlagTooLarge;
constexpr std::size_t kMaxBytesPerRow = RemoteContext::kMaxSide * 4;

enum Field : std::size_t {
    fMagic = 0,
    fVersion = 4,
    fWidth = 8,
    fHeight = 12,
    fBytesPerRow = 16,
    fFlags = 20,
    fDisplayId = 24,
    fFront = 28,
    fSequence = 32,
};

const Logger& logger() {
    static const Logger log("plat.graphics", "remote-context");
    return log;
}

Error corrupt(std::string what) {
    return Error(std::string(kCocoaErrorDomain), 4864, "Remote context file refused: " + std::move(what));
}

std::uint32_t readWord(const std::uint8_t* bytes, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
}

// The words another process reads while this one writes them. The mapping
// is page aligned, so every word is naturally aligned.
template <class T> T loadShared(const std::uint8_t* base, std::size_t offset, int order = __ATOMIC_ACQUIRE) {
    return __atomic_load_n(reinterpret_cast<const T*>(base + offset), order);
}
template <class T> void storeShared(std::uint8_t* base, std::size_t offset, T value) {
    __atomic_store_n(reinterpret_cast<T*>(base + offset), value, __ATOMIC_RELEASE);
}

// The pixel size a layer's bounds get at `scale`.
struct PixelSize {
    std::uint32_t width = 0, height = 0;
    bool tooLarge = false;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

PixelSize pixelSize(const Rect& bounds, double scale) {
    auto side = [&](double points, bool& tooLarge) -> std::uint32_t {
        const double pixels = std::round(points * scale);
        if (!std::isfinite(pixels) || pixels < 1) return 0;
        if (pixels > double(RemoteContext::kMaxSide)) {
            tooLarge = true;
            return 0;
        }
        return static_cast<std::uint32_t>(pixels);
    };
    PixelSize s;
    if (bounds.isNull()) return s;
    s.width = side(bounds.width(), s.tooLarge);
    s.height = side(bounds.height(), s.tooLarge);
    if (s.tooLarge || s.width == 0 || s.height == 0) s.width = s.height = 0;
    return s;
}

// One memfd of a context, mapped read-write here.
struct ContextFile {
    UniqueFd fd;
    UniqueFd readOnly; // duplicated for each lookup
    std::uint8_t* map = nullptr;
    std::size_t size = 0;
    std::uint32_t width = 0, height = 0, bytesPerRow = 0;
    PixelSize made; // what the file was made for
    // Pixels not drawn yet: the sequence stays odd until the first draw ends,
    // so a reader never takes the zeroed buffers for a frame.
    bool undrawn = false;

    ContextFile() = default;
    ContextFile(const ContextFile&) = delete;
    ContextFile& operator=(const ContextFile&) = delete;
    ~ContextFile() {
        if (map) ::munmap(map, size);
    }

    static Result<std::shared_ptr<ContextFile>> make(PixelSize pixels, std::uint32_t flags,
                                                     std::uint32_t displayId, std::uint64_t sequence) {
        auto f = std::make_shared<ContextFile>();
        f->made = pixels;
        f->width = pixels.width;
        f->height = pixels.height;
        f->bytesPerRow = pixels.width * 4;
        f->size = kRemoteContextHeaderSize + 2 * std::size_t(f->bytesPerRow) * f->height;
        f->fd.reset(::memfd_create("CAContext", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!f->fd) return Error::posix(errno, "Cannot make a remote context file");
        if (::ftruncate(f->fd.get(), static_cast<off_t>(f->size)) != 0)
            return Error::posix(errno, "Cannot size a remote context file");
        if (::fcntl(f->fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
            return Error::posix(errno, "Cannot seal a remote context file");
        void* map = ::mmap(nullptr, f->size, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd.get(), 0);
        if (map == MAP_FAILED) return Error::posix(errno, "Cannot map a remote context file");
        f->map = static_cast<std::uint8_t*>(map);
        // A descriptor of its own, opened read-only, is what lookups get.
        const std::string self = "/proc/self/fd/" + std::to_string(f->fd.get());
        f->readOnly.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f->readOnly) return Error::posix(errno, "Cannot open a remote context file read-only");

        storeShared<std::uint32_t>(f->map, fMagic, kMagic);
        storeShared<std::uint32_t>(f->map, fVersion, kVersion);
        storeShared<std::uint32_t>(f->map, fWidth, f->width);
        storeShared<std::uint32_t>(f->map, fHeight, f->height);
        storeShared<std::uint32_t>(f->map, fBytesPerRow, f->bytesPerRow);
        storeShared<std::uint32_t>(f->map, fFlags, flags);
        storeShared<std::uint32_t>(f->map, fDisplayId, displayId);
        storeShared<std::uint32_t>(f->map, fFront, 0);
        f->undrawn = pixels.width != 0 && pixels.height != 0 && (flags & RemoteContext::kFlagTooLarge) == 0;
        storeShared<std::uint64_t>(f->map, fSequence, f->undrawn ? sequence | 1 : sequence);
        return f;
    }

    std::uint8_t* buffer(std::uint32_t index) const {
        return map + kRemoteContextHeaderSize + std::size_t(index) * bytesPerRow * height;
    }
    std::uint32_t flags() const { return loadShared<std::uint32_t>(map, fFlags); }
    std::uint64_t sequence() const { return loadShared<std::uint64_t>(map, fSequence); }
    std::uint32_t front() const { return loadShared<std::uint32_t>(map, fFront); }
    // Adds flags and bumps the sequence by two (an odd sequence stays odd
    // until the draw under way ends).
    // A file marked before its first draw is never drawn: it turns even so
    // readers see its flags.
    void mark(std::uint32_t add) {
        storeShared<std::uint32_t>(map, fFlags, flags() | add);
        storeShared<std::uint64_t>(map, fSequence, undrawn ? (sequence() | 1) + 1 : sequence() + 2);
        undrawn = false;
    }
};

// Whether the tree shows the Metal layer whose frame box is `box`: the
// layer and every layer above it are not hidden.
bool showsFrameBox(const LayerNode& node, const detail::MetalFrameBox* box) {
    if (node.props.hidden) return false;
    if (const auto* metal = dynamic_cast<const detail::MetalContent*>(node.content.get()))
        if (metal->box() == box) return true;
    for (const auto& sublayer : node.sublayers)
        if (sublayer && showsFrameBox(*sublayer, box)) return true;
    return false;
}

// What each live context does when a Metal layer shows a new frame, by
// context id. Never destroyed: frames may still be shown while the process
// exits.
struct FrameWatchers {
    std::mutex mutex;
    std::map<std::uint32_t, std::function<void(const detail::MetalFrameBox*)>> watchers;
};
FrameWatchers& frameWatchers() {
    static auto* watchers = new FrameWatchers;
    return *watchers;
}

} // namespace

void detail::noteFrameShown(const MetalFrameBox& box) {
    std::vector<std::function<void(const MetalFrameBox*)>> calls;
    {
        auto& w = frameWatchers();
        std::lock_guard lock(w.mutex);
        for (const auto& [id, call] : w.watchers)
            calls.push_back(call);
    }
    for (const auto& call : calls)
        call(&box);
}

// ---------------------------------------------------------------------------
// The context

struct RemoteContext::Impl : std::enable_shared_from_this<Impl> {
    std::uint32_t id = 0;
    Options options;
    std::shared_ptr<dispatch::Queue> queue;

    // Guards the fields below and every write to a file's header.
    std::mutex mutex;
    std::weak_ptr<Layer> layer;
    std::uint64_t layerEpoch = 0; // grows with every setLayer
    std::uint64_t observer = 0;
    std::shared_ptr<ContextFile> file;
    bool drawPending = false;
    bool loggedTooLarge = false;
    bool loggedFailure = false;

    // The queue's own.
    Compositor compositor;

    // Live contexts by id, for lookups. Never destroyed: contexts may end
    // while the process exits.
    struct Registry {
        std::mutex mutex;
        std::map<std::uint32_t, std::weak_ptr<Impl>> contexts;
    };
    static Registry& registry() {
        static auto* r = new Registry;
        return *r;
    }

    std::uint32_t displayId() const { return options.displayId.value_or(0); }

    // With `mutex` held: a new current file for `pixels`; the old one is
    // superseded. False (logged) when no file could be made.
    bool replaceFile(PixelSize pixels) {
        std::uint64_t sequence = 0;
        if (file) sequence = (file->sequence() + 1) / 2 * 2 + 2;
        auto made = ContextFile::make(pixels, pixels.tooLarge ? kFlagTooLarge : 0, displayId(), sequence);
        if (!made) {
            if (!loggedFailure)
                logger().error("Remote context %u: %{public}s", id, made.error().debugDescription());
            loggedFailure = true;
            return false;
        }
        if (file) file->mark(kFlagSuperseded);
        file = std::move(made).value();
        if (pixels.tooLarge && !loggedTooLarge) {
            loggedTooLarge = true;
            logger().error("Remote context %u: layer larger than %u pixels a side; nothing is drawn", id,
                           static_cast<unsigned>(kMaxSide));
        }
        return true;
    }

    // With `mutex` held: whether the current file can show a layer of
    // `pixels` (flags are never taken back, so a flagged file cannot).
    bool fileFits(PixelSize pixels) const {
        if (!file || file->made != pixels) return false;
        return (file->flags() & (kFlagNoLayer | kFlagSuperseded)) == 0;
    }

    void setLayer(const LayerRef& l) {
        std::uint64_t token = 0;
        PixelSize pixels;
        if (l) {
            token = Transaction::addPublicationObserver(l, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->schedule();
            });
            // The published size when there is one, else the model's.
            const LayerNodeRef node = l->committedTree();
            pixels = pixelSize(node ? node->props.bounds : l->bounds(), options.contentsScale);
        }
        std::uint64_t old = 0;
        {
            std::lock_guard lock(mutex);
            old = observer;
            observer = token;
            layer = l;
            ++layerEpoch;
            if (!l) {
                if (file && !(file->flags() & kFlagNoLayer)) file->mark(kFlagNoLayer);
            } else if (!fileFits(pixels)) {
                replaceFile(pixels);
            }
        }
        if (old) Transaction::removePublicationObserver(old);
        if (l) schedule();
    }

    // A Metal layer shown in the published tree has a new frame: drawn as a
    // publication is.
    void frameShown(const detail::MetalFrameBox* box) {
        LayerRef shown;
        {
            std::lock_guard lock(mutex);
            shown = layer.lock();
        }
        if (!shown) return;
        const LayerNodeRef tree = shown->committedTree();
        if (tree && showsFrameBox(*tree, box)) schedule();
    }

    void schedule() {
        {
            std::lock_guard lock(mutex);
            if (drawPending) return;
            drawPending = true;
        }
        queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->draw();
        });
    }

    // On the queue: the newest snapshot into the back buffer, then the flip.
    void draw() {
        std::weak_ptr<Layer> shown;
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex);
            drawPending = false;
            epoch = layerEpoch;
            shown = layer;
        }
        LayerNodeRef tree;
        if (LayerRef l = shown.lock()) tree = l->committedTree();
        if (!tree) return;
        const PixelSize pixels = pixelSize(tree->props.bounds, options.contentsScale);

        std::shared_ptr<ContextFile> target;
        std::uint32_t back = 0;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (epoch != layerEpoch) return; // another layer since; its own draw follows
            if (!fileFits(pixels) && !replaceFile(pixels)) return;
            if (pixels.tooLarge || pixels.width == 0) return;
            target = file;
            back = 1 - target->front();
            first = target->undrawn;
            if (!first) storeShared<std::uint64_t>(target->map, fSequence, target->sequence() + 1);
            // Nothing drawn below may become visible before the odd sequence.
            std::atomic_thread_fence(std::memory_order_release);
        }
        Result<void> drawn = compositor.render(
            tree, options.contentsScale,
            PixelBuffer{target->buffer(back), target->width, target->height, target->bytesPerRow});
        {
            std::lock_guard lock(mutex);
            if (drawn && target == file && epoch == layerEpoch)
                storeShared<std::uint32_t>(target->map, fFront, back);
            // A first draw whose file was marked meanwhile is even already.
            if (!first || target->sequence() % 2 == 1)
                storeShared<std::uint64_t>(target->map, fSequence, target->sequence() + 1);
            target->undrawn = false;
            if (!drawn && !loggedFailure) {
                loggedFailure = true;
                logger().error("Remote context %u: %{public}s", id, drawn.error().debugDescription());
            }
        }
    }
};

std::shared_ptr<RemoteContext> RemoteContext::create(const Options& options) {
    if (!std::isfinite(options.contentsScale) || options.contentsScale <= 0) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    // Until a layer is set the context shows none.
    auto file = ContextFile::make({}, kFlagNoLayer, impl->displayId(), 0);
    if (!file) {
        logger().error("Cannot make a remote context: %{public}s", file.error().debugDescription());
        return nullptr;
    }
    impl->file = std::move(file).value();

    {
        auto& r = Impl::registry();
        std::random_device device;
        std::lock_guard lock(r.mutex);
        // Random ids, so they are not guessable from one another.
        std::uint32_t id = 0;
        do {
            id = static_cast<std::uint32_t>(device());
        } while (id == 0 || r.contexts.contains(id));
        impl->id = id;
        r.contexts.emplace(id, impl);
    }
    impl->queue = dispatch::Queue::create("plat.remote-context." + std::to_string(impl->id));
    {
        auto& w = frameWatchers();
        std::lock_guard lock(w.mutex);
        w.watchers.emplace(impl->id, [weak = std::weak_ptr<Impl>(impl)](const detail::MetalFrameBox* box) {
            if (auto self = weak.lock()) self->frameShown(box);
        });
    }
    std::shared_ptr<RemoteContext> context(new RemoteContext());
    context->impl_ = std::move(impl);
    return context;
}

RemoteContext::~RemoteContext() {
    {
        auto& r = Impl::registry();
        std::lock_guard lock(r.mutex);
        r.contexts.erase(impl_->id);
    }
    {
        auto& w = frameWatchers();
        std::lock_guard lock(w.mutex);
        w.watchers.erase(impl_->id);
    }
    std::uint64_t observer = 0;
    {
        std::lock_guard lock(impl_->mutex);
        observer = impl_->observer;
        impl_->observer = 0;
        impl_->layer.reset();
        ++impl_->layerEpoch; // a draw under way does not flip
        auto& file = impl_->file;
        if (file && !(file->flags() & kFlagNoLayer)) file->mark(kFlagNoLayer);
    }
    if (observer) Transaction::removePublicationObserver(observer);
    // A draw still queued finds the context gone; one under way ends with
    // its own reference.
}

std::uint32_t RemoteContext::contextId() const {
    return impl_->id;
}

const RemoteContext::Options& RemoteContext::options() const {
    return impl_->options;
}

void RemoteContext::setLayer(LayerRef layer) {
    if (layer == layer_) return;
    impl_->setLayer(layer);
    layer_ = std::move(layer);
}

LayerRef RemoteContext::layer() const {
    return layer_;
}

Result<UniqueFd> RemoteContext::surfaceFile(std::uint32_t contextId) {
    std::shared_ptr<Impl> impl;
    {
        auto& r = Impl::registry();
        std::lock_guard lock(r.mutex);
        auto it = r.contexts.find(contextId);
        if (it != r.contexts.end()) impl = it->second.lock();
    }
    if (!impl) return Error::posix(ESRCH, "No remote context " + std::to_string(contextId));
    std::lock_guard lock(impl->mutex);
    UniqueFd fd(::fcntl(impl->file->readOnly.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return Error::posix(errno, "Cannot hand out a remote context file");
    return fd;
}

void RemoteContext::drain() {
    impl_->queue->sync([] {});
}

// ---------------------------------------------------------------------------
// The reading side

Result<RemoteContextHeader> parseRemoteContextHeader(const std::uint8_t* bytes, std::size_t available,
                                                     std::size_t fileSize) {
    if (!bytes || available < kRemoteContextHeaderSize) return corrupt("shorter than its header");
    if (readWord(bytes, fMagic) != kMagic) return corrupt("bad magic");
    if (readWord(bytes, fVersion) != kVersion) return corrupt("unknown version");
    RemoteContextHeader h;
    h.width = readWord(bytes, fWidth);
    h.height = readWord(bytes, fHeight);
    h.bytesPerRow = readWord(bytes, fBytesPerRow);
    h.flags = readWord(bytes, fFlags);
    h.displayId = readWord(bytes, fDisplayId);
    h.front = readWord(bytes, fFront);
    std::memcpy(&h.sequence, bytes + fSequence, sizeof h.sequence);
    if (h.flags & ~kKnownFlags) return corrupt("unknown flags");
    if (h.front > 1) return corrupt("bad front index");
    if (h.width > RemoteContext::kMaxSide || h.height > RemoteContext::kMaxSide) return corrupt("too large");
    if ((h.width == 0) != (h.height == 0)) return corrupt("bad size");
    if (h.width == 0) {
        if (h.bytesPerRow != 0) return corrupt("bad bytes per row");
    } else if (h.bytesPerRow < std::size_t(h.width) * 4 || h.bytesPerRow > kMaxBytesPerRow ||
               h.bytesPerRow % 4 != 0) {
        return corrupt("bad bytes per row");
    }
    // At most 64 + 2 * 32 KiB * 8192: no overflow.
    const std::size_t needed = kRemoteContextHeaderSize + 2 * std::size_t(h.bytesPerRow) * h.height;
    if (fileSize != needed) return corrupt("size does not match its header");
    return h;
}

Result<RemoteContextView> RemoteContextView::map(UniqueFd fd) {
    if (!fd) return corrupt("no descriptor");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::posix(errno, "Cannot inspect a remote context file");
    if (!S_ISREG(st.st_mode)) return corrupt("not a memory file");
    if (st.st_size < static_cast<off_t>(kRemoteContextHeaderSize)) return corrupt("shorter than its header");
    // Without these seals the writer could shrink the file under the
    // mapping and make every read of it fault.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_GROW | F_SEAL_SHRINK)) != (F_SEAL_GROW | F_SEAL_SHRINK))
        return corrupt("not sealed against resizing");
    std::uint8_t header[kRemoteContextHeaderSize];
    if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return corrupt("header unreadable");
    auto parsed = parseRemoteContextHeader(header, sizeof header, static_cast<std::size_t>(st.st_size));
    if (!parsed) return parsed.error();

    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return Error::posix(errno, "Cannot map a remote context file");
    RemoteContextView view;
    view.fd_ = std::move(fd);
    view.map_ = static_cast<const std::uint8_t*>(map);
    view.size_ = size;
    view.width_ = parsed->width;
    view.height_ = parsed->height;
    view.bytesPerRow_ = parsed->bytesPerRow;
    view.displayId_ = parsed->displayId;
    return view;
}

RemoteContextView::RemoteContextView(RemoteContextView&& other) noexcept
    : fd_(std::move(other.fd_)), map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)), width_(other.width_), height_(other.height_),
      bytesPerRow_(other.bytesPerRow_), displayId_(other.displayId_) {}

RemoteContextView& RemoteContextView::operator=(RemoteContextView&& other) noexcept {
    if (this != &other) {
        if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
        fd_ = std::move(other.fd_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        width_ = other.width_;
        height_ = other.height_;
        bytesPerRow_ = other.bytesPerRow_;
        displayId_ = other.displayId_;
    }
    return *this;
}

RemoteContextView::~RemoteContextView() {
    if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
}

std::uint64_t RemoteContextView::sequence() const {
    return map_ ? loadShared<std::uint64_t>(map_, fSequence) : 0;
}

std::uint32_t RemoteContextView::flags() const {
    return map_ ? loadShared<std::uint32_t>(map_, fFlags) : 0;
}

Result<RemoteContextView::Frame> RemoteContextView::copyFrontBuffer() const {
    Frame frame;
    auto copied = copyFrontBuffer(frame);
    if (!copied) return copied.error();
    return frame;
}

Result<void> RemoteContextView::copyFrontBuffer(Frame& into) const {
    if (!map_) return corrupt("not mapped");
    const std::size_t row = std::size_t(width_) * 4;
    into.pixels.resize(row * height_);
    const auto oddDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxOddWaitMilliseconds);
    for (int tries = 0; tries < kMaxCopyTries;) {
        const std::uint64_t before = loadShared<std::uint64_t>(map_, fSequence);
        if (before & 1) {
            // A buffer is being drawn: wait for the flip.
            if (std::chrono::steady_clock::now() >= oddDeadline)
                return Error::posix(EAGAIN, "Remote context stays busy drawing");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const std::uint32_t flags = loadShared<std::uint32_t>(map_, fFlags);
        const std::uint32_t front = loadShared<std::uint32_t>(map_, fFront);
        if (front > 1) return corrupt("bad front index");
        if (row != 0) {
            const std::uint8_t* src =
                map_ + kRemoteContextHeaderSize + std::size_t(front) * bytesPerRow_ * height_;
            if (bytesPerRow_ == row) {
                std::memcpy(into.pixels.data(), src, row * height_);
            } else {
                for (std::size_t y = 0; y < height_; ++y)
                    std::memcpy(into.pixels.data() + y * row, src + y * bytesPerRow_, row);
            }
        }
        if (afterCopy_) afterCopy_();
        // The copy is read before the sequence is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = loadShared<std::uint64_t>(map_, fSequence, __ATOMIC_RELAXED);
        // One draw started and flipped meanwhile went into the other buffer;
        // the next draw start (three steps) is the first to reach this one.
        if (after - before >= 3) {
            ++tries;
            continue;
        }
        into.width = width_;
        into.height = height_;
        into.flags = flags;
        into.displayId = displayId_;
        into.sequence = before;
        return success();
    }
    return Error::posix(EAGAIN, "Remote context flipped during every copy");
}

} // namespace plat
