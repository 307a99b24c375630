// Registering the host's copy of the extension: against the built pluginkit
// installed as the machine's "/usr/bin/pluginkit", and against shell scripts
// installed in its place that print chosen listings, fail, flood or die.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/commands/extension_registration.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/process.hpp"
#include "platform/process/spawn.hpp"
#include "pluginkit/registry.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ht = cantovela::host_tool;
namespace msg = cantovela::host_tool::registration_message;
namespace pl = plat::plist;
namespace pk = cantovela::pluginkit;
using cantovela::testing::ScopedEnv;
using cantovela::testing::TempMachineRoot;

const std::string kHostCopy =
    "/Applications/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
// This is the exact line the logging tools record for the list step: the arguments joined by
// single blanks.
const std::string kListCommand = "-m -A -D -vv -i " + std::string(ht::kExtensionIdentifier);

// What pluginkit -vv prints for one copy.
std::string listed(const std::string& path) {
    // One -vv block: a header with the identifier and version, then indented Path and UUID lines.
    // Only the Path line is read for paths.
    return "     " + std::string(ht::kExtensionIdentifier) + "(1.0)\n\t    Path = " + path +
           "\n\t    UUID = 7D1A0C55-0000-4000-8000-000000000001\n";
}

// The machine root makes every macOS path used here resolve to a place under a temporary folder.
class Registration : public ::testing::Test {
  protected:
    // A path that cannot be resolved is recorded as a test failure and yields an empty path, so
    // the test goes on.
    fs::path onMachine(std::string_view macPath) {
        auto path = plat::machine::resolve(macPath);
        EXPECT_TRUE(path.ok()) << macPath;
        return path ? *path : fs::path();
    }

    // An extension bundle whose Info.plist names the identifier (none: no
    // identifier key) and the extension point (empty: none).
    void makeExtension(const std::string& macPath,
                       std::optional<pl::Value> identifier = pl::Value(ht::kExtensionIdentifier),
                       pl::Format format = pl::Format::binary,
                       const std::string& point = "com.apple.wallpaper") {
        // The version string is always written. The identifier key is added only when one is
        // given, and the NSExtension dictionary only for a non-empty extension point.
        pl::Dictionary info{{"CFBundleShortVersionString", pl::Value("1.0")}};
        if (identifier) info.set("CFBundleIdentifier", std::move(*identifier));
        if (!point.empty())
            info.set("NSExtension", pl::Dictionary{{"NSExtensionPointIdentifier", pl::Value(point)}});
        writeInfo(macPath, pl::Value(std::move(info)), format);
    }

    void writeInfo(const std::string& macPath, const pl::Value& root,
                   pl::Format format = pl::Format::binary) {
        // Serialises the root in the requested format (binary or XML), then writes the bytes
        // unchanged.
        auto bytes = pl::write(root, format);
        ASSERT_TRUE(bytes.ok());
        writeInfoBytes(macPath, std::string(bytes->begin(), bytes->end()));
    }

    void writeInfoBytes(const std::string& macPath, std::string_view bytes) {
        // Creates the bundle's Contents folder before writing the file atomically.
        const fs::path plist = onMachine(macPath) / "Contents" / "Info.plist";
        ASSERT_TRUE(plat::files::createDirectory(plist.parent_path()).ok());
        ASSERT_TRUE(plat::files::writeFileAtomically(plist, bytes).ok());
    }

    void makeFolderWithoutInfo(const std::string& macPath) {
        ASSERT_TRUE(plat::files::createDirectory(onMachine(macPath)).ok());
    }

