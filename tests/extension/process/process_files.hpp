#pragma once
// Files the process tests read back: logs and frames written by the programs
// they run.

#include <filesystem>
#include <string>

#include "platform/core/file_io.hpp"
#include "platform/graphics/image_source.hpp"

namespace process_test {

// The file's text (at most 16 MiB); empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    auto text = plat::readFile(path, 16 << 20);
    return text ? *text : std::string();
}

// The picture in the file; null when it cannot be decoded.
inline plat::ImageRef decode(const std::filesystem::path& path) {
    auto source = plat::ImageSource::createWithFile(path);
    if (!source) return nullptr;
    auto image = (*source)->createImage(0);
    return image ? *image : nullptr;
}

} // namespace process_test
