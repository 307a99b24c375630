#pragma once
// IOSurface: pixels in shared memory that can be handed to another process.
// A memfd sealed against growing and shrinking holds a 64-byte header
// (little-endian 32-bit words: magic "IOSF", version 1, width, height, bytes
// per element, bytes per row, pixel format; zeros after) and then the pixel
// rows (bytes per row a multiple of 16). A receiver checks the seals and the
// header against the file's size before it maps anything, and keeps the
// header values it checked.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat {

class IOSurface {
  public:
    // 'BGRA'.
    static constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;
    // Sides are capped; larger surfaces are refused.
    static constexpr std::size_t kMaxSide = 16384;

    // A new zeroed surface; fails for a zero or oversized side, a bytes per
    // element other than 1 to 16, or when shared memory cannot be made.
    static Result<std::shared_ptr<IOSurface>> create(std::size_t width, std::size_t height,
                                                     std::size_t bytesPerElement, std::uint32_t pixelFormat);
    // Maps a surface received from another process (the descriptor is
    // kept). Fails (Cocoa 4864) when the file is not a sealed memory file,
    // its header is malformed or does not match the file's size. A
    // read-only descriptor gives a read-only mapping (isReadOnly()).
    static Result<std::shared_ptr<IOSurface>> fromDescriptor(UniqueFd fd);

    ~IOSurface();
    IOSurface(const IOSurface&) = delete;
    IOSurface& operator=(const IOSurface&) = delete;

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerElement() const { return bytesPerElement_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint32_t pixelFormat() const { return pixelFormat_; }
    // IOSurfaceLock/Unlock (options 0, no seed): a lock between the threads
    // of this process, taken and released on the same thread.
    void lock();
    void unlock();
    // Mapped from a read-only descriptor: the pixels must not be written.
    bool isReadOnly() const { return readOnly_; }
    std::uint8_t* baseAddress() { return pixels_; }
    const std::uint8_t* baseAddress() const { return pixels_; }
    // The memfd, to hand to another process.
    int descriptor() const { return fd_.get(); }

    // A retained reference as an object slot holds one: retain() gives an
    // opaque pointer that keeps the surface alive until release().
    static void* retain(const std::shared_ptr<IOSurface>& surface);
    static std::shared_ptr<IOSurface> fromRetained(const void* reference);
    static void release(void* reference);

  private:
    IOSurface() = default;
    UniqueFd fd_;
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::uint8_t* pixels_ = nullptr;
    std::size_t width_ = 0, height_ = 0, bytesPerElement_ = 0, bytesPerRow_ = 0;
    std::uint32_t pixelFormat_ = 0;
    bool readOnly_ = false;
    struct LockState;
    std::unique_ptr<LockState> lock_;
};

} // namespace plat
