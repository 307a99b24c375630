// The datagram codec: message shapes, argument values against signatures,
// and datagrams with descriptors over real SEQPACKET pairs.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/plist/plist.hpp"
#include "platform/xpc/message.hpp"
#include "connection_support.hpp"

namespace plat::xpc {
namespace {

namespace pl = plist;

using testing::SocketPair;

// Keyed-archives an object into the bytes the codec carries for an object argument. A failed
// archive is recorded as a test failure and yields empty bytes, so the caller still gets a value
// instead of aborting.
Bytes archive(const pl::ObjectPtr& object) {
    Result<Bytes> data = pl::KeyedArchiver::archivedData(object, true);
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : Bytes{};
}

// Serializes a raw property-list value, binary unless a format is given. This lets cases hand
// decodeMessage dictionaries that encodeMessage would never build. A failure is recorded and gives
// empty bytes.
Bytes plistBytes(const pl::Value& value, pl::Format format = pl::Format::binary) {
    Result<Bytes> data = pl::write(value, format);
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : Bytes{};
}

// Builds a call message and leaves every other field at its default, which the round-trip equality
// below then compares as well.
Message call(std::uint64_t id, std::string selector, std::vector<WireValue> arguments) {
    Message message;
    message.op = MessageOp::call;
    message.id = id;
    message.selector = std::move(selector);
    message.arguments = std::move(arguments);
    return message;
}

// Each message fills in only the fields its op uses. The decoder refuses keys that do not belong
// to an op (see "extra key" in the next test), so a round trip compares equal only when encoder
// and decoder agree on which fields go with which op.
TEST(XpcMessage, EveryOpEncodesAndDecodesBack) {
    Message reply;
    reply.op = MessageOp::reply;
    reply.id = 7;
    // Mixes empty data, a boolean and a real archive, so each argument shape has to survive
    // encoding and decoding.
    reply.arguments = {Bytes{}, true, archive(std::make_shared<pl::StringObject>("x"))};
    Message errorReply;
    errorReply.op = MessageOp::reply;
    errorReply.id = 8;
    // The error travels as archived bytes; the dereference requires archiveError to succeed.
    errorReply.error = *archiveError(corruptError("refused"));
    Message invalidate;
    invalidate.op = MessageOp::invalidate;
    Message lookup;
    lookup.op = MessageOp::lookupContext;
    lookup.id = 9;
    // The largest value that fits in 32 bits; the "lookup context too big" case in the next test
    // shows that 1 << 32 is refused.
    lookup.contextId = 0xFFFFFFFF;
    Message context;
    context.op = MessageOp::context;
    context.id = 10;
    // Copies the context message, including op and id 10, and adds only an error, so a context
    // reply is checked both with and without one.
    Message contextError = context;
    contextError.error = *archiveError(Error::posix(ESRCH));
    Message emptyReply;
    emptyReply.op = MessageOp::reply;
    // The largest 64-bit id checks that ids are carried without truncation. The message has no
    // error and an empty argument list. A decoded reply with neither key is refused below, so the
    // encoder has to write an empty args array here for the round trip to pass.
    emptyReply.id = std::numeric_limits<std::uint64_t>::max();

    const std::vector<Message> messages = {
        call(1, "echo:flag:reply:", {archive(std::make_shared<pl::StringObject>("a")), false}),
        call(2, "invalidateSnapshotsWithReply:", {}),
        reply,
        errorReply,
        invalidate,
        lookup,
        context,
        contextError,
        emptyReply};
    for (const Message& message : messages) {
        // Labels each failure with the op's name and id, so the failing message can be told apart
        // from the others.
        SCOPED_TRACE(std::string(messageOpName(message.op)) + " " + std::to_string(message.id));
        Result<Bytes> bytes = encodeMessage(message);
        ASSERT_TRUE(bytes.ok()) << bytes.error().debugDescription();
        // Every encoding starts with the binary property-list header; the "xml" case in the next
        // test shows that a decoder given another format refuses it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), 8), "bplist00");
        Result<Message> decoded = decodeMessage(*bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.error().debugDescription();
        EXPECT_EQ(*decoded, message);
    }
    // The errors come back from their archives intact. A corruptError keeps its text and lands in
    // the Cocoa domain with 4864, the same code every decode failure below reports. A POSIX error
    // keeps its domain and number.
    EXPECT_EQ(unarchiveError(*errorReply.error).description, "refused");
    EXPECT_TRUE(unarchiveError(*errorReply.error).is(kCocoaErrorDomain, 4864));
    EXPECT_TRUE(unarchiveError(*contextError.error).is(kPosixErrorDomain, ESRCH));
}

// Each case changes one thing in a well-formed call, or replaces the whole input. The last check
// decodes goodCall itself, so each failure is known to come from the edit.
TEST(XpcMessage, AnythingElseIsNoMessage) {
    using D = pl::Dictionary;
    const Bytes data = archive(std::make_shared<pl::StringObject>("a"));
    const D goodCall = {{"op", "call"}, {"id", 1}, {"sel", "a:"}, {"args", pl::Array{data, true}}};
    // Takes the dictionary by value, so goodCall stays unchanged from one case to the next;
    // without does the same.
    auto with = [](D dictionary, std::string key, pl::Value value) {
        dictionary.set(std::move(key), std::move(value));
        return dictionary;
    };
    auto without = [](D dictionary, std::string_view key) {
        dictionary.erase(key);
        return dictionary;
    };
    // One element past kMaxMessageArguments. Booleans are used because they are a valid argument
    // shape, so only the count is wrong.
    pl::Array tooMany(kMaxMessageArguments + 1, pl::Value(true));
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'}},
        {"xml", plistBytes(goodCall, pl::Format::xml)},
        {"array", plistBytes(pl::Array{"call"})},
        {"no op", plistBytes(without(goodCall, "op"))},
        {"unknown op", plistBytes(with(goodCall, "op", "shout"))},
        {"op no string", plistBytes(with(goodCall, "op", 1))},
        {"no id", plistBytes(without(goodCall, "id"))},
        {"negative id", plistBytes(with(goodCall, "id", -1))},
        {"real id", plistBytes(with(goodCall, "id", 1.5))},
        {"no selector", plistBytes(without(goodCall, "sel"))},
        {"empty selector", plistBytes(with(goodCall, "sel", ""))},
        {"long selector", plistBytes(with(goodCall, "sel", std::string(kMaxSelectorBytes + 1, 'a')))},
        {"no args", plistBytes(without(goodCall, "args"))},
        {"args no array", plistBytes(with(goodCall, "args", data))},
        {"string argument", plistBytes(with(goodCall, "args", pl::Array{"text"}))},
        {"nested argument", plistBytes(with(goodCall, "args", pl::Array{pl::Value(pl::Array{true})}))},
        {"too many arguments", plistBytes(with(goodCall, "args", tooMany))},
        {"extra key", plistBytes(with(goodCall, "error", data))},
        {"reply with both",
         plistBytes(D{{"op", "reply"}, {"id", 1}, {"args", pl::Array{}}, {"error", data}})},
        {"reply with neither", plistBytes(D{{"op", "reply"}, {"id", 1}})},
        {"reply error no data", plistBytes(D{{"op", "reply"}, {"id", 1}, {"error", "bad"}})},
        {"invalidate with id", plistBytes(D{{"op", "invalidate"}, {"id", 1}})},
        {"lookup without context", plistBytes(D{{"op", "lookupContext"}, {"id", 1}})},
        {"lookup context too big",
         plistBytes(D{{"op", "lookupContext"}, {"id", 1}, {"contextId", std::int64_t{1} << 32}})},
        {"context with args", plistBytes(D{{"op", "context"}, {"id", 1}, {"args", pl::Array{}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Message> decoded = decodeMessage(c.bytes);
        ASSERT_FALSE(decoded.ok());
        // Every rejection, from unparseable bytes to one misplaced key, reports the same Cocoa
        // domain and code.
        EXPECT_TRUE(decoded.error().is(kCocoaErrorDomain, 4864)) << decoded.error().debugDescription();
    }
    EXPECT_TRUE(decodeMessage(plistBytes(goodCall)).ok());
}

// An argument of exactly kMaxMessageBytes is already too big once the keys and framing around it
// are added. The refusal names EMSGSIZE.
TEST(XpcMessage, EncodingRefusesWhatDoesNotFit) {
    Result<Bytes> big = encodeMessage(call(1, "data:reply:", {Bytes(kMaxMessageBytes, 0x5A)}));
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(big.error().is(kPosixErrorDomain, EMSGSIZE));
    // An empty selector and one argument too many are refused on the sending side too, mirroring
    // the decode cases.
    EXPECT_FALSE(encodeMessage(call(1, "", {})).ok());
    EXPECT_FALSE(encodeMessage(call(1, "a:", std::vector<WireValue>(kMaxMessageArguments + 1, true))).ok());
    // Just under the limit fits.
    Result<Bytes> fits = encodeMessage(call(1, "data:reply:", {Bytes(kMaxMessageBytes - 1024, 0x5A)}));
    EXPECT_TRUE(fits.ok()) << fits.error().debugDescription();
}

TEST(XpcMessage, ValuesFollowTheSignature) {
    // One object slot limited to NSString, then one boolean. Specs and values pair up by position.
    const std::vector<ArgumentSpec> specs = {{ArgumentSpec::Kind::object, "NSString"},
                                             {ArgumentSpec::Kind::boolean, {}}};
    const pl::ClassSet strings = {"NSString"};
    // Hands the allowed class set to decodeValues for each argument index; here every index gets
    // the same set.
    const ClassesForIndex classes = [&](std::size_t) { return &strings; };

    std::vector<Argument> values = {std::make_shared<pl::StringObject>("hello"), true};
    // Objects become archived bytes, while booleans stay booleans on the wire.
    Result<std::vector<WireValue>> wire = encodeValues(specs, values);
    ASSERT_TRUE(wire.ok());
    Result<std::vector<Argument>> back = decodeValues(specs, *wire, classes, nullptr);
    ASSERT_TRUE(back.ok()) << back.error().debugDescription();
    // The decoded object is a fresh StringObject; a null result from the cast would mean decoding
    // built another class.
    auto* text = dynamic_cast<pl::StringObject*>(std::get<pl::ObjectPtr>((*back)[0]).get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->value(), "hello");
    EXPECT_TRUE(std::get<bool>((*back)[1]));

    // nil is empty data both ways.
    wire = encodeValues(specs, std::vector<Argument>{pl::ObjectPtr{}, false});
    ASSERT_TRUE(wire.ok());
    // A null object encodes as empty bytes rather than as an archive of nothing.
    EXPECT_TRUE(std::get<Bytes>((*wire)[0]).empty());
    back = decodeValues(specs, *wire, classes, nullptr);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<pl::ObjectPtr>((*back)[0]), nullptr);

    // Sending refuses counts and kinds that do not match.
    EXPECT_FALSE(encodeValues(specs, std::vector<Argument>{true, true}).ok());
    // One argument for two specs is refused, as are two booleans where an object is expected (the
    // line above).
    EXPECT_FALSE(encodeValues(specs, std::vector<Argument>{pl::ObjectPtr{}}).ok());

    struct Case {
        const char* name;
        std::vector<WireValue> wire;
    };
    // Receiving checks what sending checks, plus the archive itself. A number archive is well
    // formed but its class is not in the allowed set. Three bytes are no archive at all. Empty
    // bytes are accepted only as nil, so the "count" case fails on the count alone.
    const std::vector<Case> refused = {
        {"count", {Bytes{}}},
        {"boolean for object", {true, true}},
        {"object for boolean", {Bytes{}, Bytes{}}},
        {"class outside the set", {archive(pl::NumberObject::make(pl::Value(1))), true}},
        {"no archive", {Bytes{1, 2, 3}, true}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Result<std::vector<Argument>> decoded = decodeValues(specs, c.wire, classes, nullptr);
        ASSERT_FALSE(decoded.ok());
        EXPECT_TRUE(decoded.error().is(kCocoaErrorDomain, 4864)) << decoded.error().debugDescription();
    }
}

// Four bytes and both ends of a pipe go out in one sendDatagram and must come back together from
// one receiveDatagram.
TEST(XpcDatagram, BytesAndDescriptorsArriveTogether) {
    SocketPair pair;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const Bytes bytes = {1, 2, 3, 4};
    const int sent[] = {readEnd.get(), writeEnd.get()};
    ASSERT_TRUE(sendDatagram(pair.a.get(), bytes, sent).ok());

    // Sized to the largest datagram the codec allows; received.size says how much of it was
    // filled.
    Bytes buffer(kMaxMessageBytes);
    ReceivedDatagram received = receiveDatagram(pair.b.get(), buffer);
    ASSERT_EQ(received.status, ReceivedDatagram::Status::datagram);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.size)), bytes);
    ASSERT_EQ(received.descriptors.size(), 2u);
    // The receiver gets new descriptor numbers, so identity is checked by inode. Each received
    // copy must also carry close-on-exec.
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat original {
        }, arrived{};
        ASSERT_EQ(::fstat(sent[i], &original), 0);
        ASSERT_EQ(::fstat(received.descriptors[i].get(), &arrived), 0);
        EXPECT_EQ(original.st_ino, arrived.st_ino);
        EXPECT_EQ(::fcntl(received.descriptors[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }

    // Closing the sending end makes the next receive report endOfFile, not an error or an empty
    // datagram.
    pair.a.reset();
    EXPECT_EQ(receiveDatagram(pair.b.get(), buffer).status, ReceivedDatagram::Status::endOfFile);
}

TEST(XpcDatagram, SendingRefusesTooMuch) {
    SocketPair pair;
    const Bytes big(kMaxMessageBytes + 1, 0);
    // A payload one byte over kMaxMessageBytes is refused before sending.
    EXPECT_FALSE(sendDatagram(pair.a.get(), big).ok());
    // The same descriptor repeated still counts once per entry, so kMaxMessageDescriptors + 1
    // copies are refused.
    std::vector<int> many(kMaxMessageDescriptors + 1, pair.a.get());
    EXPECT_FALSE(sendDatagram(pair.a.get(), Bytes{1}, many).ok());
    // The largest datagram goes through the socket's default buffers.
    const int size = static_cast<int>(kMaxMessageBytes + 64 * 1024);
    // Raises the send buffer to the limit plus 64 KiB before the largest allowed send.
    ASSERT_EQ(::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    EXPECT_TRUE(sendDatagram(pair.a.get(), Bytes(kMaxMessageBytes, 1)).ok());
    Bytes buffer(kMaxMessageBytes);
    ReceivedDatagram received = receiveDatagram(pair.b.get(), buffer);
    EXPECT_EQ(received.status, ReceivedDatagram::Status::datagram);
    // A datagram of exactly kMaxMessageBytes fills the receive buffer completely and is reported
    // as a whole datagram.
    EXPECT_EQ(received.size, kMaxMessageBytes);
}

// Sends raw datagrams the codec never makes: the receiver calls them
// malformed and closes every descriptor that came with them.
TEST(XpcDatagram, OversizedDatagramsAndTooManyDescriptorsAreMalformed) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t descriptors;
    };
    // Each case breaks one receiver limit. Both carry at least one descriptor, so the test can
    // watch whether the receiver closes them.
    const std::vector<Case> cases = {{"300 KiB", 300 * 1024, 1}, {"nine descriptors", 16, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // A 1 MiB send buffer lets the 300 KiB datagram leave in a single sendmsg.
        const int size = 1 << 20;
        ASSERT_EQ(::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        // The descriptors are ends of a socket pair whose other end notices
        // when every copy is closed.
        int probe[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe), 0);
        UniqueFd watched(probe[0]), watcher(probe[1]);

        Bytes bytes(c.bytes, 7);
        iovec io{bytes.data(), bytes.size()};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        // Builds one SCM_RIGHTS control message by hand. CMSG_SPACE sizes the buffer and CMSG_LEN
        // the header for c.descriptors ints, all of them the same descriptor.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * c.descriptors));
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(sizeof(int) * c.descriptors);
        std::vector<int> fds(c.descriptors, watched.get());
        std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
        // The whole payload must be taken in one call. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        ASSERT_EQ(::sendmsg(pair.a.get(), &header, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
        // Drops the test's own copy, so the only remaining references to watched are the ones in
        // flight.
        watched.reset();

        Bytes buffer(kMaxMessageBytes);
        ReceivedDatagram received = receiveDatagram(pair.b.get(), buffer);
        EXPECT_EQ(received.status, ReceivedDatagram::Status::malformed);
        // A malformed datagram hands back no descriptors at all.
        EXPECT_TRUE(received.descriptors.empty());
        pollfd entry{watcher.get(), POLLIN, 0};
        // Waits up to ten seconds for watcher to become readable. A zero-byte read is end-of-file,
        // which the stream peer reports only after the receiver has closed every copy it got.
        ASSERT_EQ(::poll(&entry, 1, 10000), 1);
        char byte = 0;
        EXPECT_EQ(::read(watcher.get(), &byte, 1), 0) << "every copy of the descriptor is closed";
    }
}

} // namespace
} // namespace plat::xpc
