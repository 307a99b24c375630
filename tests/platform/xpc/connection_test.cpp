// Connections over real in-process SEQPACKET pairs: calls and replies, the
// checks on what arrives, the end of a connection, context lookups and
// descriptors travelling with objects.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "connection_support.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/plist/plist.hpp"
#include "platform/xpc/message.hpp"

namespace plat::xpc {
namespace {

using namespace testing;

// A descriptor as an object: its coding attaches the descriptor to the
// message and records the index ("fd"), or records a given index without
// attaching anything.
class FdBox final : public pl::Object {
  public:
    // Without a recorded index, the box owns the descriptor and attaches it when encoded. With an
    // index, fd may be empty and only the index is written, which lets a test name an attachment
    // the message does not carry.
    explicit FdBox(UniqueFd fd, std::optional<std::int64_t> recordedIndex = std::nullopt)
        : fd_(std::move(fd)), recordedIndex_(recordedIndex) {}
    int fd() const { return fd_.get(); }
    std::string className() const override { return "FdBox"; }
    bool supportsSecureCoding() const override { return true; }
    // Only keyed archiving is handled; other coders get nothing. The descriptor goes into the
    // Attachments list current on this thread, and the index it receives is stored under "fd" so
    // the receiver can take it back.
    void encode(pl::Coder& coder) const override {
        pl::KeyedArchiver* archiver = coder.asKeyedArchiver();
        if (!archiver) return;
        if (recordedIndex_) return archiver->encodeInt64(*recordedIndex_, "fd");
        Attachments* attachments = Attachments::current();
        std::optional<std::int64_t> index = attachments ? attachments->attach(fd_.get()) : std::nullopt;
        // If there is no current list, or the list refuses the descriptor, the whole archive fails
        // with code 4866 in the Cocoa domain instead of writing a missing index.
        if (!index)
            return archiver->failWithError(Error(std::string(kCocoaErrorDomain), 4866, "no attachment"));
        archiver->encodeInt64(*index, "fd");
    }

