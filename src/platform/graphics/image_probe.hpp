#pragma once
// Whether a file can be opened as an image source: it opens for reading and
// its first bytes are those of a format the image source decodes (PNG,
// JPEG, HEIF and AVIF, WebP, GIF, TIFF, BMP). Only the header is read, never
// the picture, so the answer says nothing about whether the rest decodes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace plat {

// Bytes of a file's start the probe reads at most.
inline constexpr std::size_t kImageProbeBytes = 64;

// The uniform type identifier of the format whose signature the bytes start
// with ("public.png", "public.jpeg", "public.heif", "org.webmproject.webp",
// "com.compuserve.gif", "public.tiff", "com.microsoft.bmp"); nothing when
// none matches or the bytes end before the signature does.
std::optional<std::string_view> imageTypeOfHeader(std::span<const std::uint8_t> head);

// Opens the regular file at path (a real path) through the files module's
// protected-folder check, reads at most kImageProbeBytes from its start and
// tests them with imageTypeOfHeader. Folders, FIFOs, devices, missing or
// refused files and short or empty files give false. Never blocks on a FIFO.
bool looksLikeImageFile(const std::filesystem::path& path);

} // namespace plat
