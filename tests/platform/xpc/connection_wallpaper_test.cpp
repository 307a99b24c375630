// The wallpaper protocols over a connection pair, with the framework's
// classes registered in a private runtime and the allowed classes installed
// as an extension installs them (and mirrored by the agent for replies).
#include <cstring>

#include "connection_support.hpp"
#include "platform/graphics/io_surface.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace plat::xpc {
namespace {

using namespace testing;

// One place where an extension installs an allowed-class set: the method selector, the slot index,
// and whether that index counts reply slots (ofReply true) or call arguments.
struct Row {
    const char* selector;
    std::size_t index;
    bool ofReply;
};
// The ten (selector, argument, reply) rows an extension installs its set on.
constexpr Row kAllowedRows[] = {
    {"acquireWithId:request:reply:", 0, false},
    {"acquireWithId:request:reply:", 1, false},
    {"acquireWithId:request:reply:", 0, true},
    {"updateWithId:request:reply:", 0, false},
    {"updateWithId:request:reply:", 1, false},
    {"invalidateWithId:reply:", 0, false},
    {"snapshotWithId:reply:", 0, false},
    {"snapshotWithId:reply:", 0, true},
    {"provideSettingsViewModelsWithContentTypes:reply:", 0, false},
    {"provideSettingsViewModelsWithContentTypes:reply:", 0, true},
};

// Builds the interface that both ends use, so the agent checks replies against the same sets the
// extension checks calls against. The set is the framework class names plus seven Foundation
// classes, and it is installed on every row of kAllowedRows. The function uses EXPECT rather than
// ASSERT because gtest's ASSERT macros cannot appear in a function that returns a value. A refused
// row is reported, and the interface is returned anyway.
Interface extensionInterface() {
    pl::ClassSet allowed = wallpaperFrameworkClassNames();
    for (const char* name : {"NSString", "NSNumber", "NSData", "NSArray", "NSDictionary", "NSURL", "NSError"})
        allowed.emplace_back(name);
    Interface interface(wallpaperExtensionXPCProtocol());
    for (const Row& row : kAllowedRows)
        EXPECT_TRUE(interface.setClasses(allowed, row.selector, row.index, row.ofReply).ok()) << row.selector;
    return interface;
}

// Reads a T from byte offset 8 of the instance storage, the same offset setSlot writes. memcpy
// sidesteps alignment and aliasing rules.
template <class T> T slotValue(const Instance& instance) {
    T value{};
    std::memcpy(&value, instance.storage().data() + 8, sizeof value);
    return value;
}

// Writes the raw bytes of value at the offset slotValue reads, so a value stored here by the
// handler can be read back by the test.
template <class T> void setSlot(Instance& instance, T value) {
    std::memcpy(instance.storage().data() + 8, &value, sizeof value);
}

class XpcWallpaperProtocol : public ::testing::Test {
  protected:
    // The framework classes are registered before any connection exists, because both connections
    // resolve classes through this runtime's resolver. pair.a becomes the extension and pair.b the
    // agent. Both are fully configured before resume, so no message can arrive before the exported
    // object and interfaces are installed.
    void SetUp() override {
        ASSERT_TRUE(registerWallpaperFrameworkClasses(*runtime).ok());
        SocketPair pair;
        Connection::Options options;
        options.classes = runtime->resolver();
        extension = Connection::make(std::move(pair.a), options);
        extension->setExportedInterface(extensionInterface());
        extension->setRemoteObjectInterface(Interface(wallpaperExtensionProxyXPCProtocol()));
        extension->setExportedObject(std::make_shared<FunctionObject>(
            [this](const MethodSignature& method, std::vector<Argument> arguments,
                   std::optional<ReplyBlock> reply) {
                handle(method, std::move(arguments), std::move(reply));
            }));
        agent = Connection::make(std::move(pair.b), options);
        agent->setRemoteObjectInterface(extensionInterface());
        extension->resume();
        agent->resume();
    }

    void TearDown() override {
        agent->invalidate();
        extension->invalidate();
    }