  private:
    UniqueFd fd_;
    std::optional<std::int64_t> recordedIndex_;
};

// Decodes a box by taking the descriptor at the stored index from the attachments of the message
// being decoded. Both failures go through failWithError and return nullptr; the test below shows a
// missing index ending as a 4864 error reply.
class FdBoxClass final : public pl::DecodableClass {
  public:
    std::string name() const override { return "FdBox"; }
    bool supportsSecureCoding() const override { return true; }
    pl::ObjectPtr make(pl::KeyedUnarchiver& coder) const override {
        Attachments* attachments = Attachments::current();
        if (!attachments) {
            coder.failWithError(corruptError("no message"));
            return nullptr;
        }
        // take hands back a new descriptor for the same file (see the attachments test); its error
        // for a bad index becomes the decoding error.
        Result<UniqueFd> fd = attachments->take(coder.decodeInt64("fd"));
        if (!fd) {
            coder.failWithError(fd.error());
            return nullptr;
        }
        return std::make_shared<FdBox>(std::move(*fd));
    }
};

// Knows only FdBox: the class object is made once and shared, and any other name gets nullptr.
class FdBoxResolver final : public pl::ClassResolver {
  public:
    pl::ClassPtr lookUp(std::string_view name) const override {
        static const auto cls = std::make_shared<FdBoxClass>();
        return name == "FdBox" ? cls : nullptr;
    }
};

// Two descriptors with the same inode refer to the same file even when their numbers differ, which
// is how the tests tell that a descriptor really travelled.
ino_t inodeOf(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

class XpcConnection : public ::testing::Test {
  protected:
    // The serving side: exports the test protocol with echo unless told
    // otherwise; the calling side calls it.
    void start(InvokeFunction function = {}, Connection::Options serverOptions = {},
               const Protocol& clientProtocol = testProtocol()) {
        // The pair's first end serves and the second calls. The server gets the FdBox resolver
        // only when its options bring no class resolver, so a test may pass its own options and
        // still decode boxes. Both sides are fully set up before either is resumed.
        SocketPair pair;
        if (!serverOptions.classes) serverOptions.classes = std::make_shared<FdBoxResolver>();
        server = Connection::make(std::move(pair.a), serverOptions);
        server->setExportedInterface(Interface(testProtocol()));
        // An empty function selects the default echo behaviour.
        server->setExportedObject(std::make_shared<FunctionObject>(function ? std::move(function) : echo()));
        countHandlers(*server, serverCounts);
        Connection::Options clientOptions;
        clientOptions.classes = std::make_shared<FdBoxResolver>();
        client = Connection::make(std::move(pair.b), clientOptions);
        client->setRemoteObjectInterface(Interface(clientProtocol));
        countHandlers(*client, clientCounts);
        server->resume();
        client->resume();
    }

    // Invalidates whichever sides still exist; a test that reset client leaves only the server to
    // end.
    void TearDown() override {
        if (client) client->invalidate();
        if (server) server->invalidate();
    }

    // echo:flag: answers (text, !flag); data: answers (data, nil) or 300 KiB
    // for a one-byte "B"; box: answers (box, nil); note: is counted.
    InvokeFunction echo() {
        // Indexes the arguments without checking them: the tests below show that calls not
        // matching the exported interface never reach the object.
        return [this](const MethodSignature& method, std::vector<Argument> arguments,
                      std::optional<ReplyBlock> reply) {
            ++invocations;
            // offQueue counts invocations that did not run on the server's queue; the tests expect
            // it to stay 0.
            if (!server->queue()->isCurrent()) ++offQueue;
            if (method.selector == "echo:flag:reply:") {
                {
                    std::lock_guard lock(mutex);
                    served.push_back(stringOf(arguments[0]));
                }
                (*reply)({arguments[0], !std::get<bool>(arguments[1])});
            } else if (method.selector == "data:reply:") {
                const auto* data =
                    dynamic_cast<const pl::DataObject*>(std::get<pl::ObjectPtr>(arguments[0]).get());
                // A single 'B' byte asks for a 300 KiB reply, which pushes a reply past the
                // message size limit; any other data is sent back as it came.
                if (data && data->value() == Bytes{'B'})
                    (*reply)({std::make_shared<pl::DataObject>(Bytes(300 * 1024, 1)), pl::ObjectPtr{}});
                else
                    (*reply)({arguments[0], pl::ObjectPtr{}});
            } else if (method.selector == "box:reply:") {
                (*reply)({arguments[0], pl::ObjectPtr{}});
            } else if (method.selector == "note:") {
                ++notes;
            }
        };
    }

    // Calls echo with a string and a flag and waits at most kWait; the reply holds the string and
    // the negated flag.
    Result<std::vector<Argument>> echoSync(std::string text, bool value = false) {
        return client->callSync("echo:flag:reply:", {string(std::move(text)), value}, kWait);
    }

    std::shared_ptr<Connection> server, client;
    std::shared_ptr<HandlerCounts> serverCounts = std::make_shared<HandlerCounts>();
    std::shared_ptr<HandlerCounts> clientCounts = std::make_shared<HandlerCounts>();
    // The echo function updates these counters on the server's queue while the test reads them
    // from its own thread.
    std::atomic<int> invocations{0}, offQueue{0}, notes{0};
    std::mutex mutex;
    // Strings in the order echo served them, guarded by mutex.
    std::vector<std::string> served;
};

// 300 asynchronous calls must be served and answered in sending order, each on its connection's
// queue.
TEST_F(XpcConnection, CallsRunInOrderOnTheQueueAndRepliesComeBackInOrder) {
    start();
    constexpr int kCalls = 300;
    std::mutex replyMutex;
    std::vector<std::pair<std::string, bool>> replies;
    std::atomic<int> repliesOffQueue{0};
    for (int i = 0; i < kCalls; ++i) {
        // The flag is true for every third call and echo negates it: call 0 sends true and gets
        // false, call 1 sends false and gets true.
        Result<void> sent =
            client->call("echo:flag:reply:", {string(std::to_string(i)), i % 3 == 0},
                         [&](Result<std::vector<Argument>> reply) {
                             // Reply functions are expected to run on the client's queue, not on
                             // the thread that made the call.
                             if (!client->queue()->isCurrent()) ++repliesOffQueue;
                             ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
                             std::lock_guard lock(replyMutex);
                             replies.emplace_back(stringOf((*reply)[0]), std::get<bool>((*reply)[1]));
                         });
        ASSERT_TRUE(sent.ok()) << sent.error().debugDescription();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(replyMutex);
        // Waits until every reply has arrived; the order is checked afterwards under the same
        // lock.
        return replies.size() == kCalls;
    }));
    std::lock_guard lock(replyMutex);
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(served[static_cast<std::size_t>(i)], std::to_string(i));
        EXPECT_EQ(replies[static_cast<std::size_t>(i)].first, std::to_string(i));
        EXPECT_EQ(replies[static_cast<std::size_t>(i)].second, i % 3 != 0);
    }
    // Both are zero: invocations ran only on the server's queue and replies only on the client's.
    EXPECT_EQ(offQueue, 0);
    EXPECT_EQ(repliesOffQueue, 0);
}

TEST_F(XpcConnection, NilAndBooleansTravel) {
    start();
    for (bool value : {true, false}) {
        // A nil object is sent as an empty ObjectPtr and comes back as nullptr, while the Boolean
        // comes back negated.
        Result<std::vector<Argument>> reply =
            client->callSync("echo:flag:reply:", {pl::ObjectPtr{}, value}, kWait);
        ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
        ASSERT_EQ(reply->size(), 2u);
        EXPECT_EQ(std::get<pl::ObjectPtr>((*reply)[0]), nullptr);
        EXPECT_EQ(std::get<bool>((*reply)[1]), !value);
    }
    // A method without a reply is done once sent.
    Result<std::vector<Argument>> note = client->callSync("note:", {string("n")}, kWait);
    ASSERT_TRUE(note.ok());
    // The empty result arrives as soon as the note is sent; the server counts it later.
    EXPECT_TRUE(note->empty());
    EXPECT_TRUE(eventually([&] { return notes == 1; }));
}

