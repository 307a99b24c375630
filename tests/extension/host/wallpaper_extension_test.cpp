// Start-up and connection acceptance: the framework loaded from the machine
// root (or not), the host build line, the allowed classes and interfaces,
// and the handlers that end a connection.

#include "extension/host/wallpaper_extension.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/handler_rig.hpp"
#include "platform/core/log.hpp"

namespace cantovela::host::testing {
namespace {

namespace fs = std::filesystem;
using plat::plist::ClassSet;

// Foundation classes that allowedClasses appends after whichever framework classes the runtime
// knows, in exactly this order; the tests compare whole vectors, so the order matters as much as
// the contents.
const std::vector<std::string> FOUNDATION = {"NSString",     "NSNumber", "NSData", "NSArray",
                                             "NSDictionary", "NSURL",    "NSError"};

// The extension's own log lines.
std::vector<plat::LogEntry> extensionEntries(const plat::LogCapture& capture) {
    // Keeps only entries whose subsystem and category both match, in capture order, so lines from
    // platform or rig code do not count against the exact-size checks below.
    std::vector<plat::LogEntry> out;
    for (const auto& entry : capture.entries())
        if (entry.subsystem == "com.orelin.Cantovela.LiveWallpaper" && entry.category == "Extension")
            out.push_back(entry);
    return out;
}

std::vector<std::string> extensionMessages(const plat::LogCapture& capture) {
    std::vector<std::string> out;
    // Drops level, subsystem and category, for checks that compare only the text and its order.
    for (const auto& entry : extensionEntries(capture))
        out.push_back(entry.message);
    return out;
}

void installFramework(const fs::path& root) {
    // Start-up looks for the kit at this path relative to the machine root, so the rig's temporary
    // root decides whether loading succeeds.
    const fs::path folder = root / "System/Library/PrivateFrameworks/WallpaperExtensionKit.framework";
    fs::create_directories(folder);
    // A symlink to the built kit binary named by WALLPAPER_EXTENSION_KIT; create_symlink throws if
    // the link already exists, so this runs once per machine root.
    fs::create_symlink(WALLPAPER_EXTENSION_KIT, folder / "WallpaperExtensionKit");
}

// A flat bundle whose Info.plist holds the given CantovelaHostBuild entry
// (XML text; none when empty).
fs::path bundleWith(const fs::path& folder, const std::string& hostBuildEntry) {
    fs::create_directories(folder);
    // The entry is pasted raw inside the dict after the identifier, which lets rows supply
    // integers, booleans or arrays as well as strings; an empty entry leaves the key out
    // altogether.
    std::ofstream(folder / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>test.bundle</string>)"
                                         << hostBuildEntry << "</dict></plist>\n";
    return folder;
}

TEST(AllowedClasses, FrameworkClassesTheRuntimeKnowsThenFoundation) {
    // None known: the Foundation classes alone.
    EXPECT_EQ(allowedClasses(*xpc::Runtime::make()), FOUNDATION);

    // All known: the 15 in their order, then Foundation.
    auto all = frameworkRuntime();
    // The framework list fixes the order of the full result, and the size check keeps the count in
    // step with the comment above.
    ClassSet expected = xpc::wallpaperFrameworkClassNames();
    ASSERT_EQ(expected.size(), 15u);
    expected.insert(expected.end(), FOUNDATION.begin(), FOUNDATION.end());
    EXPECT_EQ(allowedClasses(*all), expected);

    // Missing ones are skipped.
    auto some = xpc::Runtime::make();
    for (const char* name : {"AuditTokenXPC", "WallpaperSnapshotXPC", "WallpaperIDXPC"})
        ASSERT_TRUE(xpc::registerWallpaperFrameworkClass(*some, name).ok());
    // Registered in one order but expected in another: the result follows the order of
    // wallpaperFrameworkClassNames, not the order of registration, and leaves out the twelve names
    // never registered.
    ClassSet partial = {"WallpaperIDXPC", "WallpaperSnapshotXPC", "AuditTokenXPC"};
    partial.insert(partial.end(), FOUNDATION.begin(), FOUNDATION.end());
    EXPECT_EQ(allowedClasses(*some), partial);
}

TEST(ExportedInterface, InstallsTheSetOnItsTenSlotsOnly) {
    const ClassSet classes = allowedClasses(*frameworkRuntime());
    // The interface is built from the same set it is compared against, so a slot holding exactly
    // this set shows it was replaced.
    const xpc::Interface interface = exportedInterface(classes);
    EXPECT_EQ(interface.protocol().name, "WallpaperExtensionXPCProtocol");
    // A selector and an argument position; ofReply picks an argument of the reply block instead of
    // the method's own, so index 0 with ofReply true is the reply's first value.
    struct Slot {
        std::string selector;
        std::size_t index;
        bool ofReply;
    };
    const std::vector<Slot> installed = {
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
    for (const Slot& slot : installed) {
        const ClassSet* set = interface.classes(slot.selector, slot.index, slot.ofReply);
        ASSERT_NE(set, nullptr) << slot.selector;
        EXPECT_EQ(*set, classes) << slot.selector << " " << slot.index << " " << slot.ofReply;
    }
    // Everything else keeps its declared class.
    const std::vector<std::pair<Slot, std::string>> declared = {
        {{"acquireWithId:request:reply:", 1, true}, "NSError"},
        {{"isChoiceDownloadedWith:reply:", 0, false}, "WallpaperChoiceIDXPC"},
        {{"migrateSelectedChoiceFor:reply:", 0, true}, "WallpaperChoiceIDXPC"},
        {{"handleNotificationWithNamed:reply:", 0, false}, "NSString"},
    };
    // acquire's reply slot 1 stays NSError while its slot 0 takes the set, so replacement is per
    // slot, not per method.
    for (const auto& [slot, name] : declared) {
        const ClassSet* set = interface.classes(slot.selector, slot.index, slot.ofReply);
        ASSERT_NE(set, nullptr) << slot.selector;
        EXPECT_EQ(*set, ClassSet{name}) << slot.selector;
    }
}

TEST(HostBuild, AStringElseDevelopment) {
    cantovela::testing::TempDir dir("hostbuild");
    struct Row {
        std::string entry;
        std::string expected;
    };
    // Only a string value is taken as it is; integer, boolean, array or absent values all fall
    // back to development.
    const std::vector<Row> rows = {
        {"<key>CantovelaHostBuild</key><string>2024.11-b7</string>", "2024.11-b7"},
        {"<key>CantovelaHostBuild</key><integer>42</integer>", "development"},
        {"<key>CantovelaHostBuild</key><true/>", "development"},
        {"<key>CantovelaHostBuild</key><array><string>1</string></array>", "development"},
        {"", "development"},
    };
    // n numbers the subfolders so each row reads its own Info.plist, never one written by an
    // earlier row.
    int n = 0;
    for (const Row& row : rows)
        EXPECT_EQ(hostBuild(plat::Bundle(bundleWith(dir / std::to_string(n++), row.entry))), row.expected)
            << row.entry;
    // No Info.plist at all.
    EXPECT_EQ(hostBuild(plat::Bundle(dir / "missing")), "development");
    // The extension's own bundle carries the build's value.
    const plat::Bundle extension(CANTOVELA_EXTENSION_BUNDLE);
    // Compared with the bundle's own string, so the check holds for whatever value the build
    // writes there.
    const auto configured = extension.infoString("CantovelaHostBuild");
    ASSERT_TRUE(configured);
    EXPECT_EQ(hostBuild(extension), *configured);
}

TEST(StartUp, LoadsTheFrameworkAndLogsTheHostBuild) {
    // The kit is installed under this temporary root, so every row below takes the loaded path.
    cantovela::testing::TempMachineRoot root("startup");
    installFramework(root.path());
    cantovela::testing::TempDir dir("startup-bundles");
    struct Row {
        fs::path bundle;
        std::string build;
    };
    const std::vector<Row> rows = {
        {bundleWith(dir / "string", "<key>CantovelaHostBuild</key><string>7.1</string>"), "7.1"},
        {bundleWith(dir / "number", "<key>CantovelaHostBuild</key><real>7.1</real>"), "development"},
        {bundleWith(dir / "none", ""), "development"},
    };
    for (const Row& row : rows) {
        // Each row swaps the main bundle before the principal is built, so the host build comes
        // from that row's Info.plist.
        plat::Bundle::setMainForTesting(row.bundle);
        // The capture starts before the principal exists, so the single start-up line is caught;
        // exactly one matching entry is expected per construction.
        plat::LogCapture capture;
        CantovelaWallpaperExtension principal;
        const auto entries = extensionEntries(capture);
        ASSERT_EQ(entries.size(), 1u) << row.bundle;
        EXPECT_EQ(entries[0].message,
                  "WallpaperExtensionKit loaded; live wallpaper extension started host_build=" + row.build);
        EXPECT_EQ(entries[0].level, plat::LogLevel::defaultLevel);
    }
    // Loading the kit also registers every framework class name in the shared runtime.
    for (const std::string& name : xpc::wallpaperFrameworkClassNames())
        EXPECT_NE(xpc::Runtime::shared().getClass(name), nullptr) << name;
}

// Joins gtest's fixture with the rig from handler_rig.hpp, which supplies the unqualified helpers
// below such as connect, call, end and entryCount.
class AcceptTest : public ::testing::Test, public HandlerRig {};

TEST_F(AcceptTest, WithoutTheFrameworkOnlyTheFailureIsLoggedAndConnectionsAreStillAccepted) {
    // This rig's machine root has no framework.
    cantovela::testing::TempDir dir("startup-bundle");
    plat::Bundle::setMainForTesting(
        bundleWith(dir.path(), "<key>CantovelaHostBuild</key><string>9</string>"));
    plat::LogCapture capture;
    // With the kit missing, construction logs only the failure at error level and no start-up line
    // with a host build.
    CantovelaWallpaperExtension principal;
    const auto entries = extensionEntries(capture);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "WallpaperExtensionKit failed to load");
    EXPECT_EQ(entries[0].level, plat::LogLevel::error);

    capture.clear();
    bool accepted = false;
    // The principal's own configuration: the process's runtime, registry and
    // surfaces.
    AgentPair& pair =
        connect(LiveWallpaperHandler::Options{}, [&](const std::shared_ptr<xpc::Connection>& connection) {
            // Acceptance goes through the principal's configuration, so the check covers what
            // start-up wires even after the load failed.
            accepted = principal.configuration().accept(connection);
        });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(extensionMessages(capture), std::vector<std::string>{"Accepted WallpaperAgent XPC connection"});
    // A nil choice id still gets a reply of true on this root without the kit.
    auto reply = call(pair, "isChoiceDownloadedWith:reply:", {nullptr});
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    EXPECT_EQ(std::get<bool>((*reply)[0]), true);
    // Ending the pair invalidates the connection, which adds the second line after the acceptance.
    end(pair);
    EXPECT_EQ(extensionMessages(capture), (std::vector<std::string>{"Accepted WallpaperAgent XPC connection",
                                                                    "WallpaperAgent XPC invalidated"}));
}

TEST_F(AcceptTest, TheAllowedClassesApplyToTheTenSlotsAndTheAgentProxyIsKept) {
    AgentPair& pair = connect();
    ASSERT_TRUE(pair.handler);
    // The handler keeps a proxy to the agent's side, and it conforms to the proxy protocol.
    auto proxy = pair.handler->agentProxy();
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->conformsTo("WallpaperExtensionProxyXPCProtocol"));

