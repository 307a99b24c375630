/*
 * Decodes image files and buffers into premultiplied RGBA8 Images and extracts their XMP. An
 * ImageSource holds the whole encoded file in a shared immutable buffer. make picks the format
 * once, either the BMP reader or the first libvips loader in kFormats that recognises the bytes,
 * and later calls reopen only the header of the requested page. decode checks the caps on that
 * header, shrinks on load where the format allows, converts to 8-bit sRGB, resizes, adds alpha and
 * copies strips into the output while applying the EXIF orientation. XMP packets come from libvips
 * or libheif and are parsed with GMarkup into a flat list of simple properties.
 */
#include "platform/graphics/image_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>

#include <glib.h>
#include <libheif/heif.h>
#include <vips/vips.h>

#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/bmp.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat {

using VipsBufferLoader = int (*)(void* buf, std::size_t len, VipsImage** out, ...);

// There is one entry per decodable format. make stores a pointer to the matching entry in the
// source, and later calls branch on its flags and call its load function; the entries are
// namespace-scope constants, so the pointer never dangles.
struct ImageSourceFormat {
    const char* loaderClass; // libvips loader class, unblocked at start
    const char* nickname;    // its buffer operation
    VipsBufferLoader load;
    std::string_view type; // uniform type identifier (HEIF refines it by compression)
    bool multiPage;        // the loader takes a "page" argument
    bool shrinkOnLoad;     // the loader takes a "shrink" argument of 1, 2, 4 or 8
    bool heif;
    bool bmp; // our own reader (bmp.hpp); no libvips loader
};

