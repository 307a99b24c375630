/*
 * Builds and queries the allowed class sets of one interface. The constructor walks the protocol
 * once and makes a slot for each object argument and each object reply argument, seeded with its
 * declared class. setClasses replaces one slot's set after checking that the selector exists.
 * classes looks a slot up by selector, index and reply flag. Boolean arguments get no slot, so
 * setClasses fails for them and classes returns nullptr.
 */
#include "platform/xpc/interface.hpp"

#include <algorithm>

namespace plat::xpc {
namespace {

Error interfaceError(std::string description) {
    return Error(std::string(kCocoaErrorDomain), 3328, std::move(description));
}

} // namespace

const MethodSignature* Protocol::find(std::string_view selector) const {
    for (const MethodSignature& method : methods)
        if (method.selector == selector) return &method;
    return nullptr;
}

// Only a pointer to the protocol is kept, so the protocol must outlive the interface.
Interface::Interface(const Protocol& protocol) : protocol_(&protocol) {
    // One slot per object argument, holding its declared class until a set
    // is installed.
    for (const MethodSignature& method : protocol.methods) {
        for (std::size_t i = 0; i < method.arguments.size(); ++i)
            if (method.arguments[i].kind == ArgumentSpec::Kind::object)
                slots_.push_back({method.selector, i, false, {method.arguments[i].declaredClass}});
        if (method.reply)
            for (std::size_t i = 0; i < method.reply->size(); ++i)
                if ((*method.reply)[i].kind == ArgumentSpec::Kind::object)
                    slots_.push_back({method.selector, i, true, {(*method.reply)[i].declaredClass}});
    }
}

Result<void> Interface::setClasses(plist::ClassSet classes, std::string_view selector,
                                   std::size_t argumentIndex, bool ofReply) {
    const MethodSignature* method = protocol_->find(selector);
    if (!method) return interfaceError("No method " + std::string(selector) + " in " + protocol_->name);
    // The index counts every argument, Booleans included: for arguments (bool, object), index 1
    // finds the object's slot and index 0 finds none.
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.selector == selector && slot.index == argumentIndex && slot.ofReply == ofReply;
    });
    if (it == slots_.end())
        return interfaceError("No object argument " + std::to_string(argumentIndex) +
                              (ofReply ? " of the reply" : "") + " of " + std::string(selector));
    it->classes = std::move(classes);
    return success();
}

const plist::ClassSet* Interface::classes(std::string_view selector, std::size_t argumentIndex,
                                          bool ofReply) const {
    for (const Slot& slot : slots_)
        if (slot.index == argumentIndex && slot.ofReply == ofReply && slot.selector == selector)
            return &slot.classes;
    return nullptr;
}

} // namespace plat::xpc
