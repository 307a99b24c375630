#pragma once
// Cairo, Pango and the GLib they build on are opened on first use
// (platform/lazy): every way into them that needs no context already made
// opens them here first, so that a library that cannot be loaded fails that
// use instead of ending the process.

#include "platform/core/result.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat::detail {

inline Result<void> loadDrawingLibraries() {
    return lazy::load({lazy::Library::glib, lazy::Library::graphics});
}

} // namespace plat::detail
