#include "native-runtime/wallpaper-runtime/exports.hpp"

#include <cstring>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "native-runtime/wallpaper-runtime/peer_check.hpp"
#include "native-runtime/wallpaper-runtime/renderer_build.hpp"

namespace wire = cantovela::wallpaper_wire;
using cantovela::wallpaper_runtime::Feed;

namespace {

// The process's feed: made on first use, never destroyed (its thread runs
// until the process ends).
Feed& process_feed() {
    static Feed* const feed = [] {
        cantovela::wallpaper_runtime::FeedOptions options;
        options.peer_check = cantovela::wallpaper_runtime::data_server_peer_check();
        return new Feed(std::move(options));
    }();
    return *feed;
}

} // namespace

extern "C" {

const char CANTOVELA_RENDERER_BUILD[64] = {CANTOVELA_RENDERER_BUILD_CHARS};

size_t tg_wallpaper_band_count(void) noexcept {
    return wire::BAND_COUNT;
}
size_t tg_wallpaper_frame_floats(void) noexcept {
    return wire::FRAME_VALUES;
}
size_t tg_wallpaper_held_index(void) noexcept {
    return wire::HELD_INDEX;
}
size_t tg_wallpaper_display_height_index(void) noexcept {
    return wire::DISPLAY_HEIGHT_INDEX;
}
size_t tg_wallpaper_max_media_bytes(void) noexcept {
    return wire::MAX_MEDIA_BYTES;
}
uint16_t tg_wallpaper_protocol_version(void) noexcept {
    return wire::PROTOCOL_VERSION;
}

int32_t tg_wallpaper_feed_error(void) noexcept {
    return process_feed().feed_error();
}

void tg_wallpaper_control_permit(const uint8_t* identity, uint64_t session, uint64_t connection) noexcept {
    process_feed().control_permit(identity, session, connection);
}

bool tg_wallpaper_copy_frame(uint64_t* sequence, float* values, size_t capacity,
                             double* mirror_reserve) noexcept {
    return process_feed().copy_frame(sequence, values, capacity, mirror_reserve);
}

uint64_t tg_wallpaper_media_revision(size_t* length) noexcept {
    return process_feed().media_revision(length);
}

bool tg_wallpaper_copy_media(uint64_t revision, uint8_t* destination, size_t capacity) noexcept {
    return process_feed().copy_media(revision, destination, capacity);
}

void tg_wallpaper_renderer_build(uint8_t* out) noexcept {
    if (out) std::memcpy(out, CANTOVELA_RENDERER_BUILD, sizeof CANTOVELA_RENDERER_BUILD);
}

} // extern "C"