    // Runs on the extension for every accepted call. It counts the call and keeps its arguments,
    // then builds a reply chosen by selector. The second reply slot is a null error wherever one
    // is sent.
    void handle(const MethodSignature& method, std::vector<Argument> arguments,
                std::optional<ReplyBlock> reply) {
        ++calls;
        received = arguments;
        // One-way messages carry no reply block, so only the count and arguments are recorded.
        if (!reply) return;
        if (method.selector == "acquireWithId:request:reply:") {
            auto context = createInstance(*runtime->getClass("WallpaperRemoteContextXPC"));
            // The test reads this value back through slotValue after it crosses the connection.
            setSlot<std::uint32_t>(*context, 0xC0FFEE);
            (*reply)({context, pl::ObjectPtr{}});
        } else if (method.selector == "snapshotWithId:reply:") {
            // A 16 x 8 surface at 4 bytes per pixel. Each row gets 16 * 4 = 64 bytes set to row +
            // 1, so row 0 holds 1s and row 7 holds 8s. Any bytes of bytesPerRow past those 64 are
            // not written.
            auto surface = IOSurface::create(16, 8, 4, IOSurface::kPixelFormatBGRA);
            ASSERT_TRUE(surface.ok());
            for (std::size_t row = 0; row < 8; ++row)
                std::memset((*surface)->baseAddress() + row * (*surface)->bytesPerRow(),
                            static_cast<int>(row + 1), 16 * 4);
            auto snapshot = createInstance(*runtime->getClass("WallpaperSnapshotXPC"));
            // The retained reference travels in the slot. The receiving test balances it with
            // IOSurface::fromRetained.
            setSlot<void*>(*snapshot, IOSurface::retain(*surface));
            (*reply)({snapshot, pl::ObjectPtr{}});
        } else if (method.selector == "isChoiceDownloadedWith:reply:") {
            (*reply)({true, pl::ObjectPtr{}});
        } else if (method.selector == "downloadWithChoiceID:reply:") {
            // Not an error object: outside what the agent accepts here.
            (*reply)({string("not an error")});
        } else {
            // Fallback reply shaped by the reply signature: false for each Boolean slot and a null
            // object for every other slot.
            std::vector<Argument> values;
            for (const ArgumentSpec& slot : reply->signature())
                values.emplace_back(slot.kind == ArgumentSpec::Kind::boolean ? Argument(false)
                                                                             : Argument(pl::ObjectPtr{}));
            (*reply)(std::move(values));
        }
    }

    // Builds an instance of className that carries value. On failure it records a non-fatal
    // failure and returns nullptr, which the caller then sends as a null object.
    std::shared_ptr<Instance> wrapped(std::string_view className, Reflection value) {
        Result<std::shared_ptr<Instance>> object = makeWrapped(*runtime, className, std::move(value));
        EXPECT_TRUE(object.ok()) << object.error().debugDescription();
        return object.ok() ? *object : nullptr;
    }

    // A WallpaperIDXPC whose wrapped structure has one field labelled identifier holding the UUID.
    std::shared_ptr<Instance> wallpaperId(const Uuid& uuid) {
        return wrapped(
            "WallpaperIDXPC",
            Reflection::structure("WallpaperID", {Reflection::scalarValue(uuid).labelled("identifier")}));
    }

    std::shared_ptr<Runtime> runtime = Runtime::make();
    std::shared_ptr<Connection> extension, agent;
    // calls and received are written by handle and read by the tests after callSync returns.
    std::atomic<int> calls{0};
    std::vector<Argument> received;
};

TEST_F(XpcWallpaperProtocol, AcquireCarriesWrappedRequestsAndTheContextReply) {
    // The request nests a destination structure and two enumerations, so the equality check below
    // covers structures, scalars and enums after a round trip.
    const Uuid uuid = Uuid::random();
    Reflection request = Reflection::structure(
        "WallpaperCreationRequest",
        {Reflection::structure("WallpaperDestination",
                               {Reflection::scalarValue(SizeValue{1920, 1080}).labelled("size"),
                                Reflection::scalarValue(2.0).labelled("scaleFactor"),
                                Reflection::scalarValue(std::uint32_t{69733248}).labelled("directDisplayID")})
             .labelled("destination"),
         Reflection::enumeration("WallpaperPresentationMode", "locked").labelled("presentationMode"),
         Reflection::enumeration("WallpaperActivityState", "active").labelled("activityState")});
    Result<std::vector<Argument>> reply = agent->callSync(
        "acquireWithId:request:reply:", {wallpaperId(uuid), wrapped("WallpaperCreationRequestXPC", request)},
        kWait);
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();

    // What the extension got is what the agent wrapped.
    ASSERT_EQ(received.size(), 2u);
    // dynamic_cast yields null if the decoded argument is not an Instance, and the ASSERT below
    // then stops the test.
    auto* id = dynamic_cast<const Instance*>(std::get<pl::ObjectPtr>(received[0]).get());
    auto* creation = dynamic_cast<const Instance*>(std::get<pl::ObjectPtr>(received[1]).get());
    ASSERT_TRUE(id && creation);
    EXPECT_EQ(id->className(), "WallpaperIDXPC");
    ASSERT_TRUE(creation->wrapped());
    EXPECT_EQ(*creation->wrapped(), request);
    // The UUID must appear in the reflected description, which shows the identifier survived
    // decoding.
    EXPECT_NE(reflect(*id).description.find(uuid.string()), std::string::npos) << reflect(*id).description;

    // And the reply object holds the context id at its slot.
    ASSERT_EQ(reply->size(), 2u);
    auto* context = dynamic_cast<const Instance*>(std::get<pl::ObjectPtr>((*reply)[0]).get());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->className(), "WallpaperRemoteContextXPC");
    EXPECT_EQ(slotValue<std::uint32_t>(*context), 0xC0FFEEu);
    EXPECT_EQ(std::get<pl::ObjectPtr>((*reply)[1]), nullptr);
}

