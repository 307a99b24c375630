// XPC datagrams: a datagram's bytes decoded as a message, which must encode
// back to an equal message, and its arguments (and error payloads) decoded
// with the unarchiver limited as a connection limits them, the wallpaper
// framework's 15 classes registered in a private runtime.
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/xpc/message.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace xpc = plat::xpc;
namespace pl = plat::plist;

namespace {

using cantovela::fuzz::Input;
using cantovela::fuzz::require;

struct Setting {
    std::shared_ptr<xpc::Runtime> runtime = xpc::Runtime::make();
    pl::ClassSet allowed;
    xpc::Interface extension{xpc::wallpaperExtensionXPCProtocol()};
    xpc::Interface agent{xpc::wallpaperExtensionProxyXPCProtocol()};

    Setting() {
        require(xpc::registerWallpaperFrameworkClasses(*runtime).ok(), "the framework's classes register");
        allowed = xpc::wallpaperFrameworkClassNames();
        for (const char* name :
             {"NSString", "NSNumber", "NSData", "NSArray", "NSDictionary", "NSURL", "NSError"})
            allowed.emplace_back(name);
        // The rows an extension installs its classes on.
        const std::pair<const char*, std::vector<std::pair<std::size_t, bool>>> rows[] = {
            {"acquireWithId:request:reply:", {{0, false}, {1, false}, {0, true}}},
            {"updateWithId:request:reply:", {{0, false}, {1, false}}},
            {"invalidateWithId:reply:", {{0, false}}},
            {"snapshotWithId:reply:", {{0, false}, {0, true}}},
            {"provideSettingsViewModelsWithContentTypes:reply:", {{0, false}, {0, true}}},
        };
        for (const auto& [selector, slots] : rows)
            for (const auto& [index, ofReply] : slots)
                require(extension.setClasses(allowed, selector, index, ofReply).ok(),
                        "the allowed rows install");
    }
};

const Setting& setting() {
    static const Setting instance;
    return instance;
}

void requireCoderFailure(const plat::Error& error) {
    require(error.domain == plat::kCocoaErrorDomain && error.code == pl::kCoderReadCorruptError,
            "argument failures are Cocoa 4864");
}

// Decodes values against a signature as a connection does, and archives
// what decoded again.
void decodeAgainst(const std::vector<xpc::ArgumentSpec>& specs, const std::vector<xpc::WireValue>& values,
                   const xpc::Interface& interface, const std::string& selector, bool ofReply) {
    xpc::Attachments attachments;
    xpc::AttachmentScope scope(attachments);
    auto decoded = xpc::decodeValues(
        specs, values, [&](std::size_t index) { return interface.classes(selector, index, ofReply); },
        setting().runtime->resolver());
    if (!decoded) return requireCoderFailure(decoded.error());
    require(decoded->size() == specs.size(), "one value per argument");
    xpc::Attachments again;
    xpc::AttachmentScope encoding(again);
    (void)xpc::encodeValues(specs, *decoded);
}

} // namespace

void cantovela::fuzz::xpc_message(Input data) {
    const Setting& s = setting();
    auto message = xpc::decodeMessage(data);
    if (!message) return requireCoderFailure(message.error());

    auto bytes = xpc::encodeMessage(*message);
    if (bytes) {
        auto again = xpc::decodeMessage(*bytes);
        require(again.ok() && *again == *message, "a decoded message encodes back to an equal one");
    } else {
        // Shared references in the input can make the written form longer.
        require(bytes.error().is(plat::kPosixErrorDomain, EMSGSIZE),
                "a decoded message encodes unless too long");
    }

    if (message->error) (void)xpc::unarchiveError(*message->error);

    if (message->op == xpc::MessageOp::call) {
        for (const xpc::Interface* interface : {&s.extension, &s.agent})
            if (const xpc::MethodSignature* method = interface->protocol().find(message->selector))
                decodeAgainst(method->arguments, message->arguments, *interface, method->selector, false);
    }
    if (message->op == xpc::MessageOp::reply && !message->error) {
        // Replies carry no selector: try them as the reply of each method
        // with that many values, once per distinct set of classes.
        std::set<std::string> tried;
        for (const xpc::Interface* interface : {&s.extension, &s.agent})
            for (const xpc::MethodSignature& method : interface->protocol().methods) {
                if (!method.reply || method.reply->size() != message->arguments.size()) continue;
                std::string key;
                for (std::size_t i = 0; i < method.reply->size(); ++i) {
                    const pl::ClassSet* classes = interface->classes(method.selector, i, true);
                    key += classes ? std::to_string(classes->size()) + classes->front() : "bool";
                    key += ";";
                }
                if (tried.insert(key).second)
                    decodeAgainst(*method.reply, message->arguments, *interface, method.selector, true);
            }
    }
    // Every archive with the whole set.
    for (const xpc::WireValue& value : message->arguments) {
        const auto* archive = std::get_if<plat::Bytes>(&value);
        if (!archive || archive->empty()) continue;
        xpc::Attachments attachments;
        xpc::AttachmentScope scope(attachments);
        auto object = pl::KeyedUnarchiver::unarchivedObject(
            s.allowed, *archive, xpc::argumentUnarchiverOptions(s.runtime->resolver()));
        if (!object)
            requireCoderFailure(object.error());
        else if (*object)
            (void)xpc::reflect(**object);
    }
}
