/*
 * Turns XPC messages into binary property-list dictionaries and back, converts argument values to
 * and from their wire form, and moves datagrams with attached descriptors over a socket. Each
 * message is a dictionary keyed by "op", and decodeMessage accepts for each op exactly the keys
 * that encodeMessage writes for it. Object arguments travel as keyed archives, with empty data for
 * nil, and Booleans travel as themselves. encodeValues and decodeValues check both against the
 * argument specs, and decoding admits only the class set the caller gives for each index. Error
 * replies carry an archived NSError.
 */
#include "platform/xpc/message.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/socket.h>

#include "platform/plist/plist.hpp"

namespace plat::xpc {
namespace {

constexpr std::int64_t kCoderInvalidValue = plist::kCoderInvalidValueError;

Error invalidValue(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kCoderInvalidValue, std::move(description));
}

struct OpName {
    MessageOp op;
    std::string_view name;
};
// One table serves both directions: opNamed reads it when decoding and messageOpName when
// encoding. An op missing here would encode as "?" and then fail to decode.
constexpr OpName kOps[] = {{MessageOp::call, "call"},
                           {MessageOp::reply, "reply"},
                           {MessageOp::invalidate, "invalidate"},
                           {MessageOp::lookupContext, "lookupContext"},
                           {MessageOp::context, "context"}};

std::optional<MessageOp> opNamed(std::string_view name) {
    for (const OpName& entry : kOps)
        if (entry.name == name) return entry.op;
    return std::nullopt;
}

// Bytes become data nodes, and any other value is taken as the Boolean alternative.
plist::Value wireArray(const std::vector<WireValue>& values) {
    plist::Array array;
    array.reserve(values.size());
    for (const WireValue& value : values) {
        if (const Bytes* data = std::get_if<Bytes>(&value))
            array.emplace_back(*data);
        else
            array.emplace_back(std::get<bool>(value));
    }
    return array;
}

// The keys each op holds, beside "op".
bool keyAllowed(MessageOp op, std::string_view key, bool hasError) {
    if (key == "op") return true;
    switch (op) {
    case MessageOp::call:
        return key == "id" || key == "sel" || key == "args";
    case MessageOp::reply:
        return key == "id" || key == (hasError ? "error" : "args");
    case MessageOp::invalidate:
        return false;
    case MessageOp::lookupContext:
        return key == "id" || key == "contextId";
    case MessageOp::context:
        return key == "id" || (hasError && key == "error");
    }
    return false;
}

Result<std::uint64_t> readId(const plist::Dictionary& dictionary) {
    const plist::Value* id = dictionary.find("id");
    if (!id) return corruptError("XPC message without \"id\"");
    const std::optional<std::uint64_t> value = id->asUInt64();
    if (!value) return corruptError("XPC message \"id\" is no unsigned integer");
    return *value;
}

// The count is checked before anything is copied, and each element must be either data or a
// Boolean; any other type fails the whole message.
Result<std::vector<WireValue>> readArguments(const plist::Value& value) {
    const plist::Array* array = value.asArray();
    if (!array) return corruptError("XPC message \"args\" is no array");
    if (array->size() > kMaxMessageArguments) return corruptError("XPC message with too many arguments");
    std::vector<WireValue> arguments;
    arguments.reserve(array->size());
    for (const plist::Value& element : *array) {
        if (const Bytes* data = element.asData())
            arguments.emplace_back(*data);
        else if (const std::optional<bool> flag = element.asBool())
            arguments.emplace_back(*flag);
        else
            return corruptError("XPC message argument is neither data nor a boolean");
    }
    return arguments;
}

// Keeps the inner error as the underlying one and prefixes its text, as in "Value 2: …", under the
// corrupt-read code.
Error describe(std::string context, const Error& inner) {
    Error error = corruptError(std::move(context) + ": " + inner.description);
    error.underlying = std::make_shared<const Error>(inner);
    return error;
}

} // namespace