    // The link target is stored as given. A relative target resolves against the link's own
    // folder, as the link-loop case relies on.
    void link(const std::string& macPath, const std::string& target) {
        std::error_code ec;
        fs::create_directories(onMachine(macPath).parent_path(), ec);
        fs::create_symlink(target, onMachine(macPath), ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The built tool as the machine's pluginkit; each run logs its arguments.
    void installPluginkit() {
        // The built tool is linked in place of the machine's pluginkit. log_ keeps
        // PLUGINKIT_TEST_LOG set for the rest of the test, so each run appends its arguments to
        // logFile().
        link(std::string(ht::kPluginkitPath), PLUGINKIT_TOOL);
        log_.emplace("PLUGINKIT_TEST_LOG", logFile().c_str());
    }

    // A shell script as the machine's pluginkit: it logs its arguments, prints
    // the listing file for -m, then runs the body.
    void installScript(const std::string& body) {
        const fs::path tool = onMachine(ht::kPluginkitPath);
        ASSERT_TRUE(plat::files::createDirectory(tool.parent_path()).ok());
        // The script appends "$*" as one line to the log, so the logged form matches kListCommand.
        // For -m it prints the listing file, or nothing when that file is absent, and then it runs
        // the body.
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + logFile().string() +
                                   "'\ncase \"$1\" in -m) cat '" + listingFile().string() +
                                   "' 2>/dev/null ;; esac\n" + body + "\n";
        ASSERT_TRUE(plat::files::writeFileAtomically(tool, script, {0755, true}).ok());
    }

    void setListing(std::string_view text) {
        ASSERT_TRUE(plat::files::writeFileAtomically(listingFile(), text).ok());
    }

    fs::path logFile() const { return root_ / "pluginkit-runs.log"; }
    fs::path listingFile() const { return root_ / "pluginkit-listing.txt"; }

    // The argument lines of every run so far; the log starts again.
    std::vector<std::string> takeRuns() {
        std::vector<std::string> runs;
        // Reads at most 1 MiB of the log; a missing log means no runs.
        auto text = plat::readFile(logFile(), 1 << 20);
        if (!text) return runs;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            runs.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        std::error_code ec;
        fs::remove(logFile(), ec);
        return runs;
    }

    std::vector<std::string> registeredPaths() {
        std::vector<std::string> paths;
        // Reads the registry that the built pluginkit keeps, in its stored order.
        auto registry = pk::registryPath();
        EXPECT_TRUE(registry.ok());
        if (!registry) return paths;
        auto plugins = pk::load(*registry);
        EXPECT_TRUE(plugins.ok()) << plugins.error().debugDescription();
        if (!plugins) return paths;
        for (const pk::Plugin& p : *plugins)
            paths.push_back(p.path);
        return paths;
    }

    // root_ is declared before log_, so the environment variable is restored before the root is
    // removed.
    TempMachineRoot root_{"registration"};
    std::optional<ScopedEnv> log_;
};

// ---- Against the built pluginkit ---------------------------------------------

TEST_F(Registration, FromNothingTheHostCopyIsAddedAndAgainWithoutARemove) {
    installPluginkit();
    makeExtension(kHostCopy);

    // The bundle's real path under the root names the macOS path.
    const auto first = ht::registerBundledExtension(onMachine(kHostCopy));
    ASSERT_TRUE(first.ok()) << first.error().debugDescription();
    // With nothing registered yet, the registration only lists and then adds.
    EXPECT_EQ(takeRuns(), (std::vector<std::string>{kListCommand, "-a " + kHostCopy}));
    EXPECT_EQ(registeredPaths(), std::vector<std::string>{kHostCopy});

    auto registry = pk::load(*pk::registryPath());
    ASSERT_TRUE(registry.ok());
    // The record's UUID is kept so the second registration can be shown to keep the same record.
    const std::string uuid = (*registry)[0].uuid;

    const auto again = ht::registerBundledExtension(onMachine(kHostCopy));
    ASSERT_TRUE(again.ok()) << again.error().debugDescription();
    // The listing now names the host copy, yet it is not removed before the add.
    EXPECT_EQ(takeRuns(), (std::vector<std::string>{kListCommand, "-a " + kHostCopy}))
        << "the host's copy alone is never removed";
    registry = pk::load(*pk::registryPath());
    ASSERT_TRUE(registry.ok());
    // Adding an already registered path leaves one record with the same UUID.
    ASSERT_EQ(registry->size(), 1u);
    EXPECT_EQ((*registry)[0].uuid, uuid);
}

TEST_F(Registration, StaleCopiesAreRemovedByTheirListedPaths) {
    installPluginkit();
    const std::string stale =
        "/Applications/Old Copy.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    const std::string gone =
        "/Volumes/Backup/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    const std::string other = "/Library/Extensions/Other.appex";
    makeExtension(kHostCopy);
    makeExtension(stale);
    makeExtension(gone);
    makeExtension(other, pl::Value("com.example.other"));
    // A stale copy registered through a link is removed by the link's path.
    link("/Applications/Alias.app", "/Applications/Old Copy.app");
    const std::string alias = "/Applications/Alias.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    for (const std::string& path : {stale, other, gone, alias})
        ASSERT_TRUE(ht::runTool(ht::kPluginkitPath, {"-a", path}).ok()) << path;
    std::error_code ec;
    // The gone copy's bundle vanishes from disk but stays registered; it is still removed by its
    // listed path.
    fs::remove_all(onMachine("/Volumes/Backup"), ec);
    // Drops the setup runs from the log.
    takeRuns();

    ASSERT_TRUE(ht::registerBundledExtension(onMachine(kHostCopy)).ok());
    // Removals follow the listing's order, and the add comes last.
    EXPECT_EQ(takeRuns(), (std::vector<std::string>{kListCommand, "-r " + stale, "-r " + gone, "-r " + alias,
                                                    "-a " + kHostCopy}));
    EXPECT_EQ(registeredPaths(), (std::vector<std::string>{other, kHostCopy}))
        << "another identifier's extension is not listed, so it stays";
}

TEST_F(Registration, TheHostCopyListedThroughALinkIsKept) {
    installPluginkit();
    makeExtension(kHostCopy);
    link("/Applications/Linked.app", "/Applications/CantovelaLiveWallpaper.app");
    const std::string throughLink =
        "/Applications/Linked.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    // The host copy is registered through the linked app. Its listed path differs from kHostCopy
    // but names the same bundle.
    ASSERT_TRUE(ht::runTool(ht::kPluginkitPath, {"-a", throughLink}).ok());
    takeRuns();

    // The extension named through the link too: the add step gets the resolved path.
    ASSERT_TRUE(ht::registerBundledExtension(onMachine(throughLink)).ok());
    // The linked path is not removed, because it resolves to the host copy. The add uses the
    // resolved kHostCopy, so both records remain.
    EXPECT_EQ(takeRuns(), (std::vector<std::string>{kListCommand, "-a " + kHostCopy}));
    EXPECT_EQ(registeredPaths(), (std::vector<std::string>{throughLink, kHostCopy}));
}

TEST_F(Registration, AFailedAddQuotesTheToolsWholeOutput) {
    installPluginkit();
    // No extension point: the tool refuses the bundle.
    makeExtension(kHostCopy, pl::Value(ht::kExtensionIdentifier), pl::Format::xml, "");
    const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().domain, ht::kRegistrationErrorDomain);
    EXPECT_EQ(registered.error().code, 1);
    // The description is toolFailed followed by the tool's whole output, which starts with its
    // "cannot add" line.
    EXPECT_TRUE(registered.error().description.starts_with(std::string(msg::toolFailed) +
                                                           "pluginkit: error: cannot add " + kHostCopy))
        << registered.error().description;
    EXPECT_TRUE(registeredPaths().empty());
}

TEST_F(Registration, TheToolRefusesPathsThatWouldForgeListingLines) {
    installPluginkit();
    // A line feed, a tab and "Path =" inside the path would add a second Path line to a -vv
    // listing, so the tool must refuse it.
    const std::string forged = "/Applications/x\n\t    Path = /Library/Evil.appex";
    makeExtension(forged);
    const auto added = ht::runTool(ht::kPluginkitPath, {"-a", forged});
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().description.find("error"), std::string::npos);
    EXPECT_TRUE(registeredPaths().empty());
}