// Each bad call is refused by the sender itself: call returns an error, the reply function never
// runs, and the connection stays valid.
TEST_F(XpcConnection, SendingRefusesWhatTheRemoteInterfaceDoesNotDeclare) {
    start();
    struct Case {
        const char* name;
        std::string selector;
        std::vector<Argument> values;
    };
    // 300 KiB is over the message size limit, so that call cannot be sent as one message.
    const std::vector<Case> cases = {
        {"unknown selector", "shout:reply:", {string("a")}},
        {"too few values", "echo:flag:reply:", {string("a")}},
        {"object for a Boolean", "echo:flag:reply:", {string("a"), string("b")}},
        {"Boolean for an object", "echo:flag:reply:", {true, true}},
        {"300 KiB", "data:reply:", {std::make_shared<pl::DataObject>(Bytes(300 * 1024, 2))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = false;
        Result<void> sent = client->call(c.selector, c.values, [&](auto) { called = true; });
        EXPECT_FALSE(sent.ok());
        EXPECT_FALSE(called);
    }
    EXPECT_TRUE(client->isValid());
    EXPECT_TRUE(echoSync("still there").ok());
    // Only the final echo reached the server, so none of the refused calls was sent.
    EXPECT_EQ(invocations, 1);
}

// The serving side checks every call against its own interface; the peer
// here declares the methods otherwise.
TEST_F(XpcConnection, RefusedCallsGetAnErrorReplyAndTheConnectionStays) {
    // The client uses the skewed view of the protocol, so it sends calls its own checks allow but
    // the server's interface does not.
    start({}, {}, skewedProtocol());
    struct Case {
        const char* name;
        std::string selector;
        std::vector<Argument> values;
    };
    // The last two cases send objects whose classes the server's signature does not allow: a
    // number where a string is declared, and an array holding a string.
    const std::vector<Case> cases = {
        {"unknown selector", "shout:reply:", {string("a")}},
        {"object for a Boolean", "echo:flag:reply:", {string("a"), string("b")}},
        {"argument count", "data:reply:", {pl::ObjectPtr{}, pl::ObjectPtr{}}},
        {"class outside the set",
         "echo:flag:reply:",
         {pl::NumberObject::make(pl::Value(1)), pl::ObjectPtr{}}},
        {"subclass of nothing allowed",
         "echo:flag:reply:",
         {std::make_shared<pl::ArrayObject>(std::vector<pl::ObjectPtr>{string("x")}), pl::ObjectPtr{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<Argument>> reply = client->callSync(c.selector, c.values, kWait);
        ASSERT_FALSE(reply.ok());
        // Each refusal comes back as a reply with code 4864 in the Cocoa domain, and neither side
        // ends the connection.
        EXPECT_TRUE(reply.error().is(kCocoaErrorDomain, 4864)) << reply.error().debugDescription();
        EXPECT_TRUE(server->isValid());
        EXPECT_TRUE(client->isValid());
    }
    // A refused call to a method without a reply gets no answer at all.
    ASSERT_TRUE(client->call("note:", {pl::NumberObject::make(pl::Value(1))}).ok());
    // None of the refused calls, the note included, reached the exported object.
    EXPECT_EQ(invocations, 0);

    // With the matching protocol, the same connection serves again. No handler ran on the server
    // side at any point.
    client->setRemoteObjectInterface(Interface(testProtocol()));
    Result<std::vector<Argument>> good = echoSync("good", true);
    ASSERT_TRUE(good.ok()) << good.error().debugDescription();
    EXPECT_EQ(stringOf((*good)[0]), "good");
    EXPECT_EQ(invocations, 1);
    EXPECT_EQ(serverCounts->invalidated + serverCounts->interrupted, 0);
}

TEST_F(XpcConnection, RepliesOutsideTheReplyClassesFailTheCallOnly) {
    // The server answers echo with a number where the caller expects a string.
    start([](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock> reply) {
        // The client checks reply classes as well: this reply fails only its own call with 4864
        // and leaves the connection open.
        if (reply) (*reply)({pl::NumberObject::make(pl::Value(5)), true});
    });
    Result<std::vector<Argument>> reply = echoSync("a");
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().is(kCocoaErrorDomain, 4864));
    EXPECT_TRUE(client->isValid());
}

TEST_F(XpcConnection, RepliesThatCannotBeSentBecomeErrorReplies) {
    start([this](const MethodSignature& method, std::vector<Argument> arguments,
                 std::optional<ReplyBlock> reply) {
        // Only echo is broken; other selectors fall through to the default echo, so the data calls
        // below still work.
        if (method.selector == "echo:flag:reply:")
            (*reply)({true, true}); // a Boolean where the signature has an object
        else
            echo()(method, std::move(arguments), std::move(reply));
    });
    Result<std::vector<Argument>> wrongKind = echoSync("a");
    ASSERT_FALSE(wrongKind.ok());
    // A reply the server cannot encode still reaches the caller, as an error carrying code 4866 in
    // the Cocoa domain.
    EXPECT_TRUE(wrongKind.error().is(kCocoaErrorDomain, 4866)) << wrongKind.error().debugDescription();

    // 300 KiB of reply.
    Result<std::vector<Argument>> big =
        client->callSync("data:reply:", {std::make_shared<pl::DataObject>(Bytes{'B'})}, kWait);
    ASSERT_FALSE(big.ok());
    // The 300 KiB reply is over the limit on the server side, and the caller gets EMSGSIZE in the
    // POSIX domain instead.
    EXPECT_TRUE(big.error().is(kPosixErrorDomain, EMSGSIZE)) << big.error().debugDescription();
    EXPECT_TRUE(client->isValid());

    // Just under the limit goes through both ways.
    Result<std::vector<Argument>> large = client->callSync(
        "data:reply:", {std::make_shared<pl::DataObject>(Bytes(kMaxMessageBytes - 4096, 3))}, kWait);
    ASSERT_TRUE(large.ok()) << large.error().debugDescription();
    const auto* data = dynamic_cast<const pl::DataObject*>(std::get<pl::ObjectPtr>((*large)[0]).get());
    ASSERT_NE(data, nullptr);
    // kMaxMessageBytes less 4096 stays within the limit even with the rest of the message added,
    // both for the call and for its echoed reply, and the data arrives whole.
    EXPECT_EQ(data->value().size(), kMaxMessageBytes - 4096);
}

TEST_F(XpcConnection, ADroppedReplyBlockAnswersWithAnError) {
    start([](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock> reply) {
        std::optional<ReplyBlock> moved = std::move(reply); // dropped uncalled here
    });
    Result<std::vector<Argument>> reply = echoSync("a");
    ASSERT_FALSE(reply.ok());
    // Dropping the block uncalled still answers the caller, with 4864, instead of leaving the call
    // pending.
    EXPECT_TRUE(reply.error().is(kCocoaErrorDomain, 4864)) << reply.error().debugDescription();
    EXPECT_TRUE(client->isValid());
}

TEST_F(XpcConnection, WithoutAnExportedObjectCallsGetAnErrorReply) {
    start();
    // The exported object is removed after start, so calls now get a 4864 error reply.
    server->setExportedObject(nullptr);
    Result<std::vector<Argument>> reply = echoSync("a");
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().is(kCocoaErrorDomain, 4864));
}

TEST_F(XpcConnection, AReplyBlockMayAnswerLaterFromAnotherThreadOnce) {
    Box<std::shared_ptr<ReplyBlock>> stash;
    // The block is moved into a shared_ptr so it outlives invoke and can be handed to another
    // thread through the box.
    start([&](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock> reply) {
        stash.set(std::make_shared<ReplyBlock>(std::move(*reply)));
    });
    Box<Result<std::vector<Argument>>> answer;
    ASSERT_TRUE(
        client->call("echo:flag:reply:", {string("later"), false}, [&](auto reply) { answer.set(reply); })
            .ok());
    std::optional<std::shared_ptr<ReplyBlock>> block = stash.wait();
    ASSERT_TRUE(block);
    // Answering from another thread is allowed; the second call of the block must not produce a
    // second reply.
    std::thread([&] {
        (**block)({string("from a thread"), true});
        (**block)({string("twice"), false});
    }).join();
    // wait returns after the first reply or after kWait.
    std::optional<Result<std::vector<Argument>>> reply = answer.wait();
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(stringOf((**reply)[0]), "from a thread");
    // The second call sent nothing: the next reply belongs to the next call.
    block->reset();
    EXPECT_TRUE(client->isValid());
}

TEST_F(XpcConnection, CallSyncGivesUpAfterItsTimeout) {
    Box<std::shared_ptr<ReplyBlock>> stash;
    start([&](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock> reply) {
        stash.set(std::make_shared<ReplyBlock>(std::move(*reply)));
    });
    // The server never answers before the test calls the stashed block, so after 20 ms callSync
    // gives up with ETIMEDOUT in the POSIX domain.
    Result<std::vector<Argument>> reply = client->callSync("echo:flag:reply:", {string("a"), false}, 20ms);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().is(kPosixErrorDomain, ETIMEDOUT));
    // The late reply finds nobody waiting; the connection goes on.
    std::optional<std::shared_ptr<ReplyBlock>> block = stash.wait();
    ASSERT_TRUE(block);
    (**block)({string("late"), true});
    // A reply that matches no waiting call does not end the connection.
    EXPECT_TRUE(client->isValid());
}

TEST_F(XpcConnection, InvalidateRunsTheInvalidationHandlerOnBothSidesOnce) {
    // The server keeps every reply block without answering.
    std::mutex stashMutex;
    std::vector<ReplyBlock> stash;
    // Each reply block is kept unanswered, so both calls below stay pending until the client is
    // invalidated.
    start([&](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock> reply) {
        std::lock_guard lock(stashMutex);
        stash.push_back(std::move(*reply));
    });
    auto stashed = [&] {
        std::lock_guard lock(stashMutex);
        return stash.size();
    };
    std::atomic<int> answers{0};
    Box<Error> pendingError;
    ASSERT_TRUE(client
                    ->call("echo:flag:reply:", {string("pending"), false},
                           [&](Result<std::vector<Argument>> r) {
                               ++answers;
                               if (!r.ok()) pendingError.set(r.error());
                           })
                    .ok());
    Box<Result<std::vector<Argument>>> syncAnswer;
    // callSync blocks, so it runs on its own thread while this one invalidates.
    std::thread waiting([&] {
        syncAnswer.set(client->callSync("echo:flag:reply:", {string("sync"), false}, kWait));
    });
    // Both calls reach the server before the invalidation, so both are pending replies rather than
    // unsent calls.
    ASSERT_TRUE(eventually([&] { return stashed() == 2; }));

    client->invalidate();
    // The second invalidate changes nothing: each handler is counted only once below.
    client->invalidate();
    waiting.join();
    std::optional<Error> error = pendingError.wait();
    ASSERT_TRUE(error);
    // Both the asynchronous and the synchronous pending call end with code 4097 in the Cocoa
    // domain.
    EXPECT_TRUE(error->is(kCocoaErrorDomain, 4097));
    std::optional<Result<std::vector<Argument>>> sync = syncAnswer.wait();
    ASSERT_TRUE(sync);
    ASSERT_FALSE(sync->ok());
    EXPECT_TRUE(sync->error().is(kCocoaErrorDomain, 4097));

    EXPECT_TRUE(eventually([&] { return serverCounts->invalidated == 1 && clientCounts->invalidated == 1; }));
    EXPECT_FALSE(client->isValid());
    // Invalidating one side also ends the server, through its invalidation handler rather than its
    // interruption handler.
    EXPECT_TRUE(eventually([&] { return !server->isValid(); }));
    // Late replies and calls go nowhere.
    {
        std::lock_guard lock(stashMutex);
        // Answering after the end sends nothing the client could count.
        for (ReplyBlock& block : stash)
            block({string("late"), true});
        stash.clear();
    }
    Result<void> after = client->call("echo:flag:reply:", {string("after"), false}, [&](auto) { ++answers; });
    ASSERT_FALSE(after.ok());
    // A call on an invalidated connection fails at once with 4097, and its reply function never
    // runs.
    EXPECT_TRUE(after.error().is(kCocoaErrorDomain, 4097));
    // Running an empty block synchronously on each queue waits until the work already queued there
    // has run, so the counts below are final.
    client->queue()->sync([] {});
    server->queue()->sync([] {});
    // Only the pending asynchronous call was ever answered, with its error.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(serverCounts->invalidated, 1);
    EXPECT_EQ(clientCounts->invalidated, 1);
    EXPECT_EQ(serverCounts->interrupted + clientCounts->interrupted, 0);
}

TEST_F(XpcConnection, EndOfFileWithoutInvalidateRunsTheInterruptionHandler) {
    start();
    std::atomic<int> answers{0};
    Box<Error> pendingError;
    // The call below stays pending: the server's queue is held.
    std::mutex hold;
    // While this lock is held, the block queued on the server cannot finish.
    std::unique_lock held(hold);
    server->queue()->async([&] { std::lock_guard wait(hold); });
    ASSERT_TRUE(client
                    ->call("echo:flag:reply:", {string("pending"), false},
                           [&](Result<std::vector<Argument>> r) {
                               ++answers;
                               if (!r.ok()) pendingError.set(r.error());
                           })
                    .ok());
    // The queue is kept so the test can still wait on it after the client is gone.
    auto clientQueue = client->queue();
    client.reset(); // dropped without invalidate
    std::optional<Error> error = pendingError.wait();
    ASSERT_TRUE(error);
    // Dropping the client still answers its pending call, with 4097, before the server is free to
    // serve it.
    EXPECT_TRUE(error->is(kCocoaErrorDomain, 4097));
    held.unlock();

    // To the server, end of file without an invalidate message is an interruption, not an
    // invalidation.
    EXPECT_TRUE(eventually([&] { return serverCounts->interrupted == 1; }));
    server->queue()->sync([] {});
    clientQueue->sync([] {});
    EXPECT_FALSE(server->isValid());
    EXPECT_EQ(serverCounts->invalidated, 0);
    // A dropped connection runs no handlers of its own.
    EXPECT_EQ(clientCounts->invalidated + clientCounts->interrupted, 0);
    EXPECT_EQ(answers, 1);
    // Afterwards the handlers are gone: invalidating runs nothing more.
    server->invalidate();
    server->queue()->sync([] {});
    EXPECT_EQ(serverCounts->invalidated, 0);
    EXPECT_EQ(serverCounts->interrupted, 1);
}

// The handler pattern of an extension: the interruption handler holds the
// connection weakly and invalidates it, which runs the invalidation handler.
TEST_F(XpcConnection, AnInterruptionHandlerThatInvalidatesRunsTheInvalidationHandlerAfterIt) {
    start();
    std::mutex logMutex;
    std::vector<std::string> log;
    auto note = [&](std::string line) {
        std::lock_guard lock(logMutex);
        log.push_back(std::move(line));
    };
    server->setInvalidationHandler([&] { note("invalidated"); });
    // The handler holds the connection weakly; a strong capture would keep the server alive
    // through its own handler.
    std::weak_ptr<Connection> weak = server;
    server->setInterruptionHandler([&, weak] {
        note("interrupted");
        if (auto strong = weak.lock()) strong->invalidate();
    });
    // Dropping the client makes the server see end of file, which runs the interruption handler.
    client.reset();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(logMutex);
        return log.size() == 2;
    }));
    server->queue()->sync([] {});
    std::lock_guard lock(logMutex);
    // The invalidation started inside the interruption handler is logged after it.
    EXPECT_EQ(log, (std::vector<std::string>{"interrupted", "invalidated"}));
}