namespace {

// Only these loaders ever see the data: sniffing and loading call them by
// name, never libvips' search over every loader.
const ImageSourceFormat kFormats[] = {
    {"VipsForeignLoadPng", "pngload_buffer", vips_pngload_buffer, "public.png", false, false, false, false},
    {"VipsForeignLoadJpeg", "jpegload_buffer", vips_jpegload_buffer, "public.jpeg", false, true, false,
     false},
    {"VipsForeignLoadHeif", "heifload_buffer", vips_heifload_buffer, "public.heif", true, false, true, false},
    {"VipsForeignLoadWebp", "webpload_buffer", vips_webpload_buffer, "org.webmproject.webp", true, false,
     false, false},
    {"VipsForeignLoadNsgif", "gifload_buffer", vips_gifload_buffer, "com.compuserve.gif", true, false, false,
     false},
    {"VipsForeignLoadTiff", "tiffload_buffer", vips_tiffload_buffer, "public.tiff", true, false, false,
     false},
};
// The BMP entry has no loader class, nickname or load function, so every path checks its bmp flag
// before reaching them. It is kept out of kFormats, so startVips and the sniffing loop never see
// it.
const ImageSourceFormat kBmpFormat = {nullptr, nullptr, nullptr, bmp::kBmpType, false, false, false, true};

Error sourceError(ImageSourceError code, std::string description) {
    return Error(std::string(kImageSourceErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description));
}

// Takes libvips' error text (a process-wide buffer) and clears it.
std::string takeVipsError() {
    char* text = vips_error_buffer_copy();
    std::string s = text ? text : "";
    g_free(text);
    // Trailing newlines and spaces are dropped so the text can follow a ": " on one line.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The libvips text is appended only when there is some, giving for example "Unreadable image
// header: " followed by that text. Taking it also clears the buffer for the next failure.
Error vipsError(ImageSourceError code, std::string_view what) {
    std::string description(what);
    if (std::string detail = takeVipsError(); !detail.empty()) description += ": " + detail;
    return sourceError(code, std::move(description));
}

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Starts libvips once per process: no operation cache, only the loaders of
// kFormats, and its warnings kept off standard error (failures are reported
// through the results instead).
bool startVips() {
    static std::once_flag once;
    static bool started = false;
    // started stays false when vips_init fails, and call_once never runs the body again, so every
    // later call reports the failure without retrying.
    std::call_once(once, [] {
        if (vips_init("cantovela") != 0) {
            // Clears the failure text so it is not attached to an unrelated later error.
            takeVipsError();
            return;
        }
        // Only warning, message, info and debug records are dropped; error and critical records
        // still go to GLib's default handling.
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                      G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          discardLog, nullptr);
        // With all three limits at zero, libvips keeps no finished operation or open file in its
        // cache for reuse.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_block_untrusted_set(TRUE);
        // Blocking the base loader class blocks every loader, and the loop then unblocks only the
        // kFormats classes. The order matters: blocking the base after the loop would block them
        // again.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const auto& f : kFormats)
            vips_operation_block_set(f.loaderClass, FALSE);
        started = true;
    });
    return started;
}

struct VipsUnref {
    void operator()(VipsImage* image) const {
        if (image) g_object_unref(image);
    }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

// Runs one libvips operation that writes its result to `out`.
template <class Op> Result<VipsImagePtr> step(std::string_view what, Op op) {
    VipsImage* out = nullptr;
    // A nonzero return and a missing output both count as failure. An output produced despite a
    // failed call is released so it does not leak.
    if (op(&out) != 0 || !out) {
        if (out) g_object_unref(out);
        return vipsError(ImageSourceError::decodeFailed, what);
    }
    return VipsImagePtr(out);
}

// Brings any supported pixel layout to 8-bit sRGB: 3 bands (opaque) or 4
// (straight alpha).
Result<VipsImagePtr> toSrgb8(VipsImagePtr image) {
    // A guessed interpretation other than sRGB, or any sample format other than 8-bit unsigned,
    // sends the image through vips_colourspace; 16-bit RGB and greyscale both take this path.
    if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
        image->BandFmt != VIPS_FORMAT_UCHAR) {
        auto r = step("Colour conversion failed", [&](VipsImage** out) {
            return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
        });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    // Bands beyond the fourth are dropped, which keeps the colour bands and the first extra band.
    if (image->Bands > 4) {
        auto r = step("Band extraction failed", [&](VipsImage** out) {
            return vips_extract_band(image.get(), out, 0, "n", 4, nullptr);
        });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    // Anything still not 3 or 4 bands cannot be laid out as RGB or RGBA.
    if (image->Bands != 3 && image->Bands != 4)
        return sourceError(ImageSourceError::decodeFailed, "Unsupported pixel layout");
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        auto r =
            step("Cast failed", [&](VipsImage** out) { return vips_cast_uchar(image.get(), out, nullptr); });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    return image;
}

Result<VipsImagePtr> withAlpha(VipsImagePtr image) {
    // The added band is a constant 255, so the pixels are fully opaque and read the same whether
    // they are treated as straight or premultiplied.
    if (image->Bands == 4) return image;
    return step("Alpha failed",
                [&](VipsImage** out) { return vips_bandjoin_const1(image.get(), out, 255.0, nullptr); });
}

// Scales 8-bit sRGB to exactly width x height. Colour with alpha is
// premultiplied first, so the result is premultiplied either way.
Result<VipsImagePtr> resized(VipsImagePtr image, int width, int height) {
    // r starts as a placeholder error only so that it has a value before the first step assigns
    // it.
    Result<VipsImagePtr> r = sourceError(ImageSourceError::decodeFailed, "");
    const bool alpha = image->Bands == 4;
    // Premultiplying before resampling keeps the colour of transparent pixels from bleeding into
    // visible neighbours.
    if (alpha) {
        r = step("Premultiply failed",
                 [&](VipsImage** out) { return vips_premultiply(image.get(), out, nullptr); });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    // Separate horizontal and vertical factors hit both target sides: 4000x3000 to 1024x768 gives
    // 0.256 for each.
    const double hscale = static_cast<double>(width) / image->Xsize;
    const double vscale = static_cast<double>(height) / image->Ysize;
    r = step("Resize failed", [&](VipsImage** out) {
        return vips_resize(image.get(), out, hscale, "vscale", vscale, nullptr);
    });
    if (!r) return r.error();
    image = std::move(r).value();
    // Premultiplied samples are rounded to the nearest integer before the 8-bit cast below, which
    // would otherwise truncate them.
    if (alpha) {
        r = step("Rounding failed", [&](VipsImage** out) {
            return vips_round(image.get(), out, VIPS_OPERATION_ROUND_RINT, nullptr);
        });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        r = step("Cast failed", [&](VipsImage** out) { return vips_cast_uchar(image.get(), out, nullptr); });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    // Rounding in the resize can leave a side larger than asked, and the excess is cropped from
    // the right and bottom. A side that came out smaller is kept.
    if (image->Xsize > width || image->Ysize > height) {
        const int w = std::min(image->Xsize, width), h = std::min(image->Ysize, height);
        r = step("Crop failed",
                 [&](VipsImage** out) { return vips_extract_area(image.get(), out, 0, 0, w, h, nullptr); });
        if (!r) return r.error();
        image = std::move(r).value();
    }
    return image;
}

// Rounds c * a / 255 to the nearest integer without floating point: c 255 and a 128 give (65280 +
// 255) / 510 = 128.
inline std::uint8_t premultiply(unsigned c, unsigned a) {
    return static_cast<std::uint8_t>((2 * c * a + 255) / 510);
}

// Copies strips of the source into the destination buffer, turned by the
// EXIF orientation, premultiplying straight alpha on the way.
struct CopyTarget {
    std::uint8_t* dest = nullptr;
    std::ptrdiff_t destWidth = 0;
    std::ptrdiff_t srcWidth = 0, srcHeight = 0;
    int orientation = 1;
    bool premultiplied = false;
};

// Rows per region request in decode; each strip is decoded and copied before the next one.
constexpr int kStripHeight = 64;

void copyStrip(VipsRegion* region, const VipsRect* area, const CopyTarget* target) {
    const auto& t = *target;
    // W and H are the source size and D the destination row length in pixels, which is H for
    // orientations 5 to 8 and W otherwise.
    const std::ptrdiff_t W = t.srcWidth, H = t.srcHeight, D = t.destWidth;
    for (int y = area->top; y < area->top + area->height; ++y) {
        const std::uint8_t* p = VIPS_REGION_ADDR(region, area->left, y);
        const std::ptrdiff_t x0 = area->left;
        // Destination pixel of source (x0, y) and the step to the next x.
        std::ptrdiff_t start = 0, stride = 1;
        // Take orientation 6 with a 4x3 source (D = 3): source (0, 0) lands at index 2, the
        // top-right pixel, and each next x moves one destination row down. Values outside 2 to 8
        // copy unchanged.
        switch (t.orientation) {
        case 2:
            start = y * D + (W - 1 - x0), stride = -1;
            break;
        case 3:
            start = (H - 1 - y) * D + (W - 1 - x0), stride = -1;
            break;
        case 4:
            start = (H - 1 - y) * D + x0, stride = 1;
            break;
        case 5:
            start = x0 * D + y, stride = D;
            break;
        case 6:
            start = x0 * D + (H - 1 - y), stride = D;
            break;
        case 7:
            start = (W - 1 - x0) * D + (H - 1 - y), stride = -D;
            break;
        case 8:
            start = (W - 1 - x0) * D + y, stride = -D;
            break;
        default:
            start = y * D + x0, stride = 1;
            break;
        }
        std::ptrdiff_t offset = start;
        for (int i = 0; i < area->width; ++i, p += 4, offset += stride) {
            std::uint8_t* d = t.dest + offset * 4;
            const unsigned alpha = p[3];
            if (t.premultiplied) {
                // Colour from the resize is already premultiplied; clamping it to alpha keeps
                // rounding from leaving a channel above alpha.
                d[0] = std::min<unsigned>(p[0], alpha);
                d[1] = std::min<unsigned>(p[1], alpha);
                d[2] = std::min<unsigned>(p[2], alpha);
            } else {
                // Straight colour from an unresized image is premultiplied here instead.
                d[0] = premultiply(p[0], alpha);
                d[1] = premultiply(p[1], alpha);
                d[2] = premultiply(p[2], alpha);
            }
            d[3] = static_cast<std::uint8_t>(alpha);
        }
    }
}

// Opens the header of one page; pixels are decoded only when a region of the
// result is asked for, top to bottom.
VipsImagePtr openPage(const std::vector<std::uint8_t>& bytes, const ImageSourceFormat& format,
                      std::size_t index, int shrink = 1) {
    VipsImage* image = nullptr;
    // The loader signature takes a non-const pointer; the bytes are only read.
    void* data = const_cast<std::uint8_t*>(bytes.data()); // only read
    const std::size_t size = bytes.size();
    // Multi-page loaders get the page index and never shrink; single-page loaders get a shrink
    // factor only when it is above 1. Sequential access decodes top to bottom as regions are
    // requested, and fail_on error makes decoder errors fail the load or the region request.
    if (format.multiPage)
        format.load(data, size, &image, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                    "page", static_cast<int>(index), nullptr);
    else if (shrink > 1)
        format.load(data, size, &image, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                    "shrink", shrink, nullptr);
    else
        format.load(data, size, &image, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                    nullptr);
    // A failed load gives null and leaves its error text in libvips' buffer for the caller to
    // take.
    return VipsImagePtr(image);
}

// The XMP packet of top-level HEIF image `index` (the loader's page order):
// a "mime" metadata block of type "application/rdf+xml". Reads only boxes.
std::optional<std::string> heifXmp(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    struct ContextFree {
        void operator()(heif_context* c) const { heif_context_free(c); }
    };
    struct HandleRelease {
        void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
    };
    // The context reads the bytes in place, so they must outlive it; both the context and the
    // handle are released on every return.
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context ||
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok)
        return std::nullopt;
    const int count = heif_context_get_number_of_top_level_images(context.get());
    // An index past the top-level images gives nothing, the same as a missing packet.
    if (count <= 0 || index >= static_cast<std::size_t>(count)) return std::nullopt;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    // A list shorter than the count is treated as failure rather than read in part.
    if (heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(), count) != count)
        return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_image_handle(context.get(), ids[index], &raw).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, HandleRelease> handle(raw);
    const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "mime");
    if (blocks <= 0) return std::nullopt;
    std::vector<heif_item_id> blockIds(static_cast<std::size_t>(blocks));
    const int listed =
        heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "mime", blockIds.data(), blocks);
    for (int i = 0; i < listed; ++i) {
        const char* contentType = heif_image_handle_get_metadata_content_type(handle.get(), blockIds[i]);
        if (!contentType || std::string_view(contentType) != "application/rdf+xml") continue;
        const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), blockIds[i]);
        // A block larger than kMaxXmpPacketBytes gives nothing rather than being read.
        if (size > kMaxXmpPacketBytes) return std::nullopt;
        std::string packet(size, '\0');
        if (heif_image_handle_get_metadata(handle.get(), blockIds[i], packet.data()).code != heif_error_Ok)
            return std::nullopt;
        // The first block of type application/rdf+xml wins; other mime blocks are passed over.
        return packet;
    }
    return std::nullopt;
}