// ---- The registry tool's two command lines ---------------------------------------

struct ToolAnswer {
    // A status of -1 is left only when the run could not start.
    int status = -1;
    std::string output;
};

ToolAnswer pluginkit(const std::vector<std::string>& arguments) {
    auto run = plat::process::run({std::string(ht::kPluginkitPath), arguments, std::nullopt});
    if (!run) {
        ADD_FAILURE() << run.error().debugDescription();
        return {};
    }
    // A signal instead of an exit is recorded as a test failure.
    EXPECT_TRUE(run->termination.exited());
    return {run->termination.exitStatus, run->output};
}

TEST_F(Registration, TheToolListsForBothCallers) {
    installPluginkit();
    const std::string id(ht::kExtensionIdentifier);
    const std::vector<std::string> listCommand = {"-m", "-A", "-D", "-vv", "-i", id};
    makeExtension("/Library/Screen Savers/Saver.appex", pl::Value("com.example.saver"), pl::Format::binary,
                  "com.apple.screensaver");
    // An extension of another identifier and another point is registered first, so both listings
    // have to filter it out.
    ASSERT_EQ(pluginkit({"-a", "/Library/Screen Savers/Saver.appex"}).status, 0);

    // Nothing of the identifier registered: nothing names it.
    ToolAnswer none = pluginkit(listCommand);
    EXPECT_EQ(none.status, 0);
    // A listing that names no copy still exits with 0.
    EXPECT_EQ(none.output.find(id), std::string::npos) << none.output;

    makeExtension(kHostCopy);
    ASSERT_EQ(pluginkit({"-a", kHostCopy}).status, 0);
    const ToolAnswer blocks = pluginkit(listCommand);
    EXPECT_EQ(blocks.status, 0);
    // The listing is parsed with the same parser the registration uses.
    const auto paths = ht::registeredExtensionPaths(blocks.output);
    ASSERT_TRUE(paths.ok()) << blocks.output;
    EXPECT_EQ(*paths, std::vector<fs::path>{kHostCopy});

    // Discovery: "id(version)<TAB>UUID<TAB>date<TAB>path" per extension of the point.
    const ToolAnswer discovery = pluginkit({"-m", "-v", "-p", "com.apple.wallpaper"});
    EXPECT_EQ(discovery.status, 0);
    std::string_view line = discovery.output;
    ASSERT_TRUE(line.ends_with('\n')) << discovery.output;
    // Exactly one line remains: the screensaver point's extension is left out.
    line.remove_suffix(1);
    ASSERT_EQ(line.find('\n'), std::string_view::npos) << "the other point's extension is not listed";
    // The header runs up to "("; tab-separated fields follow ")".
    const std::size_t open = line.find('('), close = line.find(')');
    ASSERT_TRUE(open != std::string_view::npos && close > open) << line;
    EXPECT_EQ(line.substr(0, open), "     " + id);
    std::vector<std::string_view> fields;
    // Empty pieces are skipped. For example "\tU\tD\tP" gives U, D and P.
    for (std::string_view rest = line.substr(close + 1); !rest.empty();) {
        const std::size_t tab = rest.find('\t');
        if (tab != 0) fields.push_back(rest.substr(0, tab));
        rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
    }
    ASSERT_EQ(fields.size(), 3u) << line;
    EXPECT_TRUE(plat::Uuid::parse(fields[0]).has_value()) << fields[0];
    EXPECT_EQ(fields[2], kHostCopy);

    // After the remove, the listing no longer names the identifier.
    ASSERT_EQ(pluginkit({"-r", kHostCopy}).status, 0);
    EXPECT_EQ(pluginkit(listCommand).output.find(id), std::string::npos);
}

