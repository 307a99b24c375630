/*
 * Recognises image formats from a file's first bytes without decoding them. looksLikeImageFile
 * opens the path through the files module and refuses anything that is not a regular file. It then
 * reads up to kImageProbeBytes from offset 0 and hands what it got to imageTypeOfHeader, which
 * tests fixed signatures in order and returns the first match. The byte helpers below serve those
 * tests and leave bounds checks to their callers.
 */
#include "platform/graphics/image_probe.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/scoped_access.hpp"

namespace plat {

namespace {

// Returns false rather than reading past the end when the header is shorter than offset plus
// signature.
bool startsWith(std::span<const std::uint8_t> head, std::string_view signature, std::size_t offset = 0) {
    if (head.size() < offset + signature.size()) return false;
    return std::memcmp(head.data() + offset, signature.data(), signature.size()) == 0;
}

// No bounds check here: callers confirm that offset + 4 bytes exist first.
std::uint32_t bigEndian32(std::span<const std::uint8_t> head, std::size_t offset) {
    return (std::uint32_t{head[offset]} << 24) | (std::uint32_t{head[offset + 1]} << 16) |
           (std::uint32_t{head[offset + 2]} << 8) | std::uint32_t{head[offset + 3]};
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> head, std::size_t offset) {
    return std::uint32_t{head[offset]} | (std::uint32_t{head[offset + 1]} << 8) |
           (std::uint32_t{head[offset + 2]} << 16) | (std::uint32_t{head[offset + 3]} << 24);
}

// An ISO base media "ftyp" box first, short and word-sized, whose major
// brand is one the HEIF loader takes.
bool isHeif(std::span<const std::uint8_t> head) {
    // Twelve bytes cover the box length at 0, the box type at 4 and the major brand at 8.
    if (head.size() < 12 || !startsWith(head, "ftyp", 4)) return false;
    const std::uint32_t boxLength = bigEndian32(head, 0);
    // The box must fit in the probed bytes: a length of 24 passes, 22 fails as not a multiple of
    // 4, and 100 fails as beyond the 64 probed bytes.
    if (boxLength < 12 || boxLength > kImageProbeBytes || boxLength % 4 != 0) return false;
    static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "heim", "heis",
                                                   "hevm", "hevs", "mif1", "msf1", "avif"};
    for (std::string_view brand : kBrands)
        if (startsWith(head, brand, 8)) return true;
    return false;
}

// "BM", then the size of the info header at 14: BITMAPINFOHEADER, V4 or V5.
bool isBmp(std::span<const std::uint8_t> head) {
    // 18 bytes reach the four-byte info header size read at offset 14.
    if (head.size() < 18 || !startsWith(head, "BM")) return false;
    const std::uint32_t infoSize = littleEndian32(head, 14);
    return infoSize == 40 || infoSize == 108 || infoSize == 124;
}

} // namespace

std::optional<std::string_view> imageTypeOfHeader(std::span<const std::uint8_t> head) {
    using namespace std::string_view_literals;
    // Tests run in this order and the first match wins. Each result is a string literal, so the
    // returned view stays valid after the call.
    if (startsWith(head, "\x89PNG\r\n\x1a\n"sv)) return "public.png";
    if (startsWith(head, "\xff\xd8"sv)) return "public.jpeg";
    if (isHeif(head)) return "public.heif";
    if (startsWith(head, "RIFF") && startsWith(head, "WEBP", 8)) return "org.webmproject.webp";
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "com.compuserve.gif";
    // The sv suffix keeps the zero byte inside each of these signatures; a view built from a plain
    // pointer would stop at it.
    if (startsWith(head, "II*\0"sv) || startsWith(head, "MM\0*"sv) || startsWith(head, "II+\0"sv) ||
        startsWith(head, "MM\0+"sv))
        return "public.tiff";
    if (isBmp(head)) return "com.microsoft.bmp";
    return std::nullopt;
}

bool looksLikeImageFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; such a file is then refused by the type
    // check below.
    auto file = files::openForReading(path, O_NONBLOCK | O_NOCTTY);
    if (!file) return false;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    std::array<std::uint8_t, kImageProbeBytes> head{};
    std::size_t filled = 0;
    // pread reads at an explicit offset and is retried on EINTR. End of file stops the loop early,
    // so a short file yields fewer bytes than the array holds.
    while (filled < head.size()) {
        const ssize_t n =
            ::pread(file->get(), head.data() + filled, head.size() - filled, static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Only the filled bytes are tested, so the zeroed rest of the array can never complete a
    // signature.
    return imageTypeOfHeader(std::span<const std::uint8_t>(head.data(), filled)).has_value();
}

} // namespace plat
