// The background manifest: strict decoding, and encoding what was decoded
// back to an equal manifest with every revision bit kept.
#include "common/background/wallpaper_background.hpp"
#include "fuzz/fuzz_target.hpp"

#include <string>

namespace {

using cantovela::background::WallpaperBackgroundManifest;
using cantovela::fuzz::require;

} // namespace

void cantovela::fuzz::background_manifest(Input data) {
    const std::string_view text = asText(data);
    auto manifest = WallpaperBackgroundManifest::decode(text);
    if (!manifest) {
        require(manifest.error().domain == "NSCocoaErrorDomain", "decoding fails with a Cocoa error");
        return;
    }
    auto written = manifest->encode();
    if (!written) {
        require(written.error().code == 4866, "only texts that are not UTF-8 fail encoding");
        return;
    }
    auto again = WallpaperBackgroundManifest::decode(*written);
    require(again.ok(), "an encoded manifest decodes");
    require(*again == *manifest, "an encoded manifest decodes to an equal one");
    require(again->revision == manifest->revision, "the revision keeps all 64 bits");
    auto rewritten = again->encode();
    require(rewritten.ok() && *rewritten == *written, "encoding is stable");
    if (manifest->revision)
        require(written->find("\"revision\":" + std::to_string(*manifest->revision)) != std::string::npos,
                "the revision is written as its decimal digits");
}
