/*
 * Creates and receives pixel surfaces backed by sealed memfds. create() sizes and seals a new
 * memfd, maps it shared and writes the header words into the mapping. fromDescriptor() checks a
 * received descriptor's file type, seals, header and exact size against a private pread copy
 * before mapping it, read-only when the descriptor is. Both fill the same private fields; after
 * that the object only exposes the mapping and the descriptor, and unmaps on destruction.
 * lock()/unlock() use a per-object mutex, and retain()/fromRetained()/release() wrap a heap-held
 * shared_ptr copy behind an opaque pointer.
 */
#include "platform/graphics/io_surface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace plat {

// readWord and writeWord copy words in native byte order, so the on-file little-endian layout only
// holds on a little-endian host.
static_assert(std::endian::native == std::endian::little, "surface headers are little-endian");

namespace {

// Header: magic, version, width, height, bytes per element, bytes per row,
// pixel format (32-bit words), zeros up to kHeaderSize; the rows follow.
constexpr std::uint32_t kMagic = 0x46534f49; // "IOSF"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 64;
// Each row is padded to a multiple of this many bytes, so bytesPerRow can exceed width *
// bytesPerElement.
constexpr std::size_t kRowAlignment = 16;
constexpr std::size_t kMaxBytesPerElement = 16;

// Byte offsets of the 32-bit header words, used by both the writer and the reader.
enum Field : std::size_t {
    fMagic = 0,
    fVersion = 4,
    fWidth = 8,
    fHeight = 12,
    fBytesPerElement = 16,
    fBytesPerRow = 20,
    fPixelFormat = 24,
};

// memcpy reads the word regardless of the alignment of `header + offset` and without aliasing a
// byte buffer as a uint32_t.
std::uint32_t readWord(const std::uint8_t* header, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}

void writeWord(std::uint8_t* header, std::size_t offset, std::uint32_t v) {
    std::memcpy(header + offset, &v, sizeof v);
}

// Every structural rejection in fromDescriptor goes through here, so all of them share one domain
// and code and differ only in the text.
Error corrupt(std::string what) {
    return Error(std::string(kCocoaErrorDomain), 4864, "IOSurface refused: " + std::move(what));
}

} // namespace

struct IOSurface::LockState {
    std::mutex mutex;
};

