#pragma once
// Protocols and interfaces. A protocol is a table of method signatures:
// selector, the arguments before the reply block (objects of a declared
// class, or Booleans) and the reply block's arguments when the method has
// one. An interface is a protocol plus the allowed classes of each object
// argument and reply argument (setClasses:forSelector:argumentIndex:ofReply:);
// an argument without a set decodes with its declared class alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/plist/keyed_archive.hpp"

namespace plat::xpc {

// One argument or reply value: an object (nullptr is nil) or a Boolean.
using Argument = std::variant<plist::ObjectPtr, bool>;

struct ArgumentSpec {
    enum class Kind { object, boolean };
    Kind kind = Kind::object;
    // Objects: the declared class.
    std::string declaredClass;
};

struct MethodSignature {
    std::string selector;
    std::vector<ArgumentSpec> arguments;
    // The reply block's arguments; nothing when the method has no reply.
    std::optional<std::vector<ArgumentSpec>> reply;
};

struct Protocol {
    std::string name;
    std::vector<MethodSignature> methods;
    const MethodSignature* find(std::string_view selector) const;
};

class Interface {
  public:
    // interfaceWithProtocol:.
    explicit Interface(const Protocol& protocol);

    const Protocol& protocol() const { return *protocol_; }
    // Fails (Cocoa 3328) for a selector the protocol lacks, an index out of
    // range or an argument that is no object.
    Result<void> setClasses(plist::ClassSet classes, std::string_view selector, std::size_t argumentIndex,
                            bool ofReply);
    // The set in force for one argument: the one given, else the declared
    // class alone. nullptr when there is no such object argument.
    const plist::ClassSet* classes(std::string_view selector, std::size_t argumentIndex, bool ofReply) const;

  private:
    struct Slot {
        std::string selector;
        std::size_t index;
        bool ofReply;
        plist::ClassSet classes;
    };
    const Protocol* protocol_;
    std::vector<Slot> slots_;
};

} // namespace plat::xpc
