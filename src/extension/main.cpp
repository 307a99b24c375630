// CantovelaWallpaperExtension: the app extension the system's wallpaper agent
// starts; everything happens in the principal object and the connections it
// accepts.

#include "extension/host/wallpaper_extension.hpp"
#include "platform/xpc/app_extension.hpp"

int main() {
    return plat::xpc::appExtensionMain<cantovela::host::CantovelaWallpaperExtension>();
}
