#include "native-runtime/wallpaper-runtime/exports.hpp"

#include <cstring>
#include <memory>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"
#include "native-runtime/wallpaper-runtime/peer_check.hpp"
#include "native-runtime/wallpaper-runtime/renderer_build.hpp"
#include "platform/graphics/layer.hpp"

namespace wire = cantovela::wallpaper_wire;
using cantovela::wallpaper_runtime::Feed;
using cantovela::wallpaper_runtime::MetalRenderer;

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

MetalRenderer* renderer_of(void* handle) {
    return static_cast<MetalRenderer*>(handle);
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

// The renderer functions let no exception out: an unexpected one fails the
// call (null create, false draw) and leaves the renderer unusable.

void* tg_wallpaper_metal_create(void* layer, float width, float height, float scale) noexcept {
    try {
        // The default device is not even looked for with bad arguments.
        if (!layer || !MetalRenderer::valid_geometry(width, height, scale)) return nullptr;
        // Throws when the layer is not held by a shared pointer.
        auto shared = std::static_pointer_cast<plat::MetalLayer>(
            static_cast<plat::MetalLayer*>(layer)->shared_from_this());
        auto renderer = MetalRenderer::create(std::move(shared), width, height, scale,
                                              plat::gpu::defaultDevice(), process_feed());
        if (!renderer) return nullptr;
        return std::move(renderer).value().release();
    } catch (...) {
        return nullptr;
    }
}

bool tg_wallpaper_metal_resize(void* handle, float width, float height) noexcept {
    if (!handle) return false;
    try {
        return renderer_of(handle)->resize(width, height);
    } catch (...) {
        return false;
    }
}

bool tg_wallpaper_metal_draw(void* handle, bool mirror, const float* luminance, size_t count,
                             float dimming) noexcept {
    if (!handle) return false;
    MetalRenderer* renderer = renderer_of(handle);
    try {
        return renderer->draw(mirror, luminance, count, dimming);
    } catch (...) {
        renderer->fail();
        return false;
    }
}

bool tg_wallpaper_metal_retire_drawables(void* handle) noexcept {
    if (!handle) return false;
    MetalRenderer* renderer = renderer_of(handle);
    try {
        return renderer->retire_drawables();
    } catch (...) {
        renderer->fail();
        return true;
    }
}

void tg_wallpaper_metal_destroy(void* handle) noexcept {
    delete renderer_of(handle);
}

} // extern "C"