std::string_view messageOpName(MessageOp op) {
    for (const OpName& entry : kOps)
        if (entry.op == op) return entry.name;
    // Reached only for an op that has no entry in kOps.
    return "?";
}

Error corruptError(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderReadCorruptError, std::move(description));
}

Error connectionEndedError() {
    return Error(std::string(kCocoaErrorDomain), 4097, "The connection to the peer ended.");
}

// Writes "op" first and then only the keys its op uses. Inputs that the decoder would reject fail
// here as invalid-value errors instead.
Result<Bytes> encodeMessage(const Message& message) {
    plist::Dictionary dictionary;
    dictionary.appendUnchecked("op", std::string(messageOpName(message.op)));
    switch (message.op) {
    case MessageOp::call:
        // The same selector bounds (1 to kMaxSelectorBytes bytes) are enforced by decodeMessage.
        if (message.selector.empty() || message.selector.size() > kMaxSelectorBytes)
            return invalidValue("XPC call without a usable selector");
        if (message.error) return invalidValue("XPC call with an error");
        dictionary.appendUnchecked("id", message.id);
        dictionary.appendUnchecked("sel", message.selector);
        dictionary.appendUnchecked("args", wireArray(message.arguments));
        break;
    case MessageOp::reply:
        dictionary.appendUnchecked("id", message.id);
        if (message.error) {
            // A reply carries either an archived error or values, never both; an error with no
            // values is accepted.
            if (!message.arguments.empty()) return invalidValue("XPC reply with values and an error");
            dictionary.appendUnchecked("error", *message.error);
        } else {
            dictionary.appendUnchecked("args", wireArray(message.arguments));
        }
        break;
    case MessageOp::invalidate:
        break;
    case MessageOp::lookupContext:
        dictionary.appendUnchecked("id", message.id);
        dictionary.appendUnchecked("contextId", message.contextId);
        break;
    case MessageOp::context:
        dictionary.appendUnchecked("id", message.id);
        // A context message's error is optional, so without one it carries only "id".
        if (message.error) dictionary.appendUnchecked("error", *message.error);
        break;
    }
    // This check runs for every op, but ops other than call and reply never write their arguments,
    // so extra values below the cap are silently dropped.
    if (message.arguments.size() > kMaxMessageArguments)
        return invalidValue("XPC message with too many arguments");
    // A selector is accepted only on a call, because the decoder allows "sel" nowhere else.
    if (message.op != MessageOp::call && !message.selector.empty())
        return invalidValue("XPC selector outside a call");
    Result<Bytes> bytes = plist::write(plist::Value(std::move(dictionary)), plist::Format::binary);
    if (!bytes) return bytes;
    // The size is known only after serialising, so the byte cap is checked last. Exceeding it is
    // reported as POSIX EMSGSIZE rather than as a coder error.
    if (bytes->size() > kMaxMessageBytes)
        return Error(std::string(kPosixErrorDomain), EMSGSIZE,
                     "XPC message of " + std::to_string(bytes->size()) + " bytes exceeds " +
                         std::to_string(kMaxMessageBytes));
    return bytes;
}

