#pragma once
// The datagram codec of XPC connections. One SOCK_SEQPACKET datagram is one
// message, a binary property list holding exactly the keys of its op:
//
//   call           {"op", "id", "sel", "args"}
//   reply          {"op", "id", "args"} or {"op", "id", "error"}
//   invalidate     {"op"}
//   lookupContext  {"op", "id", "contextId"}
//   context        {"op", "id"} (the memfd attached) or {"op", "id", "error"}
//
// "id" is a non-negative integer, "contextId" an unsigned 32-bit one, "args"
// an array (at most kMaxMessageArguments) of data (a keyed archive; empty for
// nil) and booleans, "error" a keyed archive of an NSError. Anything else is
// no message (Cocoa 4864). Descriptors travel beside the bytes (SCM_RIGHTS).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/attachments.hpp"
#include "platform/xpc/interface.hpp"

namespace plat::xpc {

inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;
inline constexpr std::size_t kMaxMessageArguments = 16;
inline constexpr std::size_t kMaxSelectorBytes = 256;

enum class MessageOp { call, reply, invalidate, lookupContext, context };
std::string_view messageOpName(MessageOp op);

// One argument or reply value on the wire: a keyed archive (empty for nil)
// or a Boolean.
using WireValue = std::variant<Bytes, bool>;

struct Message {
    MessageOp op = MessageOp::call;
    std::uint64_t id = 0;
    // call
    std::string selector;
    // call, reply (when there is no error)
    std::vector<WireValue> arguments;
    // reply, context: an archived NSError
    std::optional<Bytes> error;
    // lookupContext
    std::uint32_t contextId = 0;

    friend bool operator==(const Message&, const Message&) = default;
};

// The datagram's bytes; fails (Cocoa 4866) when they would exceed
// kMaxMessageBytes or the message breaks the shape above.
Result<Bytes> encodeMessage(const Message& message);
// Parses a datagram; Cocoa 4864 for anything that is no message.
Result<Message> decodeMessage(std::span<const std::uint8_t> bytes);

// Cocoa 4864 with a description (what error replies carry).
Error corruptError(std::string description);
// NSCocoaErrorDomain 4097: the connection ended before the answer came.
Error connectionEndedError();

// An NSError as the "error" of a reply or context message.
Result<Bytes> archiveError(const Error& error);
// The error of an "error" entry; a payload that is no archived NSError gives
// Cocoa 4864 describing that.
Error unarchiveError(std::span<const std::uint8_t> archive);

// Limits the unarchiver applies to one argument.
plist::UnarchiverOptions argumentUnarchiverOptions(std::shared_ptr<const plist::ClassResolver> classes);

// Values against a signature: the counts and kinds must match. Objects are
// archived with secure coding on the calling thread, so descriptors their
// coding attaches go to Attachments::current(). Fails (Cocoa 4866) on a
// mismatch or an object that cannot be archived.
Result<std::vector<WireValue>> encodeValues(std::span<const ArgumentSpec> specs,
                                            std::span<const Argument> values);

// The allowed classes of the object value at an index (nullptr: none).
using ClassesForIndex = std::function<const plist::ClassSet*(std::size_t index)>;
// Decodes wire values against a signature, each object with the unarchiver
// limited to its allowed classes; descriptors come from
// Attachments::current(). Fails (Cocoa 4864) on a count or kind mismatch,
// a class outside the set or a bad archive.
Result<std::vector<Argument>> decodeValues(std::span<const ArgumentSpec> specs,
                                           std::span<const WireValue> values, const ClassesForIndex& classes,
                                           std::shared_ptr<const plist::ClassResolver> resolver);

// ---- Datagrams ----

// Sends one datagram with MSG_NOSIGNAL and the descriptors as SCM_RIGHTS;
// refuses more than kMaxMessageBytes or kMaxMessageDescriptors.
Result<void> sendDatagram(int socket, std::span<const std::uint8_t> bytes,
                          std::span<const int> descriptors = {});

struct ReceivedDatagram {
    enum class Status {
        datagram,  // bytes and descriptors below
        endOfFile, // the peer closed (or shut down) its end
        malformed, // too long, too many descriptors or a cut control part
        failed,    // a read error (error below)
    };
    Status status = Status::failed;
    std::size_t size = 0;
    std::vector<UniqueFd> descriptors;
    Error error;
};

// Receives one datagram into buffer (its size is the longest accepted),
// descriptors close-on-exec. Descriptors of a malformed datagram are closed.
ReceivedDatagram receiveDatagram(int socket, std::span<std::uint8_t> buffer);

} // namespace plat::xpc
