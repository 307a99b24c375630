#pragma once
// The extension's logger: subsystem "com.orelin.Cantovela.LiveWallpaper",
// category "Extension".

#include "platform/core/log.hpp"

namespace cantovela::host {

const plat::Logger& extensionLogger();

} // namespace cantovela::host