Result<Message> decodeMessage(std::span<const std::uint8_t> bytes) {
    // Oversized input is rejected before any parsing work is done.
    if (bytes.size() > kMaxMessageBytes) return corruptError("XPC message too long");
    plist::ReadOptions options;
    options.maxBytes = kMaxMessageBytes;
    // The parse limits keep messages to their flat shape and tie the node budget to the argument
    // cap (four nodes per allowed argument plus 16), so a hostile message cannot make the parser
    // do unbounded work.
    options.maxDepth = 2;
    options.maxNodes = 4 * kMaxMessageArguments + 16;
    options.maxValueBytes = kMaxMessageBytes;
    plist::Format format = plist::Format::xml;
    Result<plist::Value> value = plist::read(bytes, options, &format);
    if (!value) return describe("XPC message is no property list", value.error());
    // XML property lists are refused even when well formed: only the binary form that
    // encodeMessage produces is accepted.
    if (format != plist::Format::binary) return corruptError("XPC message is no binary property list");
    const plist::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return corruptError("XPC message is no dictionary");

    const plist::Value* opValue = dictionary->find("op");
    const std::string* opName = opValue ? opValue->asString() : nullptr;
    // A missing "op", a non-string "op" and an unknown name all end in the same error.
    const std::optional<MessageOp> op = opName ? opNamed(*opName) : std::nullopt;
    if (!op) return corruptError("XPC message without a known \"op\"");
    // This is computed before the key scan because keyAllowed's answer for replies and context
    // messages depends on it.
    const bool hasError = dictionary->contains("error");
    for (const auto& [key, entry] : *dictionary)
        if (!keyAllowed(*op, key, hasError))
            return corruptError("XPC " + *opName + " message with key \"" + key + "\"");

    Message message;
    message.op = *op;
    // Invalidate messages carry no id, so message.id keeps its default.
    if (*op != MessageOp::invalidate) {
        Result<std::uint64_t> id = readId(*dictionary);
        if (!id) return id.error();
        message.id = *id;
    }
    switch (*op) {
    case MessageOp::call: {
        const plist::Value* selector = dictionary->find("sel");
        const std::string* text = selector ? selector->asString() : nullptr;
        // The selector bounds match encodeMessage's, so any call that can be encoded also decodes.
        if (!text || text->empty() || text->size() > kMaxSelectorBytes)
            return corruptError("XPC call without a usable \"sel\"");
        message.selector = *text;
        const plist::Value* arguments = dictionary->find("args");
        if (!arguments) return corruptError("XPC call without \"args\"");
        Result<std::vector<WireValue>> values = readArguments(*arguments);
        if (!values) return values.error();
        message.arguments = std::move(*values);
        break;
    }
    case MessageOp::reply:
    case MessageOp::context:
        if (hasError) {
            // The find cannot return null here, because hasError was true.
            const Bytes* error = dictionary->find("error")->asData();
            if (!error) return corruptError("XPC message \"error\" is no data");
            message.error = *error;
        } else if (*op == MessageOp::reply) {
            const plist::Value* arguments = dictionary->find("args");
            if (!arguments) return corruptError("XPC reply without \"args\" or \"error\"");
            Result<std::vector<WireValue>> values = readArguments(*arguments);
            if (!values) return values.error();
            message.arguments = std::move(*values);
        }
        break;
    case MessageOp::lookupContext: {
        const plist::Value* id = dictionary->find("contextId");
        const std::optional<std::uint64_t> contextId = id ? id->asUInt64() : std::nullopt;
        // The id must fit in 32 bits: 4294967295 is accepted and 4294967296 is rejected.
        if (!contextId || *contextId > std::numeric_limits<std::uint32_t>::max())
            return corruptError("XPC lookupContext without a usable \"contextId\"");
        message.contextId = static_cast<std::uint32_t>(*contextId);
        break;
    }
    case MessageOp::invalidate:
        break;
    }
    return message;
}

Result<Bytes> archiveError(const Error& error) {
    return plist::KeyedArchiver::archivedData(std::make_shared<plist::ErrorObject>(error), true);
}

// Always yields an Error: a failed unarchive comes back as a corrupt-read error describing that
// failure, not as the peer's error. Only NSError is allowed, and no class resolver is used.
Error unarchiveError(std::span<const std::uint8_t> archive) {
    static const plist::ClassSet classes = {"NSError"};
    plist::UnarchiverOptions options = argumentUnarchiverOptions(nullptr);
    Result<plist::ObjectPtr> object = plist::KeyedUnarchiver::unarchivedObject(classes, archive, options);
    if (!object) return describe("XPC error reply is no archived error", object.error());
    const auto* error = dynamic_cast<const plist::ErrorObject*>(object->get());
    if (!error) return corruptError("XPC error reply is no archived error");
    return error->error();
}