TEST_F(Registration, EveryFailureOfTheToolNamesTheWord) {
    installPluginkit();
    makeFolderWithoutInfo("/Library/Empty.appex");
    makeExtension("/Library/NoPoint.appex", pl::Value("com.example.x"), pl::Format::xml, "");
    // The failing runs are: no arguments, an unknown flag, -a without a path, two commands at
    // once, a stray word, -i without an identifier, a relative path, a missing bundle, a bundle
    // without an Info.plist and one without an extension point.
    const std::vector<std::vector<std::string>> failing = {
        {},
        {"-z"},
        {"-a"},
        {"-a", "-r", "/x.appex"},
        {"-m", "stray"},
        {"-m", "-i"},
        {"-a", "Library/Relative.appex"},
        {"-a", "/Library/Missing.appex"},
        {"-a", "/Library/Empty.appex"},
        {"-a", "/Library/NoPoint.appex"},
    };
    for (const auto& arguments : failing) {
        std::string shown;
        for (const std::string& a : arguments)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolAnswer answer = pluginkit(arguments);
        EXPECT_NE(answer.status, 0);
        EXPECT_NE(answer.output.find("error"), std::string::npos) << answer.output;
    }

    // A registry that is no property list.
    const fs::path registry = *pk::registryPath();
    ASSERT_TRUE(plat::files::createDirectory(registry.parent_path()).ok());
    // The registry file is replaced by text that is not a property list. Listing, adding and
    // removing must all then end with status 1.
    ASSERT_TRUE(plat::files::writeFileAtomically(registry, "not a registry").ok());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-m"}, {"-a", kHostCopy}, {"-r", kHostCopy}}) {
        // The bundle is remade each time, so only the registry can be the reason the add fails.
        makeExtension(kHostCopy);
        const ToolAnswer answer = pluginkit(arguments);
        EXPECT_EQ(answer.status, 1) << arguments[0];
        EXPECT_NE(answer.output.find("error"), std::string::npos) << answer.output;
    }
}

// ---- The extension's Info.plist -----------------------------------------------

