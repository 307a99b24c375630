#include "platform/xpc/wallpaper_protocols.hpp"

namespace plat::xpc {
namespace {

// An argument that must be an object of declaredClass.
ArgumentSpec object(std::string declaredClass) {
    return {ArgumentSpec::Kind::object, std::move(declaredClass)};
}

// A plain boolean argument, which carries no class name.
ArgumentSpec boolean() {
    return {ArgumentSpec::Kind::boolean, {}};
}

// A reply of std::nullopt means the method has no reply block at all, which is different from an
// empty reply.
MethodSignature method(std::string selector, std::vector<ArgumentSpec> arguments,
                       std::optional<std::vector<ArgumentSpec>> reply) {
    return {std::move(selector), std::move(arguments), std::move(reply)};
}

// Reply for calls that only report failure, such as updateWithId:request:reply:.
std::vector<ArgumentSpec> errorReply() {
    return {object("NSError")};
}

// Reply with a result object of declaredClass followed by the NSError slot.
std::vector<ArgumentSpec> objectReply(std::string declaredClass) {
    return {object(std::move(declaredClass)), object("NSError")};
}

// Reply for yes/no queries such as isChoiceDownloadedWith:reply:, with the boolean before the
// NSError.
std::vector<ArgumentSpec> booleanReply() {
    return {boolean(), object("NSError")};
}

Protocol makeExtensionProtocol() {
    // The lambdas build a fresh ArgumentSpec at each use, so every method gets its own copy of the
    // spec.
    const auto id = [] { return object("WallpaperIDXPC"); };
    const auto choice = [] { return object("WallpaperChoiceIDXPC"); };
    Protocol protocol;
    protocol.name = "WallpaperExtensionXPCProtocol";
    protocol.methods = {
        method("acquireWithId:request:reply:", {id(), object("WallpaperCreationRequestXPC")},
               objectReply("WallpaperRemoteContextXPC")),
        method("updateWithId:request:reply:", {id(), object("WallpaperUpdateRequestXPC")}, errorReply()),
        method("invalidateWithId:reply:", {id()}, errorReply()),
        method("snapshotWithId:reply:", {id()}, objectReply("WallpaperSnapshotXPC")),
        method("provideSettingsViewModelsWithContentTypes:reply:", {object("WallpaperContentTypeSetXPC")},
               objectReply("WallpaperSettingsViewModelsXPC")),
        method("addChoiceRequestWithChoiceRequest:onBehalfOfProcess:reply:",
               {object("WallpaperExtensionChoiceRequestXPC"), object("AuditTokenXPC")},
               objectReply("WallpaperChoiceRequestAdditionResultXPC")),
        method("removeChoiceRequestWithChoiceRequest:reply:", {object("WallpaperExtensionChoiceRequestXPC")},
               errorReply()),
        method("selectedChoicesDidChangeFor:reply:", {object("WallpaperChoiceIDsXPC")}, errorReply()),
        method("invokeContextMenuActionWithMenuItemID:groupItemID:reply:",
               {object("NSString"), object("NSString")}, errorReply()),
        method("isChoiceDownloadedWith:reply:", {choice()}, booleanReply()),
        method("downloadWithChoiceID:reply:", {choice()}, errorReply()),
        method("pauseDownloadFor:reply:", {choice()}, errorReply()),
        method("cancelDownloadFor:reply:", {choice()}, errorReply()),
        method("resumeDownloadFor:reply:", {choice()}, errorReply()),
        method("removeDownloadFor:reply:", {choice()}, errorReply()),
        method("migrateSelectedChoiceFor:reply:", {object("WallpaperMigrationVersionXPC")},
               objectReply("WallpaperChoiceIDXPC")),
        method("migrateFrom:to:reply:",
               {object("WallpaperMigrationVersionXPC"), object("WallpaperMigrationVersionXPC")},
               errorReply()),
        method("skipShuffledContentWithId:reply:", {id()}, errorReply()),
        method("canSkipShuffledContentWithId:reply:", {id()}, booleanReply()),
        method("handleDebugRequestFor:reply:", {object("WallpaperDebugRequestXPC")},
               objectReply("WallpaperDebugResponseXPC")),
        method("handleNotificationWithNamed:reply:", {object("NSString")}, errorReply()),
    };
    return protocol;
}

Protocol makeProxyProtocol() {
    Protocol protocol;
    protocol.name = "WallpaperExtensionProxyXPCProtocol";
    protocol.methods = {
        method("pingWithId:", {object("WallpaperIDXPC")}, std::nullopt),
        method("updateSettingsViewModels:reply:", {object("WallpaperSettingsViewModelsXPC")}, errorReply()),
        method("requestReadOnlyAccessTo:reply:", {object("NSURL")}, objectReply("NSData")),
        method("invalidateSnapshotsWithReply:", {}, errorReply()),
    };
    return protocol;
}

} // namespace

const Protocol& wallpaperExtensionXPCProtocol() {
    // The static is initialised once, even under concurrent first calls, so every caller shares
    // one Protocol.
    static const Protocol protocol = makeExtensionProtocol();
    return protocol;
}

const Protocol& wallpaperExtensionProxyXPCProtocol() {
    static const Protocol protocol = makeProxyProtocol();
    return protocol;
}

} // namespace plat::xpc
