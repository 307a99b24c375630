#pragma once
// Heavy libraries opened on first use. A program built with lazy libraries
// links small stand-ins for their functions instead of the libraries: the
// first call of any function of a group opens the group's libraries (and
// those of the groups it needs) and binds every stand-in of the group.
// load() opens a group up front, so that a use that needs it fails with an
// error when a library cannot be loaded. In a program linked with the
// libraries themselves, load() always succeeds.
//
// A stand-in called while its group cannot be loaded has no result to give:
// it logs the function and the reason and ends the process. Every use that
// can meet a load failure therefore calls load() first (a gate).

#include <initializer_list>

#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"

namespace plat::lazy {

// The groups, one per src/platform/lazy/<name>.symbols. The build reads this
// list (cmake/CantovelaLazyLibraries.cmake): a group's number is its place
// here, so enumerators carry no values.
enum class Library {
    glib,     // GLib and GObject
    graphics, // Cairo, Pango, HarfBuzz, Fontconfig, libpng
    images,   // libvips and libheif
    media,    // FFmpeg
    ui,       // Xlib and XShape
    gpu,      // the Vulkan loader
    icu,      // ICU (Unicode)
    crypto,   // libcrypto (OpenSSL)
};

// Opens the group's libraries and binds its functions. A failure is
// NSCocoaErrorDomain 3587, "The library “libvips.so.42” couldn’t be loaded:
// <reason>.", and is logged. A group that failed is tried again on a use a
// second or more after the failure; until then the failure is returned.
Result<void> load(Library library);
Result<void> load(std::initializer_list<Library> libraries);

// The clock that spaces the tries of a failed group: the system clock, or
// the given one (tests); null restores the system clock.
void setRetryClock(const Clock* clock);

} // namespace plat::lazy