TEST_F(Registration, AWrongIdentifierNeverRunsTheTool) {
    const fs::path marker = root_ / "pluginkit-ran";
    // The body runs on every call, the list step included. A missing marker therefore proves the
    // tool never ran at all.
    installScript("touch '" + marker.string() + "'");
    struct Case {
        const char* name;
        std::optional<pl::Value> root; // nothing: the usual dictionary without the key
        pl::Format format;
    };
    const std::string id(ht::kExtensionIdentifier);
    // The dictionary holds only the identifier; the check rejects it before version or extension
    // point matter.
    const auto with = [](pl::Value identifier) {
        return pl::Value(pl::Dictionary{{"CFBundleIdentifier", std::move(identifier)}});
    };
    // Only a string at the top-level dictionary's identifier key that equals kExtensionIdentifier
    // exactly passes. A suffix, another case, empty, a number, an array, a missing key or a
    // top-level array all give wrongIdentifier.
    const std::vector<Case> cases = {
        {"another identifier", with(pl::Value("com.example.other")), pl::Format::binary},
        {"the identifier with a suffix", with(pl::Value(id + ".x")), pl::Format::xml},
        {"another case", with(pl::Value("com.orelin.cantovela.livewallpaper.extension")), pl::Format::binary},
        {"empty", with(pl::Value("")), pl::Format::xml},
        {"a number", with(pl::Value(std::int64_t{7})), pl::Format::binary},
        {"an array holding it", with(pl::Value(pl::Array{pl::Value(id)})), pl::Format::xml},
        {"missing", std::nullopt, pl::Format::binary},
        {"an array at the top", pl::Value(pl::Array{pl::Value(id)}), pl::Format::binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The missing case keeps the usual dictionary and leaves out only the key.
        if (c.root)
            writeInfo(kHostCopy, *c.root, c.format);
        else
            makeExtension(kHostCopy, std::nullopt, c.format);
        const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), ht::registrationError(std::string(msg::wrongIdentifier)));
        EXPECT_FALSE(fs::exists(marker));
    }

    // The right identifier, in either format, does run it.
    for (const pl::Format format : {pl::Format::xml, pl::Format::binary}) {
        // With no listing file the list step prints nothing, so registration succeeds and the add
        // runs the body.
        makeExtension(kHostCopy, pl::Value(id), format);
        EXPECT_TRUE(ht::registerBundledExtension(onMachine(kHostCopy)).ok());
        EXPECT_TRUE(fs::exists(marker));
        fs::remove(marker);
    }
}

// The error names the Info.plist asked for, also through a link; a file
// that is no property list gives the parser's error beneath.
TEST_F(Registration, AnUnreadableInfoPlistIsPassedOnAndNeverRunsTheTool) {
    const fs::path marker = root_ / "pluginkit-ran";
    installScript("touch '" + marker.string() + "'");
    std::string huge = "<plist><string>";
    // The string alone fills the cap, so the whole file exceeds kMaxExtensionInfoPlistBytes.
    huge.append(ht::kMaxExtensionInfoPlistBytes, 'a');
    huge += "</string></plist>";
    const std::string notAList = "CFBundleIdentifier = x";
    const std::string badXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC";
    // This non-property-list file is the target for the link case below.
    writeInfoBytes("/Library/Other", notAList);
    const std::string noSuchFile = "The file “Info.plist” couldn’t be opened because there is no such file.";
    const std::string wrongFormat = "The data couldn’t be read because it isn’t in the correct format.";
    struct Case {
        const char* name;
        std::optional<std::string> bytes; // nothing: no Info.plist
        std::string_view domain;
        std::int64_t code;
        std::string description; // empty: not checked
        // A relative target such as "Info.plist" names the link itself, which makes a loop that
        // ends in ELOOP.
        std::string link;        // the Info.plist is a link to this path
        std::string parsed = {}; // bytes whose parser error lies beneath
    };
    // For the over-cap case, the test checks only that the call fails outside the registration
    // domain and that the tool never runs.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile, noSuchFile, ""},
        {"not a property list", notAList, plat::kCocoaErrorDomain, pl::kReadCorruptError, wrongFormat, "",
         notAList},
        {"malformed XML", badXml, plat::kCocoaErrorDomain, pl::kReadCorruptError, wrongFormat, "", badXml},
        {"a link to a missing file", std::nullopt, plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile,
         noSuchFile, "nonexistent"},
        {"a link to a file that is no property list", std::nullopt, plat::kCocoaErrorDomain,
         pl::kReadCorruptError, wrongFormat, "/Library/Other/Contents/Info.plist", notAList},
        // The link itself cannot be resolved.
        {"a link loop", std::nullopt, plat::kPosixErrorDomain, ELOOP,
         "The file “Info.plist” couldn’t be opened: " + std::string(std::strerror(ELOOP)) + ".",
         "Info.plist"},
        {"over the cap", huge, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bundle folder, named after the case.
        const std::string place = "/Applications/" + std::string(c.name) + ".appex";
        if (c.bytes) writeInfoBytes(place, *c.bytes);
        if (!c.link.empty()) link(place + "/Contents/Info.plist", c.link);
        const auto registered = ht::registerBundledExtension(onMachine(place));
        ASSERT_FALSE(registered);
        const plat::Error& error = registered.error();
        // Every failure here comes from reading the Info.plist, not from the registration's own
        // checks.
        EXPECT_NE(error.domain, ht::kRegistrationErrorDomain) << error.debugDescription();
        if (!c.domain.empty()) {
            EXPECT_TRUE(error.is(c.domain, c.code)) << error.debugDescription();
            // filePath names the Info.plist that was asked for, even when it is a link to a file
            // elsewhere.
            EXPECT_EQ(error.filePath, place + "/Contents/Info.plist") << error.debugDescription();
        }
        if (!c.description.empty()) {
            EXPECT_EQ(error.description, c.description);
        }
        if (!c.parsed.empty()) {
            // The underlying error must equal what the parser itself returns for those bytes.
            const auto parsed = pl::read(c.parsed);
            ASSERT_FALSE(parsed);
            ASSERT_TRUE(error.underlying) << error.debugDescription();
            EXPECT_EQ(*error.underlying, parsed.error());
        }
        EXPECT_FALSE(fs::exists(marker));
    }
}

