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

#ifdef __cplusplus
} // extern "C"
#endif