// --- XMP ---

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Elements nested deeper than this fail the parse, which bounds the frame stack.
constexpr std::size_t kMaxXmpDepth = 64;

// Holds one frame per open element, pushed in xmpStart and popped in xmpEnd. properties collects
// simple values in document order, both from rdf:Description attributes and from property
// elements.
struct XmpParseState {
    // rdf marks an rdf:RDF element, description an rdf:Description directly inside it, and
    // property an element directly inside a description. skipped covers anything inside a property
    // and any child of rdf:RDF other than Description, and other covers everything outside
    // rdf:RDF.
    enum class Kind { other, rdf, description, property, skipped };
    struct Frame {
        std::vector<std::pair<std::string, std::string>> bindings; // prefix -> namespace
        Kind kind = Kind::other;
        XmpMetadata::Property property;
        std::optional<std::string> resource;
        bool complex = false;
    };
    std::vector<Frame> stack;
    std::vector<XmpMetadata::Property> properties;

    // The xml prefix is always bound. Otherwise frames are searched from the innermost outwards,
    // so a nearer declaration hides an outer one. An undeclared empty prefix means no namespace,
    // and any other undeclared prefix fails.
    std::optional<std::string> lookup(std::string_view prefix) const {
        if (prefix == "xml") return std::string(kXmlNamespace);
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            for (const auto& [p, uri] : it->bindings)
                if (p == prefix) return uri;
        if (prefix.empty()) return std::string();
        return std::nullopt;
    }