Result<std::shared_ptr<IOSurface>> IOSurface::create(std::size_t width, std::size_t height,
                                                     std::size_t bytesPerElement, std::uint32_t pixelFormat) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return Error("plat.graphics", 20,
                     "IOSurface size " + std::to_string(width) + "x" + std::to_string(height) +
                         " is not allowed");
    // Example: bytesPerElement 0 or 17 fails here with code 21, before any memory is made.
    if (bytesPerElement == 0 || bytesPerElement > kMaxBytesPerElement)
        return Error("plat.graphics", 21, "IOSurface bytes per element must be 1 to 16");
    // Bounded by the caps above: at most 256 KiB a row and 4 GiB in all.
    const std::size_t bytesPerRow =
        (width * bytesPerElement + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    // The pixel rows start right after the fixed 64-byte header, so 101x10 at 3 bytes per element
    // makes 64 + 304 * 10 = 3104 bytes.
    const std::size_t size = kHeaderSize + bytesPerRow * height;

    // MFD_ALLOW_SEALING is what lets the F_ADD_SEALS call below succeed; MFD_CLOEXEC keeps the
    // descriptor from leaking across exec.
    UniqueFd fd(::memfd_create("IOSurface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return Error::posix(errno, "Cannot make IOSurface memory");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return Error::posix(errno, "Cannot size IOSurface memory");
    // Growing and shrinking are sealed after ftruncate so the size is final; F_SEAL_SEAL stops
    // anyone holding the descriptor from changing the seals later. fromDescriptor only accepts
    // files with the grow and shrink seals.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return Error::posix(errno, "Cannot seal IOSurface memory");
    // MAP_SHARED makes pixel writes visible to every process that maps the same memfd.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return Error::posix(errno, "Cannot map IOSurface memory");

    // The header is written into the shared mapping itself, so a receiver's pread at offset 0 sees
    // these words.
    auto* header = static_cast<std::uint8_t*>(map);
    writeWord(header, fMagic, kMagic);
    writeWord(header, fVersion, kVersion);
    writeWord(header, fWidth, static_cast<std::uint32_t>(width));
    writeWord(header, fHeight, static_cast<std::uint32_t>(height));
    writeWord(header, fBytesPerElement, static_cast<std::uint32_t>(bytesPerElement));
    writeWord(header, fBytesPerRow, static_cast<std::uint32_t>(bytesPerRow));
    writeWord(header, fPixelFormat, pixelFormat);

    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<IOSurface> surface(new IOSurface());
    surface->fd_ = std::move(fd);
    surface->map_ = map;
    surface->mapSize_ = size;
    surface->pixels_ = header + kHeaderSize;
    surface->width_ = width;
    surface->height_ = height;
    surface->bytesPerElement_ = bytesPerElement;
    surface->bytesPerRow_ = bytesPerRow;
    surface->pixelFormat_ = pixelFormat;
    surface->lock_ = std::make_unique<LockState>();
    return surface;
}

Result<std::shared_ptr<IOSurface>> IOSurface::fromDescriptor(UniqueFd fd) {
    if (!fd) return corrupt("no descriptor");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::posix(errno, "Cannot inspect an IOSurface descriptor");
    if (!S_ISREG(st.st_mode)) return corrupt("not a memory file");
    // A file shorter than the header could not even be read by the pread below.
    if (st.st_size < static_cast<off_t>(kHeaderSize)) return corrupt("shorter than its header");
    // Without these seals the sender could shrink the file under the
    // mapping and make every read of it fault.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    // A negative result means the seals could not be read at all, which is treated like missing
    // seals.
    if (seals < 0 || (seals & (F_SEAL_GROW | F_SEAL_SHRINK)) != (F_SEAL_GROW | F_SEAL_SHRINK))
        return corrupt("not sealed against resizing");

    // The header is read once into our memory: the sender can still write
    // to the file, so the mapping's copy is never trusted later.
    std::uint8_t header[kHeaderSize];
    // pread reads at offset 0 without moving the descriptor's file offset; a short read is refused
    // rather than retried.
    if (::pread(fd.get(), header, kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize))
        return corrupt("header unreadable");
    if (readWord(header, fMagic) != kMagic) return corrupt("bad magic");
    if (readWord(header, fVersion) != kVersion) return corrupt("unknown version");
    const std::size_t width = readWord(header, fWidth), height = readWord(header, fHeight);
    const std::size_t bytesPerElement = readWord(header, fBytesPerElement);
    const std::size_t bytesPerRow = readWord(header, fBytesPerRow);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return corrupt("bad size");
    if (bytesPerElement == 0 || bytesPerElement > kMaxBytesPerElement)
        return corrupt("bad bytes per element");
    // Every factor is capped, so none of this overflows.
    if (bytesPerRow < width * bytesPerElement || bytesPerRow > kMaxSide * kMaxBytesPerElement + kRowAlignment)
        return corrupt("bad bytes per row");
    const std::size_t size = kHeaderSize + bytesPerRow * height;
    // Only an exact match is accepted, so the mapping covers precisely the header and height full
    // rows, and the seals keep the file from shrinking under it afterwards.
    if (static_cast<std::uint64_t>(st.st_size) != size) return corrupt("size does not match its header");

    // Mapped writable when the descriptor allows it.
    const int mode = ::fcntl(fd.get(), F_GETFL);
    // Any access mode other than O_RDWR, or a failed F_GETFL, yields a read-only mapping; asking
    // for PROT_WRITE on a shared mapping of a read-only descriptor would make mmap fail.
    const bool writable = mode >= 0 && (mode & O_ACCMODE) == O_RDWR;
    void* map = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return Error::posix(errno, "Cannot map an IOSurface");

    std::shared_ptr<IOSurface> surface(new IOSurface());
    surface->fd_ = std::move(fd);
    surface->map_ = map;
    surface->mapSize_ = size;
    surface->pixels_ = static_cast<std::uint8_t*>(map) + kHeaderSize;
    surface->width_ = width;
    surface->height_ = height;
    surface->bytesPerElement_ = bytesPerElement;
    surface->bytesPerRow_ = bytesPerRow;
    // Taken from the local header copy, like the other fields, not from the mapping.
    surface->pixelFormat_ = readWord(header, fPixelFormat);
    surface->readOnly_ = !writable;
    surface->lock_ = std::make_unique<LockState>();
    return surface;
}

IOSurface::~IOSurface() {
    // Runs before the members are destroyed, so the mapping goes away before fd_ and lock_ do.
    if (map_) ::munmap(map_, mapSize_);
}

// The mutex is per object and per process; another process mapping the same memfd does not share
// it, and std::mutex requires unlock() on the thread that locked.
void IOSurface::lock() {
    lock_->mutex.lock();
}

void IOSurface::unlock() {
    lock_->mutex.unlock();
}

void* IOSurface::retain(const std::shared_ptr<IOSurface>& surface) {
    if (!surface) return nullptr;
    // The heap-held shared_ptr copy adds one strong reference, which lasts until release() deletes
    // it.
    return new std::shared_ptr<IOSurface>(surface);
}

std::shared_ptr<IOSurface> IOSurface::fromRetained(const void* reference) {
    if (!reference) return nullptr;
    // Returns a fresh copy, so the caller's reference is independent of the retained one and
    // release() can run while the copy lives.
    return *static_cast<const std::shared_ptr<IOSurface>*>(reference);
}

void IOSurface::release(void* reference) {
    // Deleting the holder drops its strong reference; a null reference deletes nothing.
    delete static_cast<std::shared_ptr<IOSurface>*>(reference);
}

} // namespace plat