// Shared limits for unarchiving one value: the message byte cap, depth 64, at most 65536 objects
// ({1} << 16) and 4194304 bytes per value ({4} << 20).
plist::UnarchiverOptions argumentUnarchiverOptions(std::shared_ptr<const plist::ClassResolver> classes) {
    plist::UnarchiverOptions options;
    options.maxBytes = kMaxMessageBytes;
    options.maxDepth = 64;
    options.maxObjects = std::size_t{1} << 16;
    options.maxValueBytes = std::size_t{4} << 20;
    options.classes = std::move(classes);
    return options;
}

// The specs and values must pair up one to one. A nil object is sent as empty data, which
// decodeValues turns back into nil. An archiving failure is rewrapped as an invalid-value error
// that keeps the archiver's error as its underlying one.
Result<std::vector<WireValue>> encodeValues(std::span<const ArgumentSpec> specs,
                                            std::span<const Argument> values) {
    if (specs.size() != values.size())
        return invalidValue("Expected " + std::to_string(specs.size()) + " values, got " +
                            std::to_string(values.size()));
    std::vector<WireValue> wire;
    wire.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (specs[i].kind == ArgumentSpec::Kind::boolean) {
            const bool* flag = std::get_if<bool>(&values[i]);
            if (!flag) return invalidValue("Value " + std::to_string(i) + " must be a Boolean");
            wire.emplace_back(*flag);
            continue;
        }
        const plist::ObjectPtr* object = std::get_if<plist::ObjectPtr>(&values[i]);
        if (!object) return invalidValue("Value " + std::to_string(i) + " must be an object");
        if (!*object) {
            wire.emplace_back(Bytes{});
            continue;
        }
        Result<Bytes> archive = plist::KeyedArchiver::archivedData(*object, true);
        if (!archive) {
            Error error = invalidValue("Value " + std::to_string(i) +
                                       " cannot be archived: " + archive.error().description);
            error.underlying = std::make_shared<const Error>(archive.error());
            return error;
        }
        wire.emplace_back(std::move(*archive));
    }
    return wire;
}

// The mirror of encodeValues. A kind mismatch or count mismatch here is a corrupt-read error
// rather than an invalid value, because the fault lies in received data.
Result<std::vector<Argument>> decodeValues(std::span<const ArgumentSpec> specs,
                                           std::span<const WireValue> values, const ClassesForIndex& classes,
                                           std::shared_ptr<const plist::ClassResolver> resolver) {
    if (specs.size() != values.size())
        return corruptError("Expected " + std::to_string(specs.size()) + " values, got " +
                            std::to_string(values.size()));
    std::vector<Argument> decoded;
    decoded.reserve(values.size());
    // The options are built once and reused for every argument, moving the resolver in only once.
    const plist::UnarchiverOptions options = argumentUnarchiverOptions(std::move(resolver));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (specs[i].kind == ArgumentSpec::Kind::boolean) {
            const bool* flag = std::get_if<bool>(&values[i]);
            if (!flag) return corruptError("Value " + std::to_string(i) + " is no Boolean");
            decoded.emplace_back(*flag);
            continue;
        }
        const Bytes* archive = std::get_if<Bytes>(&values[i]);
        if (!archive) return corruptError("Value " + std::to_string(i) + " is no object");
        // Empty data means nil and is accepted without consulting any class set.
        if (archive->empty()) {
            decoded.emplace_back(plist::ObjectPtr{});
            continue;
        }
        // The class set is asked for by argument index, and a missing callback or a null set
        // rejects any non-nil object at that index.
        const plist::ClassSet* allowed = classes ? classes(i) : nullptr;
        if (!allowed) return corruptError("Value " + std::to_string(i) + " has no allowed classes");
        Result<plist::ObjectPtr> object =
            plist::KeyedUnarchiver::unarchivedObject(*allowed, *archive, options);
        if (!object) return describe("Value " + std::to_string(i), object.error());
        decoded.emplace_back(std::move(*object));
    }
    return decoded;
}

// ---- Datagrams ----

