#pragma once
// Heavy libraries opened on first use. A program built with lazy libraries
// links small stand-ins for their functions instead of the libraries: the
// first call of any function of a group opens the group's libraries and
// binds every stand-in of the group. load() opens a group up front, so a
// command that needs it can fail with an error instead of ending when a
// library is missing. In a program linked with the libraries themselves,
// load() always succeeds.

#include <initializer_list>

#include "platform/core/result.hpp"

namespace plat::lazy {

enum class Library {
    glib,     // GLib and GObject
    graphics, // Cairo, Pango, HarfBuzz, Fontconfig, libpng
    images,   // libvips and libheif
    media,    // FFmpeg
    ui,       // Xlib and XShape
    gpu,      // the Vulkan loader
};

// Opens the group's libraries and binds its functions once; later calls
// return the first outcome. A failure is NSCocoaErrorDomain 3587, "The
// library “libvips.so.42” couldn’t be loaded: <reason>.", and is logged.
Result<void> load(Library library);
Result<void> load(std::initializer_list<Library> libraries);

} // namespace plat::lazy
