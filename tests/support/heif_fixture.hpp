#pragma once
// HEIF files made with libheif's encoders, for image tests and fuzz seeds.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <libheif/heif.h>

#include "platform/core/encoding.hpp"

namespace cantovela::testing {

inline constexpr std::string_view kDesktopXmpNamespace = "http://ns.apple.com/namespace/1.0/";

// An XMP packet with a dynamic-desktop "apr" attribute ("YnBsaXN0MDA=") and
// an "h24" element ("aDI0") in kDesktopXmpNamespace.
inline std::string desktopXmpPacket() {
    return std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:apple_desktop=\"" +
           std::string(kDesktopXmpNamespace) +
           "\" apple_desktop:apr=\"YnBsaXN0MDA=\">"
           "<apple_desktop:h24>aDI0</apple_desktop:h24>"
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// One solid-coloured image of a HEIF file.
struct HeifImage {
    int width = 0;
    int height = 0;
    std::uint8_t red = 0, green = 0, blue = 0;
    // Pseudo-random noise of up to this much per component (0: a solid
    // colour), so the file is as large and slow to decode as a photograph.
    std::uint8_t noise = 0;
};

// The images in one HEIF file in order, the first carrying the XMP packet
// (none when empty). Empty when libheif has no encoder for the compression
// or anything fails.
inline plat::Bytes heifFile(heif_compression_format compression, std::span<const HeifImage> images,
                            std::string_view xmp, int quality = 90) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, compression, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        return {};
    }
    heif_encoder_set_lossy_quality(encoder, quality);
    bool ok = true;
    heif_image_handle* first = nullptr;
    for (const HeifImage& shape : images) {
        heif_image* image = nullptr;
        heif_image_create(shape.width, shape.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, shape.width, shape.height, 8);
        int stride = 0;
        std::uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        std::uint32_t state = 0x9E3779B9u;
        const auto noisy = [&](std::uint8_t base) {
            if (shape.noise == 0) return base;
            state = state * 1664525u + 1013904223u;
            const int delta = static_cast<int>((state >> 24) % (2u * shape.noise + 1u)) - shape.noise;
            return static_cast<std::uint8_t>(std::clamp(base + delta, 0, 255));
        };
        for (int y = 0; y < shape.height; ++y)
            for (int x = 0; x < shape.width; ++x) {
                p[y * stride + 3 * x] = noisy(shape.red);
                p[y * stride + 3 * x + 1] = noisy(shape.green);
                p[y * stride + 3 * x + 2] = noisy(shape.blue);
            }
        heif_image_handle* handle = nullptr;
        ok = ok && heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code == heif_error_Ok;
        heif_image_release(image);
        if (!first)
            first = handle;
        else if (handle)
            heif_image_handle_release(handle);
    }
    if (first && !xmp.empty())
        ok = ok && heif_context_add_XMP_metadata(ctx, first, xmp.data(), static_cast<int>(xmp.size())).code ==
                       heif_error_Ok;
    plat::Bytes out;
    const auto append = [](heif_context*, const void* data, size_t size, void* userdata) {
        auto* bytes = static_cast<plat::Bytes*>(userdata);
        bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                      static_cast<const std::uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    heif_writer writer{1, append};
    ok = ok && heif_context_write(ctx, &writer, &out).code == heif_error_Ok;
    if (first) heif_image_handle_release(first);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return ok ? out : plat::Bytes{};
}

} // namespace cantovela::testing