    struct Name {
        std::string uri, prefix, local;
    };
    // Resolves "prefix:local" (or "local"); attributes without a prefix have
    // no namespace.
    std::optional<Name> resolve(std::string_view qname, bool attribute) const {
        const auto colon = qname.find(':');
        Name n;
        if (colon == std::string_view::npos) {
            n.local = qname;
            if (!attribute) n.uri = lookup("").value_or("");
            return n;
        }
        n.prefix = qname.substr(0, colon);
        n.local = qname.substr(colon + 1);
        auto uri = lookup(n.prefix);
        if (!uri || n.local.empty()) return std::nullopt;
        n.uri = std::move(*uri);
        return n;
    }
};

void setMarkupError(GError** error, const char* message) {
    g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, message);
}

bool isNamespaceDeclaration(std::string_view name) {
    return name == "xmlns" || name.starts_with("xmlns:");
}

void xmpStart(GMarkupParseContext*, const gchar* elementName, const gchar** names, const gchar** values,
              gpointer data, GError** error) try {
    auto& s = *static_cast<XmpParseState*>(data);
    if (s.stack.size() >= kMaxXmpDepth) return setMarkupError(error, "XMP nested too deeply");
    XmpParseState::Frame frame;
    // Declarations are collected and the frame is pushed before the element name is resolved, so
    // an element's own xmlns attributes apply to its name and attributes.
    for (std::size_t i = 0; names[i]; ++i) {
        const std::string_view n = names[i];
        if (n == "xmlns")
            frame.bindings.emplace_back("", values[i]);
        else if (n.starts_with("xmlns:"))
            frame.bindings.emplace_back(std::string(n.substr(6)), values[i]);
    }
    const auto parentKind = s.stack.empty() ? XmpParseState::Kind::other : s.stack.back().kind;
    s.stack.push_back(std::move(frame));
    auto& f = s.stack.back();
    auto name = s.resolve(elementName, false);
    if (!name) return setMarkupError(error, "XMP element with an undeclared prefix");
    const bool isRdf = name->uri == kRdfNamespace;

    // An element's kind is decided by its parent's kind, not by the element alone.
    switch (parentKind) {
    case XmpParseState::Kind::property:
        // An element inside a property makes that property complex, and xmpEnd then drops it: an
        // rdf:Bag under dc:subject leaves no dc:subject entry.
        s.stack[s.stack.size() - 2].complex = true;
        f.kind = XmpParseState::Kind::skipped;
        return;
    case XmpParseState::Kind::skipped:
        f.kind = XmpParseState::Kind::skipped;
        return;
    case XmpParseState::Kind::description:
        f.kind = XmpParseState::Kind::property;
        f.property = {name->uri, name->prefix, name->local, {}};
        // rdf:resource supplies the value and xml: attributes such as xml:lang are ignored; any
        // other attribute marks the property complex.
        for (std::size_t i = 0; names[i]; ++i) {
            const std::string_view n = names[i];
            if (isNamespaceDeclaration(n)) continue;
            auto attr = s.resolve(n, true);
            if (!attr) return setMarkupError(error, "XMP attribute with an undeclared prefix");
            if (attr->uri == kRdfNamespace && attr->local == "resource")
                f.resource = values[i];
            else if (attr->uri == kXmlNamespace)
                continue;
            else
                f.complex = true; // parseType, qualifiers or structure fields
        }
        return;
    case XmpParseState::Kind::rdf:
        // Attributes of an rdf:Description are properties in their own right and are recorded at
        // once, except unqualified ones and those in the RDF or XML namespaces. Any other child of
        // rdf:RDF is skipped together with its subtree.
        if (isRdf && name->local == "Description") {
            f.kind = XmpParseState::Kind::description;
            for (std::size_t i = 0; names[i]; ++i) {
                const std::string_view n = names[i];
                if (isNamespaceDeclaration(n)) continue;
                auto attr = s.resolve(n, true);
                if (!attr) return setMarkupError(error, "XMP attribute with an undeclared prefix");
                if (attr->uri.empty() || attr->uri == kRdfNamespace || attr->uri == kXmlNamespace) continue;
                s.properties.push_back({attr->uri, attr->prefix, attr->local, values[i]});
            }
        } else {
            f.kind = XmpParseState::Kind::skipped;
        }
        return;
    case XmpParseState::Kind::other:
        // Wrappers around rdf:RDF stay other, so an rdf:RDF is found at any depth as long as it is
        // not inside another rdf:RDF.
        f.kind = isRdf && name->local == "RDF" ? XmpParseState::Kind::rdf : XmpParseState::Kind::other;
        return;
    }
} catch (const std::bad_alloc&) {
    setMarkupError(error, "Out of memory");
}