Result<void> sendDatagram(int socket, std::span<const std::uint8_t> bytes, std::span<const int> descriptors) {
    // Both caps are checked before the header is built, so the fixed control buffer below is
    // always large enough.
    if (bytes.size() > kMaxMessageBytes)
        return Error(std::string(kPosixErrorDomain), EMSGSIZE, "XPC datagram too long");
    if (descriptors.size() > kMaxMessageDescriptors)
        return Error(std::string(kPosixErrorDomain), EMSGSIZE, "Too many descriptors for one XPC datagram");
    iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // The buffer is sized for the maximum number of descriptors so it can live on the stack; only
    // CMSG_SPACE of the actual count is declared in msg_controllen.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors)];
    // With no descriptors, msg_control stays null and no control part is sent.
    if (!descriptors.empty()) {
        const std::size_t length = sizeof(int) * descriptors.size();
        std::memset(control, 0, sizeof control);
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(length);
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(message), descriptors.data(), length);
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        // Interrupted calls are retried.
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent >= 0) {
            // A datagram is sent whole or not at all, so a short count is reported as EIO.
            if (static_cast<std::size_t>(sent) != bytes.size())
                return Error(std::string(kPosixErrorDomain), EIO, "XPC datagram sent in part");
            return success();
        }
        if (errno != EINTR) return Error::posix(errno, "Cannot send an XPC datagram");
    }
}

ReceivedDatagram receiveDatagram(int socket, std::span<std::uint8_t> buffer) {
    ReceivedDatagram received;
    iovec io{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors)];
    header.msg_control = control;
    // The whole buffer is offered, so the kernel sets MSG_CTRUNC only when more descriptors arrive
    // than it can hold.
    header.msg_controllen = sizeof control;
    ssize_t count = -1;
    for (;;) {
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec from the moment it
        // arrives.
        count = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (count >= 0 || errno != EINTR) break;
    }
    if (count < 0) {
        received.status = ReceivedDatagram::Status::failed;
        received.error = Error::posix(errno, "Cannot receive an XPC datagram");
        return received;
    }
    // Take every descriptor that arrived, so each is closed whatever follows.
    bool strange = false;
    // Control parts other than SCM_RIGHTS are skipped but mark the datagram as bad; the walk still
    // goes on so that every descriptor is taken.
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) {
            strange = true;
            continue;
        }
        // A length shorter than the header leaves no safe way to find the next part, so the walk
        // stops.
        if (message->cmsg_len < CMSG_LEN(0)) {
            strange = true;
            break;
        }
        const std::size_t length = message->cmsg_len - CMSG_LEN(0);
        const unsigned char* data = CMSG_DATA(message);
        // Only whole ints are read, and any trailing bytes shorter than an int are ignored.
        for (std::size_t offset = 0; offset + sizeof(int) <= length; offset += sizeof(int)) {
            int fd = -1;
            std::memcpy(&fd, data + offset, sizeof fd);
            received.descriptors.emplace_back(fd);
        }
    }
    // Truncated data, a truncated or unexpected control part, or too many descriptors each make
    // the datagram malformed. The descriptors already taken are dropped and are not handed to the
    // caller.
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || strange ||
        received.descriptors.size() > kMaxMessageDescriptors) {
        received.descriptors.clear();
        received.status = ReceivedDatagram::Status::malformed;
        received.error =
            corruptError((header.msg_flags & MSG_TRUNC) != 0 ? "XPC datagram too long"
                                                             : "XPC datagram with a bad control part");
        return received;
    }
    // Zero bytes with no descriptors means the peer has ended; zero bytes with descriptors is
    // still a datagram, of size 0.
    if (count == 0 && received.descriptors.empty()) {
        received.status = ReceivedDatagram::Status::endOfFile;
        return received;
    }
    received.status = ReceivedDatagram::Status::datagram;
    // Only the first size bytes of the buffer hold the datagram.
    received.size = static_cast<std::size_t>(count);
    return received;
}

} // namespace plat::xpc
