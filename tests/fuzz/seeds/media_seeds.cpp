// Small videos from the test fixture: the three codecs in both containers,
// a turned one, one with audio, one with its header first, audio alone and a
// cut file.
#include <cstdlib>
#include <filesystem>

#include "fuzz/seeds/seeds.hpp"
#include "support/video_fixture.hpp"

namespace cantovela::fuzz_seeds {

// Writes each video into a fresh temporary folder, reads its bytes back as a seed and deletes the
// folder. If the folder can't be made, no seeds are returned.
Seeds videoContainers() {
    namespace t = cantovela::testing;
    Seeds seeds;
    std::string pattern = "/tmp/video-seeds-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) return seeds;
    const std::filesystem::path dir = pattern;
    const t::VideoShape small{.width = 64, .height = 48, .frames = 4};
    // Each writer returns an error text. A non-empty one is printed and that seed skipped, so one
    // failing codec leaves the rest.
    auto add = [&](const std::string& name, const std::string& error) {
        if (!error.empty()) {
            std::fprintf(stderr, "fuzz-seeds: video %s: %s\n", name.c_str(), error.c_str());
            return;
        }
        seeds.emplace_back(name, t::readAll(dir / name));
    };
    // Copies the 64x48, four-frame shape and applies one change, so each seed differs from small
    // only in the fields it names.
    auto with = [&](auto change) {
        t::VideoShape s = small;
        change(s);
        return s;
    };
    add("h264.mp4", t::writeVideo(dir / "h264.mp4", small));
    add("hevc.mp4", t::writeVideo(dir / "hevc.mp4", with([](auto& s) { s.codec = t::VideoCodec::hevc; })));
    add("prores.mov", t::writeVideo(dir / "prores.mov", with([](auto& s) {
                                        s.codec = t::VideoCodec::prores;
                                        s.container = t::VideoContainer::mov;
                                        s.frames = 2;
                                    })));
    add("rotated.mov", t::writeVideo(dir / "rotated.mov", with([](auto& s) {
                                         s.container = t::VideoContainer::mov;
                                         s.rotation = 90;
                                     })));
    add("audio.mp4", t::writeVideo(dir / "audio.mp4", with([](auto& s) { s.withAudio = true; })));
    add("faststart.mp4", t::writeVideo(dir / "faststart.mp4", with([](auto& s) { s.fastStart = true; })));
    add("audio-only.m4a", t::writeAudioOnly(dir / "audio-only.m4a", 0.1));
    add("cut.mp4", t::writeTruncatedVideo(dir / "cut.mp4", with([](auto& s) { s.fastStart = true; }), 0.6));
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing, so the seeds are still
    // returned.
    std::filesystem::remove_all(dir, ec);
    return seeds;
}

} // namespace cantovela::fuzz_seeds