void xmpEnd(GMarkupParseContext*, const gchar*, gpointer data, GError** error) try {
    auto& s = *static_cast<XmpParseState*>(data);
    if (s.stack.empty()) return;
    auto f = std::move(s.stack.back());
    s.stack.pop_back();
    // A property is recorded when its element closes. Its value is its text, unless rdf:resource
    // gave one, which takes precedence.
    if (f.kind == XmpParseState::Kind::property && !f.complex) {
        if (f.resource) f.property.value = std::move(*f.resource);
        s.properties.push_back(std::move(f.property));
    }
} catch (const std::bad_alloc&) {
    setMarkupError(error, "Out of memory");
}

void xmpText(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError** error) try {
    auto& s = *static_cast<XmpParseState*>(data);
    // Text may arrive in several chunks, so it is appended. Text outside property elements,
    // including whitespace between elements, is dropped.
    if (!s.stack.empty() && s.stack.back().kind == XmpParseState::Kind::property)
        s.stack.back().property.value.append(text, length);
} catch (const std::bad_alloc&) {
    setMarkupError(error, "Out of memory");
}

} // namespace

Result<XmpMetadata> XmpMetadata::parse(std::string_view packet) {
    // The cap is checked on the raw packet, before any padding is trimmed.
    if (packet.size() > kMaxXmpPacketBytes)
        return sourceError(ImageSourceError::tooManyBytes, "XMP packet too large");
    // Trailing zero bytes are trimmed so they never reach the parser.
    while (!packet.empty() && packet.back() == '\0')
        packet.remove_suffix(1);
    // A fixed three-byte prefix is skipped when present, before the parser sees the text.
    if (packet.starts_with("\xEF\xBB\xBF")) packet.remove_prefix(3);
    XmpParseState state;
    const GMarkupParser parser{xmpStart, xmpEnd, xmpText, nullptr, nullptr};
    // CDATA sections are delivered as ordinary text, so a property value written inside one is
    // kept.
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
    GError* error = nullptr;
    // end_parse is needed to report a packet that stops inside an element; its failure counts like
    // a parse error.
    const bool ok =
        g_markup_parse_context_parse(context, packet.data(), static_cast<gssize>(packet.size()), &error) &&
        g_markup_parse_context_end_parse(context, &error);
    g_markup_parse_context_free(context);
    if (!ok) {
        std::string message = error ? error->message : "malformed";
        if (error) g_error_free(error);
        return sourceError(ImageSourceError::decodeFailed, "Malformed XMP: " + message);
    }
    XmpMetadata metadata;
    // Only the flat property list is kept; the frame stack is discarded.
    metadata.properties_ = std::move(state.properties);
    return metadata;
}

// Matches on namespace URI and local name, and the first recorded property wins, so an attribute
// form earlier in the packet beats a later element form.
std::optional<std::string> XmpMetadata::stringValue(std::string_view namespaceUri,
                                                    std::string_view name) const {
    for (const auto& p : properties_)
        if (p.namespaceUri == namespaceUri && p.name == name) return p.value;
    return std::nullopt;
}

// Matches on the prefix as written in the packet, not on its namespace, so "dc:title" misses a
// packet that binds the same namespace to another prefix. A path without a colon gives nothing.
std::optional<std::string> XmpMetadata::stringValue(std::string_view path) const {
    const auto colon = path.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto prefix = path.substr(0, colon), name = path.substr(colon + 1);
    for (const auto& p : properties_)
        if (p.prefix == prefix && p.name == name) return p.value;
    return std::nullopt;
}

// --- ImageSource ---

ImageSource::~ImageSource() = default;

namespace {

// EFBIG is the code that createWithFile turns into tooManyBytes.
Error tooLarge(const std::filesystem::path& path, std::size_t maxBytes) {
    return fileError(EFBIG, FileOperation::read, path.string(),
                     "Larger than " + std::to_string(maxBytes) + " bytes");
}

// The regular file at path whole, opened once through the protected-folder
// check, never blocking; refused from its size before anything is read.
Result<std::vector<std::uint8_t>> readImageFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // The attributes come from the open descriptor, not from the path, so the object that is
    // checked is the object that is read.
    auto fd = files::openForReading(path, O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd.error();
    auto attributes = files::attributesOf(fd.value().get());
    if (!attributes) return attributes.error();
    if (attributes->type != files::FileType::regular)
        return fileError(EINVAL, FileOperation::read, path.string(), kNotRegularFile);
    // The cap is applied to the reported size before the buffer is allocated.
    if (attributes->size > maxBytes) return tooLarge(path, maxBytes);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(attributes->size));
    // An empty file skips the read; make later rejects it as having no data.
    if (!bytes.empty()) {
        if (auto read = readExactlyAt(fd.value().get(), 0, bytes.data(), bytes.size()); !read)
            return read.error();
    }
    // A file that grew since the size was taken is read again by nobody.
    std::uint8_t more = 0;
    // Reads one byte at the recorded end. Any byte there means the file grew after its size was
    // taken, and the file is then reported as over the cap, whatever its new size.
    const ssize_t extra = ::pread(fd.value().get(), &more, 1, static_cast<off_t>(bytes.size()));
    if (extra < 0) return fileError(errno, FileOperation::read, path.string());
    if (extra > 0) return tooLarge(path, maxBytes);
    return bytes;
}

} // namespace

