// The wallpaper framework library. Opening it makes its classes known: the
// loader calls the one entry below with a function that registers a class
// by name in the process's runtime.

extern "C" {

using WallpaperExtensionKitRegisterClass = int (*)(void* context, const char* className);

__attribute__((visibility("default"))) int wallpaper_extension_kit_register(WallpaperExtensionKitRegisterClass add,
                                                                            void* context) {
    static const char* const classes[] = {
        "WallpaperIDXPC",
        "WallpaperCreationRequestXPC",
        "WallpaperUpdateRequestXPC",
        "WallpaperRemoteContextXPC",
        "WallpaperSnapshotXPC",
        "WallpaperContentTypeSetXPC",
        "WallpaperChoiceIDXPC",
        "WallpaperChoiceIDsXPC",
        "WallpaperExtensionChoiceRequestXPC",
        "WallpaperChoiceRequestAdditionResultXPC",
        "WallpaperDebugRequestXPC",
        "WallpaperDebugResponseXPC",
        "WallpaperMigrationVersionXPC",
        "WallpaperSettingsViewModelsXPC",
        "AuditTokenXPC",
    };
    if (add == nullptr) return -1;
    for (const char* name : classes)
        if (add(context, name) != 0) return -1;
    return 0;
}

} // extern "C"
