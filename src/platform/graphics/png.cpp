/*
 * Encodes an `Image` as PNG through libpng's simplified write API, either into a memory buffer or
 * into a file replaced atomically. `encoderPixels` decides whether the image's rows can go to
 * libpng as they are or need a straight-alpha copy. `encodeTo` loads the drawing libraries,
 * describes the image to libpng and writes to any stdio stream. `pngData` points that stream at
 * `open_memstream`; `writePng` points it at a temporary file that is synced, given its mode and
 * renamed over the target.
 */
#include "platform/graphics/png.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include "platform/core/unique_fd.hpp"
#include "platform/graphics/drawing_libraries.hpp"

namespace plat {

namespace {

Error pngError(std::string description) {
    return Error(std::string(kPngErrorDomain), static_cast<std::int64_t>(PngError::encodingFailed),
                 std::move(description));
}

// Rounds c·255/a to nearest: c=64, a=128 gives (32640+128)/256 = 128. A colour above its alpha
// would exceed 255, so it is clamped; zero alpha gives black.
inline std::uint8_t unpremultiply(unsigned c, unsigned a) {
    if (a == 0) return 0;
    const unsigned v = (c * 255 * 2 + a) / (2 * a);
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// Pixels the PNG encoder takes: the image's own rows when they need no
// change (grey, or colour without transparency), else a straight-alpha copy.
struct EncoderPixels {
    const std::uint8_t* data = nullptr;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> copy;
};

EncoderPixels encoderPixels(const Image& image) {
    EncoderPixels out{image.pixels().data(), image.bytesPerRow(), {}};
    if (image.format() == PixelFormat::gray8) return out;
    const std::size_t w = image.width(), h = image.height();
    bool opaque = true;
    // The scan stops at the first pixel whose alpha is not 255.
    for (std::size_t y = 0; y < h && opaque; ++y) {
        const std::uint8_t* p = image.row(y);
        for (std::size_t x = 0; x < w; ++x)
            if (p[4 * x + 3] != 255) {
                opaque = false;
                break;
            }
    }
    if (opaque) return out;
    // The copy is tightly packed at four bytes a pixel, whatever the image's own row stride.
    out.copy.resize(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* p = image.row(y);
        std::uint8_t* d = out.copy.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4, d += 4) {
            const unsigned a = p[3];
            d[0] = unpremultiply(p[0], a);
            d[1] = unpremultiply(p[1], a);
            d[2] = unpremultiply(p[2], a);
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
    // Returning moves the vector, whose heap buffer stays put, so `data` still points into `copy`.
    out.data = out.copy.data();
    out.rowBytes = w * 4;
    return out;
}

Result<void> encodeTo(const Image& image, FILE* file) {
    if (auto loaded = detail::loadDrawingLibraries(); !loaded) return loaded.error();
    const EncoderPixels pixels = encoderPixels(image);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width());
    png.height = static_cast<png_uint_32>(image.height());
    png.format = image.format() == PixelFormat::gray8                ? PNG_FORMAT_GRAY
                 : image.format() == PixelFormat::bgra8Premultiplied ? PNG_FORMAT_BGRA
                                                                     : PNG_FORMAT_RGBA;
    // 8-bit components: the row stride is in bytes.
    const auto stride = static_cast<png_int_32>(pixels.rowBytes);
    // The message is copied out before `png_image_free` releases the libpng state that holds it.
    if (!png_image_write_to_stdio(&png, file, 0, pixels.data, stride, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return pngError("PNG encoding failed: " + message);
    }
    png_image_free(&png);
    return success();
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

} // namespace

Result<std::vector<std::uint8_t>> pngData(const Image& image) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // `buffer` and `size` are only valid after the stream is closed, so the copy below comes after
    // `fclose`.
    FILE* stream = ::open_memstream(&buffer, &size);
    if (!stream) return Error::posix(errno);
    auto result = encodeTo(image, stream);
    const bool closed = std::fclose(stream) == 0;
    // Owning the buffer here frees it on every return path, success or error.
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    if (!result) return result.error();
    // Closing the stream flushes its last bytes; if that fails, the buffer is incomplete.
    if (!closed) return pngError("PNG encoding failed: out of memory");
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer),
                                     reinterpret_cast<const std::uint8_t*>(buffer) + size);
}

Result<void> writePng(const Image& image, const std::filesystem::path& path, mode_t mode) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A hidden name in the target's own folder keeps the later rename on one filesystem.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fileError(errno, FileOperation::write);
    // If `fdopen` fails, the descriptor is not yet owned by a stream and must be closed by hand.
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "wb"));
    if (!file) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fileError(err, FileOperation::write);
    }
    // Resetting the stream closes the descriptor before the temporary file is unlinked.
    auto fail = [&](Error error) -> Result<void> {
        file.reset();
        ::unlink(temp.c_str());
        return error;
    };
    if (auto r = encodeTo(image, file.get()); !r) return fail(r.error());
    // `mkostemp` creates the file with mode 0600, so the requested mode is applied before it
    // becomes visible under `path`.
    if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0 || ::fchmod(fd, mode) != 0)
        return fail(fileError(errno, FileOperation::write));
    // Released so that an error from `fclose` can be checked; a failed close may mean unwritten
    // data.
    FILE* raw = file.release();
    if (std::fclose(raw) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fileError(err, FileOperation::write);
    }
    // `rename` replaces an existing file at `path` in one step, so readers see either the old file
    // or the complete new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fileError(err, FileOperation::write);
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return success();
}

} // namespace plat
