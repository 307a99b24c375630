#pragma once
// The wallpaper extension point's two protocols, as the system declares
// them: WallpaperExtensionXPCProtocol (21 methods, exported by extensions)
// and WallpaperExtensionProxyXPCProtocol (4 methods, exported by the agent).

#include "platform/xpc/interface.hpp"

namespace plat::xpc {

const Protocol& wallpaperExtensionXPCProtocol();
const Protocol& wallpaperExtensionProxyXPCProtocol();

} // namespace plat::xpc