TEST_F(XpcConnection, TheEndDropsHandlersAndTheExportedObjectBreakingCycles) {
    // Runs once for each way a connection can end. In both, the connection and its exported object
    // must be freed when only the handler cycle still holds them.
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interruption" : "invalidation");
        SocketPair pair;
        auto exported = std::make_shared<FunctionObject>(echo());
        std::weak_ptr<FunctionObject> exportedWatch = exported;
        auto connection = Connection::make(std::move(pair.a));
        std::weak_ptr<Connection> connectionWatch = connection;
        connection->setExportedInterface(Interface(testProtocol()));
        connection->setExportedObject(std::move(exported));
        // Both handlers hold the connection strongly: a cycle until the end.
        connection->setInvalidationHandler([connection] {});
        connection->setInterruptionHandler([connection] {});
        connection->resume();
        // Our last outside reference is gone; only the handlers keep the connection alive now, as
        // the next check shows.
        connection.reset();
        EXPECT_FALSE(connectionWatch.expired());
        if (interrupt) {
            pair.b.reset();
        } else {
            // A hand-built invalidate message from the raw end ends the connection by
            // invalidation; resetting pair.b ends it by end of file instead.
            Message invalidate;
            invalidate.op = MessageOp::invalidate;
            ASSERT_TRUE(sendDatagram(pair.b.get(), *encodeMessage(invalidate)).ok());
        }
        // Both weak pointers expiring show that the end released the handlers and the exported
        // object.
        EXPECT_TRUE(eventually([&] { return connectionWatch.expired() && exportedWatch.expired(); }));
    }
}