// ---- Listings -----------------------------------------------------------------

struct ListingCase {
    std::string name;
    std::string listing;
    std::vector<std::string> paths; // when error is empty
    std::string error;
};

// A Path line must read exactly "Path = " followed by an absolute path ending in a non-empty name
// with lowercase ".appex", optionally with a folder slash. Blanks and tabs around the line are
// trimmed, but a carriage return is not. Duplicate paths count once and at most 64 distinct copies
// are accepted: the 65th gives unreadableCopies. A bad path is reported as unidentifiedPath even
// after 65 copies.
std::vector<ListingCase> listingCases() {
    const std::string id(ht::kExtensionIdentifier);
    const auto copy = [](int n) {
        return "/Volumes/Copy " + std::to_string(n) + "/CantovelaWallpaperExtension.appex";
    };
    std::string sixtyFour, sixtyFive, sixtyFourTwice;
    std::vector<std::string> firstSixtyFour;
    for (int n = 1; n <= 65; ++n) {
        if (n <= 64) {
            sixtyFour += listed(copy(n));
            sixtyFourTwice += listed(copy(n)) + listed(copy(n));
            firstSixtyFour.push_back(copy(n));
        }
        sixtyFive += listed(copy(n));
    }
    const std::string stale = "/Applications/Old.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    return {
        {"empty", "", {}, ""},
        {"only other words", "no matches\n\n   \t\n", {}, ""},
        {"the host's copy only", listed(kHostCopy), {kHostCopy}, ""},
        {"host and stale", listed(stale) + listed(kHostCopy), {stale, kHostCopy}, ""},
        {"the same line twice", listed(stale) + listed(stale), {stale}, ""},
        {"blanks around, a folder slash", " \t Path = " + stale + "/\t \n", {stale + "/"}, ""},
        {"no line feed at the end", "Path = " + stale, {stale}, ""},
        {"not a Path line", "XPath = /a.appex\nPath=/b.appex\nPath:/c.appex\n", {}, ""},
        {"64 copies", sixtyFour, firstSixtyFour, ""},
        {"64 copies, each twice", sixtyFourTwice, firstSixtyFour, ""},
        {"65 copies", sixtyFive, {}, std::string(msg::unreadableCopies)},
        {"65 copies, then a relative path",
         sixtyFive + "Path = a.appex\n",
         {},
         std::string(msg::unidentifiedPath)},
        {"the identifier without a Path line",
         "     " + id + "(1.0)\n\t    UUID = x\n",
         {},
         std::string(msg::unreadableCopies)},
        {"a relative path",
         listed(stale) + "Path = Applications/x.appex\n",
         {},
         std::string(msg::unidentifiedPath)},
        {"nothing after the prefix (trimmed away)", "Path = \n", {}, ""},
        {"a blank before the path", "Path =  /a/x.appex\n", {}, std::string(msg::unidentifiedPath)},
        {"another extension", "Path = /Applications/Cantovela.app\n", {}, std::string(msg::unidentifiedPath)},
        {"the extension in capitals", "Path = /a/x.APPEX\n", {}, std::string(msg::unidentifiedPath)},
        {"a longer extension", "Path = /a/x.appexx\n", {}, std::string(msg::unidentifiedPath)},
        {"a dot name only", "Path = /a/.appex\n", {}, std::string(msg::unidentifiedPath)},
        {"a carriage return", "Path = /a/x.appex\r\n", {}, std::string(msg::unidentifiedPath)},
    };
}