Result<ImageSourceRef> ImageSource::createWithFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto bytes = readImageFile(path, maxBytes);
    if (!bytes) {
        // Only EFBIG becomes tooManyBytes. Every other failure, including a file that is not
        // regular, becomes unreadable with the file error attached.
        if (bytes.error().is(kPosixErrorDomain, EFBIG))
            return sourceError(ImageSourceError::tooManyBytes,
                               path.string() + " is larger than the byte cap");
        return sourceError(ImageSourceError::unreadable, "Cannot read " + path.string())
            .withUnderlying(bytes.error());
    }
    return make(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value()));
}

Result<ImageSourceRef> ImageSource::createWithData(std::vector<std::uint8_t> bytes, std::size_t maxBytes) {
    if (bytes.size() > maxBytes)
        return sourceError(ImageSourceError::tooManyBytes, "Image data larger than the byte cap");
    return make(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

Result<ImageSourceRef> ImageSource::createWithData(std::span<const std::uint8_t> bytes,
                                                   std::size_t maxBytes) {
    // The size is checked before copying so an oversized span is never copied; the vector overload
    // then checks it again.
    if (bytes.size() > maxBytes)
        return sourceError(ImageSourceError::tooManyBytes, "Image data larger than the byte cap");
    return createWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), maxBytes);
}

Result<ImageSourceRef> ImageSource::make(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    // The libraries are loaded and libvips is started before any format test, so each creation
    // path fails with unavailable when either step fails.
    if (auto loaded = lazy::load({lazy::Library::glib, lazy::Library::images}); !loaded)
        return sourceError(ImageSourceError::unavailable, "The image decoder could not be started")
            .withUnderlying(loaded.error());
    if (!startVips())
        return sourceError(ImageSourceError::unavailable, "The image decoder could not be started");
    // Empty data is refused before any loader sees it.
    if (bytes->empty()) return sourceError(ImageSourceError::unsupportedFormat, "No image data");
    const ImageSourceFormat* format = nullptr;
    // BMP is tried first, with the bitmap reader. Its layout is read now so a bad header fails
    // creation rather than a later decode; no page count or primary page is set here.
    if (bmp::looksLikeBmp(*bytes)) {
        auto layout = bmp::readLayout(*bytes);
        if (!layout) return layout.error();
        auto source = std::shared_ptr<ImageSource>(new ImageSource());
        source->bytes_ = std::move(bytes);
        source->format_ = &kBmpFormat;
        source->type_ = kBmpFormat.type;
        return ImageSourceRef(std::move(source));
    }
    // Loaders are asked by name in kFormats order, and the first that recognises the bytes wins.
    for (const auto& f : kFormats)
        if (vips_foreign_is_a_buffer(f.nickname, bytes->data(), bytes->size())) {
            format = &f;
            break;
        }
    // Clears whatever text the rejecting loaders left, so it does not end up in a later error.
    takeVipsError();
    if (!format)
        return sourceError(ImageSourceError::unsupportedFormat, "Not an image in a supported format");

    // Page 0's header must open for the source to exist; no pixels are decoded here.
    auto header = openPage(*bytes, *format, 0);
    if (!header) return vipsError(ImageSourceError::decodeFailed, "Unreadable image header");

    auto source = std::shared_ptr<ImageSource>(new ImageSource());
    source->bytes_ = std::move(bytes);
    source->format_ = format;
    source->type_ = format->type;
    // A multi-page format reports at least one page, even when libvips gives fewer.
    if (format->multiPage)
        source->count_ = static_cast<std::size_t>(std::max(1, vips_image_get_n_pages(header.get())));
    if (format->heif) {
        const char* compression = nullptr;
        if (vips_image_get_typeof(header.get(), "heif-compression") &&
            vips_image_get_string(header.get(), "heif-compression", &compression) == 0 && compression) {
            // The HEIF type is refined by compression: hevc gives public.heic, av1 gives
            // public.avif, and anything else keeps public.heif.
            if (std::string_view(compression) == "hevc")
                source->type_ = "public.heic";
            else if (std::string_view(compression) == "av1")
                source->type_ = "public.avif";
        }
        int primary = 0;
        // The primary page is taken only when the value is present, non-negative and within the
        // page count.
        if (vips_image_get_typeof(header.get(), "heif-primary") &&
            vips_image_get_int(header.get(), "heif-primary", &primary) == 0 && primary >= 0 &&
            static_cast<std::size_t>(primary) < source->count_)
            source->primary_ = static_cast<std::size_t>(primary);
    }
    return ImageSourceRef(std::move(source));
}

Result<ImageProperties> ImageSource::properties(std::size_t index) const {
    if (index >= count_)
        return sourceError(ImageSourceError::indexOutOfRange, "No image at index " + std::to_string(index));
    if (format_->bmp) {
        // BMP reads its layout from the bytes again on each call; orientation keeps its default.
        auto layout = bmp::readLayout(*bytes_);
        if (!layout) return layout.error();
        ImageProperties p;
        p.pixelWidth = layout->width;
        p.pixelHeight = layout->height;
        p.hasAlpha = layout->hasAlpha();
        return p;
    }
    auto header = openPage(*bytes_, *format_, index);
    if (!header) return vipsError(ImageSourceError::decodeFailed, "Unreadable image header");
    ImageProperties p;
    p.pixelWidth = static_cast<std::size_t>(header->Xsize);
    p.pixelHeight = static_cast<std::size_t>(header->Ysize);
    // HEIF always reports orientation 1, the same value decode uses when turning its pixels.
    p.orientation = format_->heif ? 1 : vips_image_get_orientation(header.get());
    p.hasAlpha = vips_image_hasalpha(header.get());
    return p;
}