// A resumed peer may send before the other side resumes.
TEST_F(XpcConnection, NothingIsReadBeforeResume) {
    SocketPair pair;
    auto lazy = Connection::make(std::move(pair.a));
    lazy->setExportedInterface(Interface(testProtocol()));
    std::atomic<int> calls{0};
    lazy->setExportedObject(std::make_shared<FunctionObject>(
        [&](const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock>) { ++calls; }));
    client = Connection::make(std::move(pair.b));
    client->setRemoteObjectInterface(Interface(testProtocol()));
    client->resume();
    // The note has no reply, so the call succeeds as soon as it is sent.
    ASSERT_TRUE(client->call("note:", {string("early")}).ok());
    // An unresumed connection gets 50 ms to deliver the note, and the count must still be 0.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 0);
    lazy->resume();
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    lazy->invalidate();
}

// Raw peers write datagrams no connection would send: the receiver
// invalidates itself, tells the peer, and closes what came with it.
TEST(XpcConnectionRaw, DatagramsThatAreNoMessageInvalidateTheReceiver) {
    using D = pl::Dictionary;
    struct Case {
        const char* name;
        Bytes bytes;
        // Number of copies of one descriptor sent with the datagram; 0 sends none.
        std::size_t descriptors = 0;
    };
    // Encodes a property list, in binary unless told otherwise.
    auto binary = [](const pl::Value& value, pl::Format format = pl::Format::binary) {
        return *pl::write(value, format);
    };
    // The cases are: bytes that are no property list, a datagram over the size limit, an XML
    // message instead of binary, a dictionary without an op, a call without arguments, and a valid
    // invalidate carrying nine descriptors.
    const std::vector<Case> cases = {
        {"garbage", Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
        {"300 KiB", Bytes(300 * 1024, 'x')},
        {"xml message", binary(D{{"op", "invalidate"}}, pl::Format::xml)},
        {"no op", binary(D{{"id", 1}})},
        {"call without args", binary(D{{"op", "call"}, {"id", 1}, {"sel", "note:"}})},
        {"nine descriptors", binary(D{{"op", "invalidate"}}), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        auto counts = std::make_shared<HandlerCounts>();
        auto receiver = Connection::make(std::move(pair.a));
        receiver->setExportedInterface(Interface(testProtocol()));
        countHandlers(*receiver, counts);
        receiver->resume();

        const int size = 1 << 20;
        // A 1 MiB send buffer lets the 300 KiB datagram go out in one sendmsg.
        ASSERT_EQ(::setsockopt(pair.b.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        int probe[2];
        // One end of a stream pair is sent as the descriptors. Once every copy of it is closed,
        // reading the other end gives end of file.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe), 0);
        UniqueFd watched(probe[0]), watcher(probe[1]);
        iovec io{const_cast<std::uint8_t*>(c.bytes.data()), c.bytes.size()};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        // The buffer holds at least one descriptor; control data is attached only when the case
        // has descriptors.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(c.descriptors, 1)));
        if (c.descriptors) {
            header.msg_control = control.data();
            header.msg_controllen = CMSG_SPACE(sizeof(int) * c.descriptors);
            cmsghdr* message = CMSG_FIRSTHDR(&header);
            message->cmsg_level = SOL_SOCKET;
            message->cmsg_type = SCM_RIGHTS;
            message->cmsg_len = CMSG_LEN(sizeof(int) * c.descriptors);
            // Every slot carries the same descriptor, so the receiver gets that many copies.
            std::vector<int> fds(c.descriptors, watched.get());
            std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(::sendmsg(pair.b.get(), &header, MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()))
            << std::strerror(errno);
        // Closing our own copy leaves only the copies the receiver got.
        watched.reset();

        // The peer hears "invalidate", then end of file.
        Bytes buffer(kMaxMessageBytes);
        ReceivedDatagram received = receiveDatagram(pair.b.get(), buffer);
        ASSERT_EQ(received.status, ReceivedDatagram::Status::datagram);
        Result<Message> message = decodeMessage(std::span(buffer).first(received.size));
        ASSERT_TRUE(message.ok());
        EXPECT_EQ(message->op, MessageOp::invalidate);
        // After sending invalidate the receiver closes its end, so the next receive reports end of
        // file.
        EXPECT_EQ(receiveDatagram(pair.b.get(), buffer).status, ReceivedDatagram::Status::endOfFile);

        // Bad input ends the receiver by invalidation, never by interruption.
        EXPECT_TRUE(eventually([&] { return counts->invalidated == 1; }));
        receiver->queue()->sync([] {});
        EXPECT_EQ(counts->interrupted, 0);
        EXPECT_FALSE(receiver->isValid());
        if (c.descriptors) {
            char byte = 0;
            // A read of 0 means no copy of the sent descriptor is still open, so the receiver
            // closed every one it got.
            EXPECT_EQ(::read(watcher.get(), &byte, 1), 0) << "the descriptors that came are closed";
        }
    }
}

// Well-formed messages whose first argument cannot be decoded are refused one call at a time: each
// gets an error reply with its id, and the connection stays.
TEST(XpcConnectionRaw, BadArchivesAndUnknownClassesGetErrorReplies) {
    SocketPair pair;
    auto counts = std::make_shared<HandlerCounts>();
    auto receiver = Connection::make(std::move(pair.a));
    receiver->setExportedInterface(Interface(testProtocol()));
    std::atomic<int> calls{0};
    receiver->setExportedObject(std::make_shared<FunctionObject>(
        [&](const MethodSignature&, std::vector<Argument> arguments, std::optional<ReplyBlock> reply) {
            ++calls;
            if (reply) (*reply)({arguments[0], true});
        }));
    countHandlers(*receiver, counts);
    receiver->resume();

    // An object of a class the receiver's runtime does not know.
    class Mystery final : public pl::Object {
      public:
        std::string className() const override { return "Mystery"; }
        // Its superclass names include NSString, which the signature allows, yet the receiver
        // knows no class named Mystery.
        std::vector<std::string> superclassNames() const override { return {"NSString", "NSObject"}; }
        bool supportsSecureCoding() const override { return true; }
    };
    struct Case {
        const char* name;
        WireValue first;
    };
    const std::vector<Case> cases = {
        {"no archive", Bytes{0, 1, 2, 3}},
        {"property list, no archive", *pl::write(pl::Value(pl::Array{1}), pl::Format::binary)},
        {"unknown class", *pl::KeyedArchiver::archivedData(std::make_shared<Mystery>(), true)},
    };
    Bytes buffer(kMaxMessageBytes);
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message call;
        call.op = MessageOp::call;
        // id is incremented before use, so ids start at 2; each reply must carry its call's id.
        call.id = ++id;
        call.selector = "echo:flag:reply:";
        call.arguments = {c.first, true};
        ASSERT_TRUE(sendDatagram(pair.b.get(), *encodeMessage(call)).ok());
        ReceivedDatagram received = receiveDatagram(pair.b.get(), buffer);
        ASSERT_EQ(received.status, ReceivedDatagram::Status::datagram);
        Result<Message> reply = decodeMessage(std::span(buffer).first(received.size));
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->op, MessageOp::reply);
        EXPECT_EQ(reply->id, id);
        ASSERT_TRUE(reply->error);
        // The error travels as an archive inside the reply and is unarchived to check its code.
        EXPECT_TRUE(unarchiveError(*reply->error).is(kCocoaErrorDomain, 4864));
    }
    // No call reached the exported object.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(receiver->isValid());
    EXPECT_EQ(counts->invalidated + counts->interrupted, 0);
    receiver->invalidate();
}

TEST_F(XpcConnection, LookupContextIsAnsweredOffTheQueue) {
    Connection::Options options;
    // Answers lookups for id 42 only, with a memory file holding "context 42"; any other id gets
    // ESRCH.
    options.contextProvider = [](std::uint32_t id) -> Result<UniqueFd> {
        if (id != 42) return Error::posix(ESRCH, "no such context");
        UniqueFd fd(::memfd_create("context", MFD_CLOEXEC));
        const std::string text = "context 42";
        EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    };
    start({}, options);
    // The server's queue is busy the whole time.
    auto hold = std::make_shared<std::mutex>();
    // The mutex is shared with the queued block, so it lives as long as that block does; the block
    // waits on it until it is unlocked below.
    std::unique_lock held(*hold);
    server->queue()->async([hold] { std::lock_guard wait(*hold); });

    // The lookup is answered while the server's queue is blocked, so it does not go through that
    // queue.
    Result<UniqueFd> fd = client->lookupContext(42, kWait);
    ASSERT_TRUE(fd.ok()) << fd.error().debugDescription();
    char text[32] = {};
    // pread reads from offset 0 because write left the file position at the end; 10 is the length
    // of "context 42".
    EXPECT_EQ(::pread(fd->get(), text, sizeof text, 0), 10);
    EXPECT_STREQ(text, "context 42");

    Result<UniqueFd> missing = client->lookupContext(7, kWait);
    ASSERT_FALSE(missing.ok());
    // The provider's error reaches the caller with its domain and code.
    EXPECT_TRUE(missing.error().is(kPosixErrorDomain, ESRCH)) << missing.error().debugDescription();
    held.unlock();
    // Lets the held block finish before TearDown.
    server->queue()->sync([] {});
    EXPECT_TRUE(client->isValid());
}

// Without a contextProvider, lookups are answered from the remote contexts this process has
// created.
TEST_F(XpcConnection, LookupContextFindsTheProcessesRemoteContexts) {
    start();
    std::shared_ptr<RemoteContext> context = RemoteContext::create({});
    ASSERT_NE(context, nullptr);
    Result<UniqueFd> fd = client->lookupContext(context->contextId(), kWait);
    ASSERT_TRUE(fd.ok()) << fd.error().debugDescription();
    Result<RemoteContextView> view = RemoteContextView::map(std::move(*fd));
    ASSERT_TRUE(view.ok()) << view.error().debugDescription();
    // The mapped view shows the no-layer flag on a context created with default options.
    EXPECT_NE(view->flags() & RemoteContext::kFlagNoLayer, 0u);

    const std::uint32_t gone = context->contextId();
    context.reset();
    // Once the context is destroyed, its id is no longer found.
    EXPECT_FALSE(client->lookupContext(gone, kWait).ok());
}

TEST_F(XpcConnection, LookupContextFailsOnceTheConnectionEnds) {
    // A peer that never answers: a raw socket.
    SocketPair pair;
    auto lonely = Connection::make(std::move(pair.a));
    lonely->resume();
    Box<Result<UniqueFd>> answer;
    std::thread waiting([&] { answer.set(lonely->lookupContext(1, kWait)); });
    Bytes buffer(kMaxMessageBytes);
    // The raw end receives the lookup request but never answers; closing it ends the connection
    // while the lookup waits.
    ASSERT_EQ(receiveDatagram(pair.b.get(), buffer).status, ReceivedDatagram::Status::datagram);
    pair.b.reset();
    waiting.join();
    std::optional<Result<UniqueFd>> result = answer.take();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    // The waiting lookup fails with 4097 rather than a timeout, and later lookups on the ended
    // connection fail too.
    EXPECT_TRUE(result->error().is(kCocoaErrorDomain, 4097));
    EXPECT_FALSE(lonely->lookupContext(1, kWait).ok());
}

TEST_F(XpcConnection, DescriptorsTravelWithTheirObjects) {
    start();
    UniqueFd file(::memfd_create("box", MFD_CLOEXEC));
    const ino_t inode = inodeOf(file.get());
    // The box takes ownership of the descriptor, and echo sends the decoded box back, so the
    // reply's descriptor has travelled both ways.
    Result<std::vector<Argument>> reply =
        client->callSync("box:reply:", {std::make_shared<FdBox>(std::move(file))}, kWait);
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    const auto* box = dynamic_cast<const FdBox*>(std::get<pl::ObjectPtr>((*reply)[0]).get());
    ASSERT_NE(box, nullptr);
    // Same inode: the same file, under another descriptor number.
    EXPECT_EQ(inodeOf(box->fd()), inode);
    // Received descriptors have close-on-exec set.
    EXPECT_NE(::fcntl(box->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // An index the message does not carry.
    Result<std::vector<Argument>> missing =
        client->callSync("box:reply:", {std::make_shared<FdBox>(UniqueFd(), 3)}, kWait);
    // The forged index names no attachment, so the call gets 4864 and the connection stays.
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(kCocoaErrorDomain, 4864)) << missing.error().debugDescription();
    EXPECT_TRUE(client->isValid());
}

// Attachments::current is per thread. Each scope makes its list current and restores the previous
// one on exit, and another thread sees none.
TEST(XpcAttachments, AttachTakeAndTheCurrentList) {
    EXPECT_EQ(Attachments::current(), nullptr);
    Attachments outer, inner;
    {
        AttachmentScope scope(outer);
        EXPECT_EQ(Attachments::current(), &outer);
        {
            AttachmentScope nested(inner);
            EXPECT_EQ(Attachments::current(), &inner);
        }
        EXPECT_EQ(Attachments::current(), &outer);
        std::thread([] { EXPECT_EQ(Attachments::current(), nullptr); }).join();
    }
    EXPECT_EQ(Attachments::current(), nullptr);

    UniqueFd file(::memfd_create("attach", MFD_CLOEXEC));
    // attach numbers descriptors from 0 upward until kMaxMessageDescriptors are held; one more is
    // refused, as is -1.
    for (std::size_t i = 0; i < kMaxMessageDescriptors; ++i)
        EXPECT_EQ(outer.attach(file.get()), static_cast<std::int64_t>(i));
    EXPECT_EQ(outer.attach(file.get()), std::nullopt);
    EXPECT_EQ(inner.attach(-1), std::nullopt);
    // take(7) returns a new descriptor for the same file, while the list keeps its own.
    Result<UniqueFd> taken = outer.take(7);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(inodeOf(taken->get()), inodeOf(file.get()));
    EXPECT_NE(taken->get(), outer.descriptors()[7].get());
    // -1, 8 and 2 to the 40th are all refused with 4864.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{8}, std::int64_t{1} << 40})
        EXPECT_TRUE(outer.take(bad).error().is(kCocoaErrorDomain, 4864));
}

TEST_F(XpcConnection, TheRemoteProxyConformsToTheRemoteProtocol) {
    start();
    // The client has a remote interface, so it has a proxy that conforms only to that protocol's
    // name. The server was given none and has no proxy.
    ASSERT_NE(client->remoteObjectProxy(), nullptr);
    EXPECT_TRUE(client->remoteObjectProxy()->conformsTo("XCTestProtocol"));
    EXPECT_FALSE(client->remoteObjectProxy()->conformsTo("Other"));
    EXPECT_EQ(server->remoteObjectProxy(), nullptr);
}

} // namespace
} // namespace plat::xpc