TEST_F(Registration, ListingsAreParsedByTheirPathLines) {
    for (const ListingCase& c : listingCases()) {
        SCOPED_TRACE(c.name);
        // The listing is parsed directly, without running any tool.
        const auto paths = ht::registeredExtensionPaths(c.listing);
        if (!c.error.empty()) {
            ASSERT_FALSE(paths);
            EXPECT_EQ(paths.error(), ht::registrationError(c.error));
            continue;
        }
        ASSERT_TRUE(paths.ok()) << paths.error().debugDescription();
        std::vector<std::string> got;
        for (const fs::path& p : *paths)
            got.push_back(p.string());
        EXPECT_EQ(got, c.paths);
    }
}

TEST_F(Registration, EachListingRemovesItsOtherCopiesOrNothing) {
    // The script succeeds on every call, so only the listing decides what the registration does.
    installScript("exit 0");
    makeExtension(kHostCopy);
    for (const ListingCase& c : listingCases()) {
        SCOPED_TRACE(c.name);
        setListing(c.listing);
        const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
        const std::vector<std::string> runs = takeRuns();
        if (!c.error.empty()) {
            ASSERT_FALSE(registered);
            EXPECT_EQ(registered.error(), ht::registrationError(c.error));
            // A listing that fails to parse stops the registration right after the list step.
            EXPECT_EQ(runs, std::vector<std::string>{kListCommand}) << "nothing removed, nothing added";
            continue;
        }
        ASSERT_TRUE(registered.ok()) << registered.error().debugDescription();
        std::vector<std::string> expected{kListCommand};
        for (const std::string& p : c.paths)
            if (p != kHostCopy) expected.push_back("-r " + p);
        expected.push_back("-a " + kHostCopy);
        EXPECT_EQ(runs, expected);
    }
}

// ---- Running the tool ---------------------------------------------------------------

TEST_F(Registration, TheToolsEndDecidesAndItsOutputIsQuotedWhole) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::int64_t> code; // nothing: success
        std::string text;
    };
    // A non-zero status or a signal becomes the error code. The description is toolFailed followed
    // by both streams, quoted whole. Each invalid byte, or a cut-off UTF-8 sequence, becomes one
    // U+FFFD.
    const std::vector<Case> cases = {
        {"status 0", "printf 'listed\\n'; exit 0", std::nullopt, "listed\n"},
        {"status 0, silent", "exit 0", std::nullopt, ""},
        {"invalid UTF-8 replaced", "printf 'a\\377b\\342\\202\\n'", std::nullopt,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\n"},
        {"status 3, both streams, line feeds",
         "printf 'first line\\n'; printf 'to stderr\\n' >&2; printf 'last'; exit 3", 3,
         "first line\nto stderr\nlast"},
        {"status 255", "exit 255", 255, ""},
        {"status 1 without the word", "printf 'refused\\n'; exit 1", 1, "refused\n"},
        {"SIGTERM", "printf 'going\\n'; kill -TERM $$", SIGTERM, "going\n"},
        {"SIGKILL", "kill -KILL $$", SIGKILL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installScript(c.body);
        const auto output = ht::runTool(ht::kPluginkitPath, {"-a", "/x.appex"});
        if (!c.code) {
            ASSERT_TRUE(output.ok()) << output.error().debugDescription();
            EXPECT_EQ(*output, c.text);
            continue;
        }
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), plat::Error(std::string(ht::kRegistrationErrorDomain), *c.code,
                                              std::string(msg::toolFailed) + c.text));
    }
}