std::optional<std::string> ImageSource::xmpPacket(std::size_t index) const {
    // BMP carries no XMP here, and an out-of-range index gives nothing rather than an error.
    if (index >= count_ || format_->bmp) return std::nullopt;
    // HEIF packets are read from its boxes with libheif, in the same page order the loader uses.
    if (format_->heif) return heifXmp(*bytes_, index);
    auto header = openPage(*bytes_, *format_, index);
    if (!header) {
        // Failures give nothing but still clear libvips' error text.
        takeVipsError();
        return std::nullopt;
    }
    if (!vips_image_get_typeof(header.get(), VIPS_META_XMP_NAME)) return std::nullopt;
    const void* data = nullptr;
    std::size_t length = 0;
    // A missing blob, or one larger than kMaxXmpPacketBytes, gives nothing.
    if (vips_image_get_blob(header.get(), VIPS_META_XMP_NAME, &data, &length) != 0 || !data ||
        length > kMaxXmpPacketBytes) {
        takeVipsError();
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(data), length);
}

std::optional<XmpMetadata> ImageSource::metadata(std::size_t index) const {
    auto packet = xmpPacket(index);
    if (!packet) return std::nullopt;
    // A malformed packet gives nothing, the same as a missing one.
    return XmpMetadata::parse(*packet).toOptional();
}

Result<ImageRef> ImageSource::createImage(std::size_t index, const ImageDecodeOptions& options) const {
    // A maxSide of 0 asks decode for the full size.
    return decode(index, options.maxPixels, 0, options.applyOrientation);
}

Result<ImageRef> ImageSource::createThumbnail(std::size_t index, const ThumbnailOptions& options) const {
    // 0 is refused because decode takes a maxSide of 0 as no limit. Larger sizes are capped at
    // kMaxImageSide, the largest side Image::make accepts.
    if (options.maxPixelSize == 0)
        return sourceError(ImageSourceError::invalidArgument, "Thumbnail size of 0");
    return decode(index, options.maxPixels, std::min(options.maxPixelSize, kMaxImageSide),
                  options.applyOrientation);
}

