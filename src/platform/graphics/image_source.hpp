#pragma once
// Image sources: the images held by an image file or by bytes in memory,
// decoded on libvips (HEIC and AVIF through libheif).
//
// A source reads its bytes once, at creation, and is immutable after; every
// call works on its own decoder, so one source may be used from several
// threads. Header queries (count, properties, XMP) never decode pixels.
// Every decode first reads the image's size from its header and refuses it
// when it is above the caller's pixel cap, so oversized images are never
// allocated.
//
// Formats: PNG, JPEG, HEIC/HEIF, AVIF, WebP, GIF and TIFF on libvips, and BMP
// on our own reader (bmp.hpp; 24/32-bit and 32-bit bit-fields only). Every
// other libvips loader is blocked for the whole process. Truncated or
// corrupt data fails instead of giving a partly decoded picture. Embedded
// colour profiles are not applied; pixels are taken as sRGB.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/graphics/image.hpp"

namespace plat {

inline constexpr std::string_view kImageSourceErrorDomain = "plat.graphics.ImageSource";

enum class ImageSourceError : std::int64_t {
    unreadable = 1,        // the file cannot be read (the file error is underneath)
    tooManyBytes = 2,      // the file or data is larger than the byte cap
    unsupportedFormat = 3, // not an image in a format listed above
    indexOutOfRange = 4,   // no image at that index
    tooLarge = 5,          // the image is above the pixel cap, or a side above kMaxImageSide
    decodeFailed = 6,      // corrupt, truncated or undecodable data
    invalidArgument = 7,   // a thumbnail size of 0
    unavailable = 8,       // the decoder could not be started
};

// Default pixel cap: images with more pixels (width x height as stored) are
// refused before decoding.
inline constexpr std::uint64_t kDefaultMaxImagePixels = 100'000'000;
// Default cap on the bytes a source reads from a file or takes from memory.
inline constexpr std::size_t kDefaultMaxImageSourceBytes = std::size_t{256} << 20;
// XMP packets above this size are treated as absent.
inline constexpr std::size_t kMaxXmpPacketBytes = std::size_t{1} << 20;

// What an image's header says about it.
struct ImageProperties {
    std::size_t pixelWidth = 0;  // as stored, before the orientation
    std::size_t pixelHeight = 0; // as stored, before the orientation
    int orientation = 1;         // EXIF orientation, 1 to 8 (1 when the file has none)
    bool hasAlpha = false;

    // Orientations 5 to 8 turn the picture by a quarter: width and height swap.
    bool swapsDimensions() const { return orientation >= 5 && orientation <= 8; }
    std::size_t orientedWidth() const { return swapsDimensions() ? pixelHeight : pixelWidth; }
    std::size_t orientedHeight() const { return swapsDimensions() ? pixelWidth : pixelHeight; }
};

struct ImageDecodeOptions {
    std::uint64_t maxPixels = kDefaultMaxImagePixels;
    // Turn and mirror the pixels as the EXIF orientation says.
    bool applyOrientation = false;
};

struct ThumbnailOptions {
    // Largest side of the result in pixels (at least 1). A smaller image is
    // not enlarged. Values above kMaxImageSide are taken as kMaxImageSide.
    std::size_t maxPixelSize = 0;
    std::uint64_t maxPixels = kDefaultMaxImagePixels;
    bool applyOrientation = true;
};

// The top-level properties of an XMP packet: the attributes and simple
// (text) elements of each rdf:Description. Structures, arrays and language
// alternatives are not read.
class XmpMetadata {
  public:
    struct Property {
        std::string namespaceUri;
        std::string prefix; // as bound in the packet
        std::string name;   // local name
        std::string value;
    };

    // Fails on a packet above kMaxXmpPacketBytes, malformed XML, or XML nested
    // deeper than 64 elements.
    static Result<XmpMetadata> parse(std::string_view packet);

    const std::vector<Property>& properties() const { return properties_; }

    // The value of the property with that namespace URI and local name.
    std::optional<std::string> stringValue(std::string_view namespaceUri, std::string_view name) const;
    // The value at a path "prefix:name", the prefix as bound in the packet
    // (for example "apple_desktop:apr").
    std::optional<std::string> stringValue(std::string_view path) const;

  private:
    std::vector<Property> properties_;
};

class ImageSource;
struct ImageSourceFormat; // one supported format; internal to the decoder
using ImageSourceRef = std::shared_ptr<const ImageSource>;

class ImageSource {
  public:
    // Reads the whole file (a regular file of at most maxBytes; under a
    // protected folder only with scoped access) and checks that it is an
    // image in a supported format.
    static Result<ImageSourceRef> createWithFile(const std::filesystem::path& path,
                                                 std::size_t maxBytes = kDefaultMaxImageSourceBytes);
    static Result<ImageSourceRef> createWithData(std::vector<std::uint8_t> bytes,
                                                 std::size_t maxBytes = kDefaultMaxImageSourceBytes);
    static Result<ImageSourceRef> createWithData(std::span<const std::uint8_t> bytes,
                                                 std::size_t maxBytes = kDefaultMaxImageSourceBytes);

    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;
    ~ImageSource();

    // Uniform type identifier of the format: "public.png", "public.jpeg",
    // "public.heic", "public.heif", "public.avif", "org.webmproject.webp",
    // "com.compuserve.gif", "public.tiff" or "com.microsoft.bmp".
    const std::string& type() const { return type_; }
    // Number of images: the top-level images of a HEIF file, the frames of a
    // GIF, the pages of a TIFF; 1 for PNG and JPEG.
    std::size_t count() const { return count_; }
    // Index of the primary image (HEIF may name another than 0).
    std::size_t primaryIndex() const { return primary_; }

    // Size and orientation of image `index`, from its header. HEIF images
    // report their size after the file's own rotation and mirroring, which
    // every decode applies, and orientation 1.
    Result<ImageProperties> properties(std::size_t index) const;

    // The raw XMP packet attached to image `index`; absent when there is
    // none, it is larger than kMaxXmpPacketBytes, or the header is unreadable.
    std::optional<std::string> xmpPacket(std::size_t index) const;
    // The parsed XMP of image `index`; absent when there is no packet or it
    // does not parse.
    std::optional<XmpMetadata> metadata(std::size_t index) const;

    // Decodes image `index` at full size to premultiplied RGBA8.
    Result<ImageRef> createImage(std::size_t index, const ImageDecodeOptions& options = {}) const;
    // Decodes image `index` scaled down so that its larger side is at most
    // options.maxPixelSize, always from the full image (never an embedded
    // thumbnail), to premultiplied RGBA8.
    Result<ImageRef> createThumbnail(std::size_t index, const ThumbnailOptions& options) const;

  private:
    ImageSource() = default;
    static Result<ImageSourceRef> make(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    Result<ImageRef> decode(std::size_t index, std::uint64_t maxPixels, std::size_t maxSide,
                            bool applyOrientation) const;

    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    const ImageSourceFormat* format_ = nullptr;
    std::string type_;
    std::size_t count_ = 1;
    std::size_t primary_ = 0;
};

} // namespace plat