    // A Foundation string is allowed as the acquire's id, and its text gives
    // the key.
    const std::string uuid = "5e2b9c1a-0f3d-4c8e-9a7b-6d5c4b3a2f10";
    // The id arrives as a plain string; the surface key checked below is the uuid in upper case
    // followed by '@', so the text before the uuid is not part of the key.
    auto reply =
        call(pair, "acquireWithId:request:reply:",
             {std::make_shared<plat::plist::StringObject>("desk " + uuid),
              creationRequest({destination({sizeNode(32, 18), scaleNode(1)}), activityNode("suspended")})});
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    EXPECT_TRUE(instanceAt(*reply, 0));
    EXPECT_EQ(surfacesOf(pair, "5E2B9C1A-0F3D-4C8E-9A7B-6D5C4B3A2F10@").size(), 1u);

    // A class outside the set is refused by the transport, the connection kept.
    auto refused = call(
        pair, "invalidateWithId:reply:", {std::make_shared<plat::plist::DateObject>(plat::plist::Date{0})});
    // A date is outside the allowed set, so the call fails with the coder's corrupt-data code.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, plat::plist::kCoderReadCorruptError);
    // A fixed method keeps its declared class: a string is no choice id.
    refused = call(pair, "isChoiceDownloadedWith:reply:", {std::make_shared<plat::plist::StringObject>("x")});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, plat::plist::kCoderReadCorruptError);
    // Neither refusal ends the connection, and the single surface from the acquire stays
    // registered.
    EXPECT_TRUE(pair.extension->isValid());
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(AcceptTest, InterruptionWithoutTheConnectionStopsSurfacesAndLogsOnce) {
    AgentPair& pair = connect();
    auto reply =
        call(pair, "acquireWithId:request:reply:",
             {id(plat::Uuid::random()),
              creationRequest({destination({sizeNode(32, 18), scaleNode(1)}), activityNode("suspended")})});
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(entryCount(), 1u);

    // Called directly, as the connection's queue would with a connection
    // already gone.
    plat::LogCapture capture;
    // Run on the connection's queue, where the handler's callbacks run; the empty weak pointer
    // means there is no connection left to invalidate.
    pair.extension->queue()->sync(
        [&] { connectionInterrupted(pair.handler, std::weak_ptr<xpc::Connection>()); });
    // The interruption removes the acquired entry, logs one line and leaves the extension valid.
    EXPECT_EQ(entryCount(), 0u);
    EXPECT_EQ(extensionMessages(capture), std::vector<std::string>{"WallpaperAgent XPC interrupted"});
    EXPECT_TRUE(pair.extension->isValid()) << "nothing left to invalidate";

    // Its registry connection is closed for good.
    auto again = call(pair, "acquireWithId:request:reply:", {id(plat::Uuid::random()), nullptr});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(errorAt(*again, 1), plat::Error("NSCocoaErrorDomain", 3072));

    capture.clear();
    // Invalidation after an interruption still logs its own line.
    pair.extension->queue()->sync([&] { connectionInvalidated(pair.handler); });
    EXPECT_EQ(extensionMessages(capture), std::vector<std::string>{"WallpaperAgent XPC invalidated"});
}

} // namespace
} // namespace cantovela::host::testing
