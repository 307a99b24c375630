#pragma once
// The native runtime's exported interface: plain functions with unmangled
// names, safe to call from any thread, and the renderer build identity as a
// read-only data symbol. No function lets an exception out; an internal fatal
// error ends the process.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TG_WALLPAPER_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define TG_WALLPAPER_NOEXCEPT noexcept
extern "C" {
#else
#define TG_WALLPAPER_NOEXCEPT
#endif

// The renderer build identity: 64 lower-case hex characters, no NUL.
TG_WALLPAPER_EXPORT extern const char CANTOVELA_RENDERER_BUILD[64];

// Constants of the data socket's wire format.
TG_WALLPAPER_EXPORT size_t tg_wallpaper_band_count(void) TG_WALLPAPER_NOEXCEPT;
TG_WALLPAPER_EXPORT size_t tg_wallpaper_frame_floats(void) TG_WALLPAPER_NOEXCEPT;
TG_WALLPAPER_EXPORT size_t tg_wallpaper_held_index(void) TG_WALLPAPER_NOEXCEPT;
TG_WALLPAPER_EXPORT size_t tg_wallpaper_display_height_index(void) TG_WALLPAPER_NOEXCEPT;
TG_WALLPAPER_EXPORT size_t tg_wallpaper_max_media_bytes(void) TG_WALLPAPER_NOEXCEPT;
TG_WALLPAPER_EXPORT uint16_t tg_wallpaper_protocol_version(void) TG_WALLPAPER_NOEXCEPT;

// 0 while the data connection streams, the errno of the last failed socket
// call, or -1 for any other failure.
TG_WALLPAPER_EXPORT int32_t tg_wallpaper_feed_error(void) TG_WALLPAPER_NOEXCEPT;

// Grants the control permit (identity: 32 bytes) or, with a null identity,
// revokes it.
TG_WALLPAPER_EXPORT void tg_wallpaper_control_permit(const uint8_t* identity, uint64_t session,
                                                     uint64_t connection) TG_WALLPAPER_NOEXCEPT;

// Copies the latest frame (capacity counts floats, at least 345).
TG_WALLPAPER_EXPORT bool tg_wallpaper_copy_frame(uint64_t* sequence, float* values, size_t capacity,
                                                 double* mirror_reserve) TG_WALLPAPER_NOEXCEPT;

// The current media's local revision and length; 0 when there is none.
TG_WALLPAPER_EXPORT uint64_t tg_wallpaper_media_revision(size_t* length) TG_WALLPAPER_NOEXCEPT;

// Copies the current media when revision still names it and capacity holds it.
TG_WALLPAPER_EXPORT bool tg_wallpaper_copy_media(uint64_t revision, uint8_t* destination,
                                                 size_t capacity) TG_WALLPAPER_NOEXCEPT;

// Writes the 64 characters of the renderer build identity (no NUL).
TG_WALLPAPER_EXPORT void tg_wallpaper_renderer_build(uint8_t* out) TG_WALLPAPER_NOEXCEPT;

// The Metal spectrum renderer. Not synchronised: the caller serialises every
// call on one handle. `layer` is the address of a plat::MetalLayer held by a
// std::shared_ptr (the renderer keeps its own strong reference to it).

// A renderer drawing into the layer on the default device (sizes in points),
// or null.
TG_WALLPAPER_EXPORT void* tg_wallpaper_metal_create(void* layer, float width, float height,
                                                    float scale) TG_WALLPAPER_NOEXCEPT;
// New size in points; false (nothing changed) for a null handle or a size
// that is not finite and above 0.
TG_WALLPAPER_EXPORT bool tg_wallpaper_metal_resize(void* handle, float width,
                                                   float height) TG_WALLPAPER_NOEXCEPT;
// One pass with the latest frame; luminance is used only when count is 64.
// False means the renderer is unusable from now on.
TG_WALLPAPER_EXPORT bool tg_wallpaper_metal_draw(void* handle, bool mirror, const float* luminance,
                                                 size_t count, float dimming) TG_WALLPAPER_NOEXCEPT;
// True once the layer holds no drawables or the renderer is unusable; false
// while frames are in flight (ask again later) and for a null handle.
TG_WALLPAPER_EXPORT bool tg_wallpaper_metal_retire_drawables(void* handle) TG_WALLPAPER_NOEXCEPT;
// Frees the renderer without waiting for the GPU; null does nothing.
TG_WALLPAPER_EXPORT void tg_wallpaper_metal_destroy(void* handle) TG_WALLPAPER_NOEXCEPT;

#ifdef __cplusplus
} // extern "C"
#endif