// The shared path of createImage and createThumbnail. The header alone sets the caps and the
// target size, and then the pixels are decoded once through the steps below.
Result<ImageRef> ImageSource::decode(std::size_t index, std::uint64_t maxPixels, std::size_t maxSide,
                                     bool applyOrientation) const {
    if (index >= count_)
        return sourceError(ImageSourceError::indexOutOfRange, "No image at index " + std::to_string(index));
    VipsImagePtr header;
    std::optional<bmp::Layout> layout;
    if (format_->bmp) {
        auto read = bmp::readLayout(*bytes_);
        if (!read) return read.error();
        layout = *read;
    } else {
        header = openPage(*bytes_, *format_, index);
        if (!header) return vipsError(ImageSourceError::decodeFailed, "Unreadable image header");
    }

    // Everything up to here read only the header.
    const std::size_t width = layout ? layout->width : static_cast<std::size_t>(header->Xsize);
    const std::size_t height = layout ? layout->height : static_cast<std::size_t>(header->Ysize);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The pixel count is multiplied in 64 bits: 8000x6000 gives 48000000, which is compared with
    // maxPixels before any pixel is decoded.
    if (static_cast<std::uint64_t>(width) * height > maxPixels)
        return sourceError(ImageSourceError::tooLarge, "Image of " + size + " pixels is above the cap of " +
                                                           std::to_string(maxPixels) + " pixels");
    std::size_t targetWidth = width, targetHeight = height;
    if (maxSide == 0) {
        // At full size no side may exceed kMaxImageSide, which Image::make would otherwise refuse
        // only after the whole decode.
        if (width > kMaxImageSide || height > kMaxImageSide)
            return sourceError(ImageSourceError::tooLarge,
                               "Image of " + size + " pixels is too large to decode");
    } else if (std::max(width, height) > maxSide) {
        // The longer side becomes maxSide, and the other is scaled, rounded and kept at least 1.
        // With maxSide 1024, 4000x3000 becomes 1024x768 (scale 0.256) and 10000x10 becomes 1024x1.
        // Images already within maxSide keep their size.
        const double scale = static_cast<double>(maxSide) / static_cast<double>(std::max(width, height));
        if (width >= height) {
            targetWidth = maxSide;
            targetHeight =
                std::clamp<std::size_t>(std::llround(static_cast<double>(height) * scale), 1, maxSide);
        } else {
            targetHeight = maxSide;
            targetWidth =
                std::clamp<std::size_t>(std::llround(static_cast<double>(width) * scale), 1, maxSide);
        }
    }
    // Orientation is read only from a libvips header, so BMP and HEIF pixels are never turned.
    const int orientation =
        applyOrientation && header && !format_->heif ? vips_image_get_orientation(header.get()) : 1;

    // A bitmap's pixels, held here while libvips reads them.
    bmp::Pixels bitmap;
    VipsImagePtr image = std::move(header);
    // For example, 4000x3000 to 1024x768 gives min(3, 3) = 3, so the reader is asked for a factor
    // of 3 and the resize does the rest.
    if (layout) {
        // Shrunk on load by a whole factor that keeps both sides at or above
        // the target; the rest is left to the resize below.
        const auto shrink = static_cast<std::uint32_t>(
            std::max<std::size_t>(1, std::min(width / targetWidth, height / targetHeight)));
        auto decoded = bmp::decode(*bytes_, *layout, shrink);
        if (!decoded) return decoded.error();
        bitmap = std::move(decoded).value();
        // The image reads bitmap's bytes without copying them, which is why bitmap is declared in
        // this scope and lives until the strips are copied.
        image.reset(vips_image_new_from_memory(
            bitmap.bytes.data(), bitmap.bytes.size(), static_cast<int>(bitmap.width),
            static_cast<int>(bitmap.height), static_cast<int>(bitmap.channels), VIPS_FORMAT_UCHAR));
        if (!image) return vipsError(ImageSourceError::decodeFailed, "Image data could not be decoded");
        // The decoded channels are marked sRGB so toSrgb8 treats them as sRGB.
        image->Type = VIPS_INTERPRETATION_sRGB;
    } else if (format_->shrinkOnLoad && targetWidth < width) {
        // Picks the largest of 8, 4 and 2 that keeps both sides at or above the target. For
        // 4000x3000 to 1024x768, 8 gives 500 and 4 gives 1000 wide, both too small, so 2 is taken
        // (2000x1500).
        int shrink = 8;
        while (shrink > 1 && (width / shrink < targetWidth || height / shrink < targetHeight))
            shrink /= 2;
        if (shrink > 1) {
            auto shrunk = openPage(*bytes_, *format_, index, shrink);
            if (!shrunk) return vipsError(ImageSourceError::decodeFailed, "Unreadable image header");
            // The loader's own rounding could still undershoot the target; in that case the
            // full-size header opened earlier is kept.
            if (static_cast<std::size_t>(shrunk->Xsize) >= targetWidth &&
                static_cast<std::size_t>(shrunk->Ysize) >= targetHeight)
                image = std::move(shrunk);
        }
    }

    auto srgb = toSrgb8(std::move(image));
    if (!srgb) return srgb.error();
    image = std::move(srgb).value();
    bool premultiplied = false;
    // The resize runs only when the size differs, and it leaves the colour premultiplied, which
    // copyStrip has to know.
    if (static_cast<std::size_t>(image->Xsize) != targetWidth ||
        static_cast<std::size_t>(image->Ysize) != targetHeight) {
        auto scaled =
            resized(std::move(image), static_cast<int>(targetWidth), static_cast<int>(targetHeight));
        if (!scaled) return scaled.error();
        image = std::move(scaled).value();
        premultiplied = true;
    }
    // Alpha is added after any resize, so an opaque image is never premultiplied by resized.
    auto rgba = withAlpha(std::move(image));
    if (!rgba) return rgba.error();
    image = std::move(rgba).value();

    const std::size_t srcWidth = static_cast<std::size_t>(image->Xsize);
    const std::size_t srcHeight = static_cast<std::size_t>(image->Ysize);
    // Orientations 5 to 8 turn the image by a quarter, so the output swaps width and height.
    const bool swap = orientation >= 5;
    const std::size_t outWidth = swap ? srcHeight : srcWidth;
    const std::size_t outHeight = swap ? srcWidth : srcHeight;
    std::vector<std::uint8_t> pixels;
    // An allocation failure is returned as tooLarge rather than thrown.
    try {
        pixels.resize(outWidth * outHeight * 4);
    } catch (const std::bad_alloc&) {
        return sourceError(ImageSourceError::tooLarge,
                           "Not enough memory for an image of " + size + " pixels");
    }
    CopyTarget target{pixels.data(),
                      static_cast<std::ptrdiff_t>(outWidth),
                      static_cast<std::ptrdiff_t>(srcWidth),
                      static_cast<std::ptrdiff_t>(srcHeight),
                      orientation,
                      premultiplied};
    // Strips are computed on this thread, top to bottom: libvips' thread
    // pool does not report a decoder's failure reliably, this does.
    std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(vips_region_new(image.get()),
                                                              [](VipsRegion* r) { g_object_unref(r); });
    if (!region) return vipsError(ImageSourceError::decodeFailed, "Image data could not be decoded");
    // Preparing each strip runs the decoder for those rows, and the strip is then copied. The
    // first strip that fails ends the decode, with its libvips text.
    for (int top = 0; top < image->Ysize; top += kStripHeight) {
        VipsRect strip{0, top, image->Xsize, std::min(kStripHeight, image->Ysize - top)};
        if (vips_region_prepare(region.get(), &strip) != 0)
            return vipsError(ImageSourceError::decodeFailed, "Image data could not be decoded");
        copyStrip(region.get(), &strip, &target);
    }
    // Rows are packed at four bytes per pixel, in the turned size.
    return Image::make(outWidth, outHeight, PixelFormat::rgba8Premultiplied, std::move(pixels));
}

} // namespace plat