TEST_F(Registration, OutputBeyondOneMebibyteIsDrainedAndDropped) {
    // The script writes 3,000,000 bytes, far beyond the cap, and exits 4 for -a.
    installScript("head -c 3000000 /dev/zero | tr '\\000' 'x'\n"
                  "[ \"$1\" = -a ] && exit 4\nexit 0");
    const auto failed = ht::runTool(ht::kPluginkitPath, {"-a", "/x.appex"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4);
    // Only the first kMaxToolOutputBytes bytes are kept. The rest is read and dropped, so the tool
    // can still finish and report its status.
    const std::string expected = std::string(msg::toolFailed) + std::string(ht::kMaxToolOutputBytes, 'x');
    EXPECT_TRUE(failed.error().description == expected) << failed.error().description.size() << " bytes";

    const auto listed = ht::runTool(ht::kPluginkitPath, {"-m"});
    ASSERT_TRUE(listed.ok());
    // A successful run is cut to the cap as well.
    EXPECT_EQ(listed->size(), ht::kMaxToolOutputBytes);

    // A listing cut short could hide copies: the registration stops.
    makeExtension(kHostCopy);
    takeRuns();
    // The cut listing names no copy, yet because it reached the cap it is treated as unreadable.
    // Nothing is removed or added.
    const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), ht::registrationError(std::string(msg::unreadableCopies)));
    EXPECT_EQ(takeRuns(), std::vector<std::string>{kListCommand});
}

TEST_F(Registration, AMissingToolIsTheLaunchError) {
    makeExtension(kHostCopy);
    // No pluginkit is installed on this machine, so launching it fails.
    const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
    ASSERT_FALSE(registered);
    // The launch failure is an ENOENT read error that names the tool's path.
    EXPECT_EQ(registered.error(),
              plat::fileError(ENOENT, plat::FileOperation::read, std::string(ht::kPluginkitPath)))
        << registered.error().debugDescription();
}

TEST_F(Registration, TheFirstFailingStepStopsTheRegistration) {
    makeExtension(kHostCopy);
    const std::string first = "/Volumes/First/CantovelaWallpaperExtension.appex";
    const std::string second = "/Volumes/Second/CantovelaWallpaperExtension.appex";
    // The listing names two other copies before the host copy. A full run therefore has four
    // steps: list, remove first, remove second, add.
    setListing(listed(first) + listed(second) + listed(kHostCopy));
    struct Case {
        const char* name;
        std::string body;
        std::int64_t code;
        // The expected text is the tail of the error. For the list step, the script prints the
        // listing before its own message.
        std::string text; // after the tool's own listing output
        std::vector<std::string> runs;
    };
    // Each case fails one step: the list step with status 3, the second remove with status 7, and
    // the add by SIGKILL, whose signal number becomes the code.
    const std::vector<Case> cases = {
        {"the list step",
         "[ \"$1\" = -m ] && { printf 'no registry\\nat all\\n'; exit 3; }; exit 0",
         3,
         "no registry\nat all\n",
         {kListCommand}},
        {"the second remove",
         "case \"$2\" in *Second*) printf 'busy\\n'; exit 7;; esac; exit 0",
         7,
         "busy\n",
         {kListCommand, "-r " + first, "-r " + second}},
        {"the add, by a signal",
         "[ \"$1\" = -a ] && kill -KILL $$; exit 0",
         SIGKILL,
         "",
         {kListCommand, "-r " + first, "-r " + second, "-a " + kHostCopy}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installScript(c.body);
        const auto registered = ht::registerBundledExtension(onMachine(kHostCopy));
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().domain, ht::kRegistrationErrorDomain);
        EXPECT_EQ(registered.error().code, c.code);
        EXPECT_TRUE(registered.error().description.starts_with(msg::toolFailed));
        EXPECT_TRUE(registered.error().description.ends_with(c.text)) << registered.error().description;
        // No run is made after the failing step.
        EXPECT_EQ(takeRuns(), c.runs);
    }
}

// ---- The command's answer ---------------------------------------------------------

TEST_F(Registration, TheProviderRegistrationReportsAndExitsOnFailure) {
    // The threadsafe style runs the death test in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    installPluginkit();
    makeExtension(kHostCopy);
    // On success, registerBundledProvider simply returns.
    ht::registerBundledProvider(onMachine(kHostCopy));
    EXPECT_EQ(registeredPaths(), std::vector<std::string>{kHostCopy}) << "success returns";

    makeExtension(kHostCopy, pl::Value("com.example.other"));
    // On failure it writes a line matching register_provider and then the message, and exits with
    // 1.
    EXPECT_EXIT(
        ht::registerBundledProvider(onMachine(kHostCopy)), ::testing::ExitedWithCode(1),
        "register_provider.*\nCannot register bundled wallpaper extension: Bundled wallpaper extension "
        "has the wrong identifier\n");
}

} // namespace