TEST_F(XpcWallpaperProtocol, ASnapshotReplyCarriesItsIOSurface) {
    // A null id is accepted, and handle replies with a snapshot regardless of its argument.
    Result<std::vector<Argument>> reply = agent->callSync("snapshotWithId:reply:", {pl::ObjectPtr{}}, kWait);
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    auto* snapshot = dynamic_cast<const Instance*>(std::get<pl::ObjectPtr>((*reply)[0]).get());
    ASSERT_NE(snapshot, nullptr);
    // Takes ownership of the reference retained in handle.
    std::shared_ptr<IOSurface> surface = IOSurface::fromRetained(slotValue<void*>(*snapshot));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->width(), 16u);
    EXPECT_EQ(surface->height(), 8u);
    // Byte 5 lies inside the written part of each row. For row 3 that is offset 3 * bytesPerRow +
    // 5, which must hold 4.
    for (std::size_t row = 0; row < 8; ++row)
        EXPECT_EQ(surface->baseAddress()[row * surface->bytesPerRow() + 5], row + 1);
}

TEST_F(XpcWallpaperProtocol, ClassesOutsideTheInstalledSetsAreRefused) {
    ClassObject::Hooks hooks;
    // The decode hook always succeeds, so any refusal below comes from the class checks, not from
    // decoding.
    hooks.decode = [](Instance&, pl::KeyedUnarchiver&) { return true; };
    ASSERT_TRUE(runtime->registerClass("ForeignXPC", "NSObject", 8, {}, hooks).ok());
    auto foreign = createInstance(*runtime->getClass("ForeignXPC"));
    auto id = wallpaperId(Uuid::random());

    struct Case {
        const char* name;
        const char* selector;
        std::vector<Argument> values;
        bool accepted;
    };
    // handleNotificationWithNamed: and isChoiceDownloadedWith: have no installed set, so only
    // their declared class passes. acquireWithId: and updateWithId: take any class from the
    // installed set, but not ForeignXPC.
    const std::vector<Case> cases = {
        {"framework class where only NSString is declared",
         "handleNotificationWithNamed:reply:",
         {id},
         false},
        {"a class of no set", "acquireWithId:request:reply:", {foreign, pl::ObjectPtr{}}, false},
        {"declared class only", "isChoiceDownloadedWith:reply:", {id}, false},
        {"any framework class where the set is installed",
         "acquireWithId:request:reply:",
         {pl::ObjectPtr{}, id},
         true},
        {"a Foundation class of the set",
         "updateWithId:request:reply:",
         {string("id"), pl::ObjectPtr{}},
         true},
        {"the declared class", "handleNotificationWithNamed:reply:", {string("name")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshot taken before each call. An accepted call must reach handle exactly once, and a
        // refused one never.
        const int before = calls;
        Result<std::vector<Argument>> reply = agent->callSync(c.selector, c.values, kWait);
        if (c.accepted) {
            EXPECT_TRUE(reply.ok()) << reply.error().debugDescription();
            EXPECT_EQ(calls, before + 1);
        } else {
            ASSERT_FALSE(reply.ok());
            // Refusals surface as the Cocoa-domain error 4864 to the caller.
            EXPECT_TRUE(reply.error().is(kCocoaErrorDomain, 4864)) << reply.error().debugDescription();
            EXPECT_EQ(calls, before);
        }
    }
    // The refused calls must not invalidate the extension's connection.
    EXPECT_TRUE(extension->isValid());
}

TEST_F(XpcWallpaperProtocol, TheAgentChecksRepliesAgainstItsMirroredClasses) {
    // The Boolean reply passes, because a Boolean slot has no class to check.
    Result<std::vector<Argument>> downloaded =
        agent->callSync("isChoiceDownloadedWith:reply:", {pl::ObjectPtr{}}, kWait);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().debugDescription();
    EXPECT_TRUE(std::get<bool>((*downloaded)[0]));

    Result<std::vector<Argument>> download =
        agent->callSync("downloadWithChoiceID:reply:", {pl::ObjectPtr{}}, kWait);
    ASSERT_FALSE(download.ok());
    EXPECT_TRUE(download.error().is(kCocoaErrorDomain, 4864));
    EXPECT_TRUE(agent->isValid());
}

TEST(XpcWallpaperProtocols, SignaturesAndInterfaces) {
    const Protocol& exported = wallpaperExtensionXPCProtocol();
    EXPECT_EQ(exported.name, "WallpaperExtensionXPCProtocol");
    // The exported protocol has 21 methods, and the loop requires each to have a reply whose last
    // slot declares NSError.
    ASSERT_EQ(exported.methods.size(), 21u);
    for (const MethodSignature& method : exported.methods) {
        SCOPED_TRACE(method.selector);
        ASSERT_TRUE(method.reply);
        EXPECT_EQ(method.reply->back().declaredClass, "NSError");
    }
    const MethodSignature* acquire = exported.find("acquireWithId:request:reply:");
    ASSERT_NE(acquire, nullptr);
    EXPECT_EQ(acquire->arguments[1].declaredClass, "WallpaperCreationRequestXPC");
    EXPECT_EQ((*acquire->reply)[0].declaredClass, "WallpaperRemoteContextXPC");
    EXPECT_EQ((*exported.find("canSkipShuffledContentWithId:reply:")->reply)[0].kind,
              ArgumentSpec::Kind::boolean);
    EXPECT_EQ(exported.find("migrateFrom:to:reply:")->arguments.size(), 2u);
    // find returns nullptr for a selector that belongs only to the proxy protocol.
    EXPECT_EQ(exported.find("pingWithId:"), nullptr);

    const Protocol& proxy = wallpaperExtensionProxyXPCProtocol();
    ASSERT_EQ(proxy.methods.size(), 4u);
    EXPECT_FALSE(proxy.find("pingWithId:")->reply);
    EXPECT_TRUE(proxy.find("invalidateSnapshotsWithReply:")->arguments.empty());
    EXPECT_EQ((*proxy.find("requestReadOnlyAccessTo:reply:")->reply)[0].declaredClass, "NSData");

    // A fresh Interface derives each object slot's set from its declared class alone. Boolean
    // slots and unknown selectors have no set.
    Interface interface(exported);
    ASSERT_NE(interface.classes("handleNotificationWithNamed:reply:", 0, false), nullptr);
    EXPECT_EQ(*interface.classes("handleNotificationWithNamed:reply:", 0, false), pl::ClassSet{"NSString"});
    EXPECT_EQ(interface.classes("isChoiceDownloadedWith:reply:", 0, true), nullptr)
        << "a Boolean has no classes";
    EXPECT_EQ(interface.classes("nothing:", 0, false), nullptr);
    // Replacing the reply set of snapshotWithId: leaves its argument set unchanged.
    ASSERT_TRUE(interface.setClasses({"A", "B"}, "snapshotWithId:reply:", 0, true).ok());
    EXPECT_EQ(*interface.classes("snapshotWithId:reply:", 0, true), (pl::ClassSet{"A", "B"}));
    EXPECT_EQ(*interface.classes("snapshotWithId:reply:", 0, false), pl::ClassSet{"WallpaperIDXPC"});
    // Each of these is refused with 3328: an unknown selector, index 1 of a method with one
    // argument, and a Boolean reply slot.
    for (auto [selector, index, ofReply] :
         {std::tuple{"nothing:", 0, false}, std::tuple{"snapshotWithId:reply:", 1, false},
          std::tuple{"isChoiceDownloadedWith:reply:", 0, true}}) {
        Result<void> refused =
            interface.setClasses({"A"}, selector, static_cast<std::size_t>(index), ofReply);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().is(kCocoaErrorDomain, 3328));
    }
}

} // namespace
} // namespace plat::xpc
