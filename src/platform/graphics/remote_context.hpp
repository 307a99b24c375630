#pragma once
// Remote layer contexts (CAContext): a layer tree drawn in this process and
// shown by another. Each context has a random non-zero id, unique among the
// live contexts of the process. A context's pixels live in a memfd (sealed
// against resizing) that another process maps read-only:
//
//   64-byte header, little-endian:
//     0 magic "RCTX"     4 version (1)     8 width     12 height (pixels)
//    16 bytes per row   20 flags (noLayer 1, superseded 2, tooLarge 4)
//    24 display id      28 front buffer index (0 or 1)
//    32 sequence (64 bits)                 40...63 zero
//   then two pixel buffers of height rows, RGBA8 premultiplied, top row first.
//
// The pixel size is the layer's bounds x the context's contentsScale
// (rounded). A file without pixels (width and height 0) is valid. The tree
// is drawn as Compositor::render draws it: the layer's own position, anchor
// point and transform apply, so a layer framed at (0, 0) fills the buffers.
//
// After each outermost transaction commit (or flush) that publishes a new
// snapshot of the context's layer, and each time a Metal layer that the
// published snapshot shows presents a new frame (no commit needed), the
// context's serial queue composites the newest snapshot into the back
// buffer and flips: the sequence is odd while the buffer is drawn, then even
// with the front index switched. Publications and frames made meanwhile
// collapse into one draw. A reader (RemoteContextView) reads
// the sequence, waits while it is odd, copies the front buffer and reads the
// sequence again; when it moved by two or more, a flip happened during the
// copy and it copies again.
//
// Flags only ever get added to a file. Setting no layer flags the file
// noLayer and bumps the sequence by two. A layer of another pixel size, or a
// layer after none, gets a new memfd; the old one is flagged superseded (and
// bumped), so readers look the context up again. Over kMaxSide pixels a side
// the new file has no pixels and the flag tooLarge, nothing is drawn, and
// the context logs it once. A context that ends flags its file noLayer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/graphics/layer.hpp"

namespace plat {

class RemoteContext {
  public:
    static constexpr std::size_t kMaxSide = 8192;
    static constexpr std::uint32_t kFlagNoLayer = 1;
    static constexpr std::uint32_t kFlagSuperseded = 2;
    static constexpr std::uint32_t kFlagTooLarge = 4;

    struct Options {
        double contentsScale = 1;
        std::optional<std::uint32_t> displayId;
    };

    // remoteContextWithOptions:; nullptr when no context can be made (a
    // contentsScale that is not finite and > 0, no shared memory).
    static std::shared_ptr<RemoteContext> create(const Options& options);
    ~RemoteContext();
    RemoteContext(const RemoteContext&) = delete;
    RemoteContext& operator=(const RemoteContext&) = delete;

    std::uint32_t contextId() const;
    const Options& options() const;
    // The layer shown; nullptr shows none. Call from the thread that owns
    // the tree.
    void setLayer(LayerRef layer);
    LayerRef layer() const;

    // A read-only descriptor of the context's current memfd, for the peer
    // that looks the context up by id; fails (POSIX ESRCH) for an id no
    // live context has.
    static Result<UniqueFd> surfaceFile(std::uint32_t contextId);

    // Waits until every publication made so far is drawn (tests,
    // benchmarks). Not from a block running on the context's queue.
    void drain();

  private:
    RemoteContext() = default;
    struct Impl;
    // Shared with the context's queue, which holds it weakly; it holds the
    // layer weakly, so only layer_ keeps the tree alive.
    std::shared_ptr<Impl> impl_;
    LayerRef layer_;
};

// The reading side: a context's memfd mapped read-only.
class RemoteContextView {
  public:
    struct Frame {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t flags = 0;
        std::uint32_t displayId = 0;
        std::uint64_t sequence = 0;
        // RGBA8 premultiplied, top row first, width * 4 bytes a row. With
        // noLayer or superseded in the flags, the last frame drawn.
        std::vector<std::uint8_t> pixels;
    };

    // Maps fd; fails (Cocoa 4864) when it is not a memory file sealed
    // against resizing, or the header is malformed or does not match the
    // file's size. The size, row length and display id checked here are
    // the ones used from then on; only the sequence, flags and front index
    // are read again.
    static Result<RemoteContextView> map(UniqueFd fd);
    RemoteContextView(RemoteContextView&&) noexcept;
    RemoteContextView& operator=(RemoteContextView&&) noexcept;
    ~RemoteContextView();

    // The header as it stands.
    std::uint64_t sequence() const;
    std::uint32_t flags() const;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Copies the front buffer, retrying when the sequence moved by three or
    // more during the copy (a second draw began, into the buffer being
    // copied); one draw and flip meanwhile leave it alone, so a copy slower
    // than a frame under load still succeeds. Fails (POSIX EAGAIN) after kMaxCopyTries
    // such copies or when the sequence stays odd for longer than
    // kMaxOddWaitMilliseconds, and (Cocoa 4864) when the front index is
    // neither 0 nor 1. A file without pixels gives an empty frame.
    static constexpr int kMaxCopyTries = 16;
    static constexpr int kMaxOddWaitMilliseconds = 100;
    Result<Frame> copyFrontBuffer() const;
    // The same into a caller's buffer (width * 4 bytes a row), reused
    // between frames.
    Result<void> copyFrontBuffer(Frame& into) const;

    // Tests: runs after each copy of the pixels, before the sequence is
    // read again (a writer flipping at exactly that moment).
    void setAfterCopyForTesting(std::function<void()> hook) { afterCopy_ = std::move(hook); }

  private:
    RemoteContextView() = default;
    std::function<void()> afterCopy_;
    UniqueFd fd_;
    const std::uint8_t* map_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t width_ = 0, height_ = 0, bytesPerRow_ = 0, displayId_ = 0;
};

// Parses and checks a context header (the first `available` bytes of a
// file of fileSize bytes) without trusting any field: magic and version,
// known flags, front index 0 or 1, sides up to RemoteContext::kMaxSide
// (both zero or neither), bytes per row a multiple of 4 from width * 4 up
// to kMaxSide * 4 (0 without pixels), and a file of exactly the header and
// two buffers. Fails with Cocoa 4864. The fuzz entry.
inline constexpr std::size_t kRemoteContextHeaderSize = 64;
struct RemoteContextHeader {
    std::uint32_t width = 0, height = 0, bytesPerRow = 0, flags = 0, displayId = 0, front = 0;
    std::uint64_t sequence = 0;
};
Result<RemoteContextHeader> parseRemoteContextHeader(const std::uint8_t* bytes, std::size_t available,
                                                     std::size_t fileSize);

} // namespace plat
