// The renderer scan, the bundle and generation reads, the reply parser, the
// bundle comparisons, the two exports and the program's dynamic symbols.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/readiness_probe.hpp"
#include "host-tool/probe/probe_support.hpp"
#include "platform/identity/audit_token.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ht = cantovela::host_tool;
using cantovela::testing::InfoPlist;
using cantovela::testing::kHostExtension;
using cantovela::testing::ProbeMachine;
using cantovela::testing::TempDir;

// Runs the command through the shell and returns everything it writes to standard output, read in
// 4096-byte chunks until fread returns 0. If popen fails, the result is empty, which the exports
// test rejects. The exit status from pclose is not checked.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// ---- The scan --------------------------------------------------------------

TEST(RendererScanTest, FindsThisMachinesSignedExtensionProcessesInPidOrder) {
    // Only signed processes count: an executable named CantovelaWallpaperExtension, inside a
    // ".appex" folder's Contents/MacOS, started under this machine's root. Each decoy below breaks
    // exactly one of these conditions.
    ProbeMachine machine;
    const fs::path host = machine.makeBundle(kHostExtension);
    const std::string other = "/Applications/Other.app/Contents/Extensions/Copy.appex";
    const fs::path otherBundle = machine.makeBundle(other);
    // Not renderers: another executable name, an unsigned copy, a copy not
    // in a ".appex" folder.
    machine.makeBundle("/Applications/Named.appex", InfoPlist::generation, "Renderer");
    const fs::path unsignedBundle = machine.makeBundle("/Applications/Unsigned.appex");
    // Removing the signature keeps the bundle's location and executable name. Only the signature
    // check can then reject it. The assertion makes sure the removal really happened; otherwise
    // this decoy would prove nothing.
    ASSERT_EQ(std::system((std::string(CANTOVELA_CODESIGN_TOOL) + " remove '" +
                           (unsignedBundle / "Contents/MacOS/CantovelaWallpaperExtension").string() + "'")
                              .c_str()),
              0);
    machine.makeBundle("/Applications/Plain");

    // Every running process is its own entry. So the host bundle appears twice, once for each
    // instance started from it.
    std::vector<ht::RendererProcess> expected;
    expected.push_back({host, machine.start(kHostExtension)});
    expected.push_back({otherBundle, machine.start(other)});
    expected.push_back({host, machine.start(kHostExtension)});
    // Each decoy must actually be running (pid above 0). Otherwise, leaving it out of the result
    // would not show that the scan filters it.
    ASSERT_GT(machine.start("/Applications/Named.appex", "Renderer"), 0);
    ASSERT_GT(machine.start("/Applications/Unsigned.appex"), 0);
    ASSERT_GT(machine.start("/Applications/Plain"), 0);
    // A renderer of another machine.
    TempDir elsewhere("elsewhere");
    // The same signed host bundle, started with MACHINE_ROOT set to another directory. It counts
    // as a renderer of a different machine and must not be reported.
    ASSERT_GT(machine.start(kHostExtension, "CantovelaWallpaperExtension",
                            std::vector<std::string>{"MACHINE_ROOT=" + elsewhere.path().string()}),
              0);
    // The scan reports processes in pid order, not start order, so the expectation is sorted the
    // same way.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });

    EXPECT_EQ(ht::runningRendererProcesses(), expected);
}

TEST(RendererScanTest, StillFindsARendererWhoseExecutableWasReplaced) {
    ProbeMachine machine;
    const fs::path host = machine.makeBundle(kHostExtension);
    const pid_t pid = machine.start(kHostExtension);
    ASSERT_GT(pid, 0);
    // Rebuilt in place: a new file under the same name; Linux shows the
    // running one as "... (deleted)".
    const fs::path executable = host / "Contents/MacOS/CantovelaWallpaperExtension";
    // Removing the file and then copying, rather than overwriting, gives the path a new file. The
    // running process keeps the old one, so its /proc exe link gains the " (deleted)" suffix that
    // the assertion below checks.
    fs::remove(executable);
    fs::copy_file(RENDERER_STUB, executable);
    ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string().find(" (deleted)"),
              std::string::npos);

    // The bundle is still found from the suffixed link, paired with the original pid.
    EXPECT_EQ(ht::runningRendererProcesses(), (std::vector<ht::RendererProcess>{{host, pid}}));
}

TEST(RendererScanTest, NothingRunsNothingFound) {
    ProbeMachine machine;
    machine.makeBundle(kHostExtension);
    // A bundle on disk with no process started from it yields an empty list.
    EXPECT_TRUE(ht::runningRendererProcesses().empty());
}

// ---- Paths -----------------------------------------------------------------

TEST(RendererBundleTest, ExecutableShapes) {
    TempDir dir("bundle");
    fs::create_directories(dir / "Real.appex/Contents/MacOS");
    // A path through the symlink must resolve to the real bundle. The expected value is
    // canonicalised because the temporary directory itself may sit behind a symlink.
    fs::create_directory_symlink(dir / "Real.appex", dir / "Link.appex");
    const fs::path real = fs::canonical(dir / "Real.appex");

    struct Row {
        fs::path executable;
        std::optional<fs::path> bundle;
    };
    // The "/x" rows do not exist on disk, yet they still map to a bundle after lexical
    // normalisation; for example, "MacOS/../MacOS" collapses. Only the last suffix matters
    // ("A.b.appex" passes). The ".appex" suffix is case-sensitive, needs a non-empty stem, and
    // must be followed by exactly Contents/MacOS/CantovelaWallpaperExtension.
    const std::vector<Row> rows = {
        {dir / "Real.appex/Contents/MacOS/CantovelaWallpaperExtension", real},
        {dir / "Link.appex/Contents/MacOS/CantovelaWallpaperExtension", real},
        {"/x/A.b.appex/Contents/MacOS/CantovelaWallpaperExtension", fs::path("/x/A.b.appex")},
        {"/x/A.appex/Contents/MacOS/../MacOS/CantovelaWallpaperExtension", fs::path("/x/A.appex")},
        {"/x/A.appex/Contents/MacOS/Renderer", std::nullopt},
        {"/x/A.appex/Contents/Resources/CantovelaWallpaperExtension", std::nullopt},
        {"/x/A.appex/Other/MacOS/CantovelaWallpaperExtension", std::nullopt},
        {"/x/A.app/Contents/MacOS/CantovelaWallpaperExtension", std::nullopt},
        {"/x/A.APPEX/Contents/MacOS/CantovelaWallpaperExtension", std::nullopt},
        {"/x/.appex/Contents/MacOS/CantovelaWallpaperExtension", std::nullopt},
        {"/Contents/MacOS/CantovelaWallpaperExtension", std::nullopt},
        {"CantovelaWallpaperExtension", std::nullopt},
        {"", std::nullopt},
    };
    // Each executable path is streamed on failure, so a failing row can be identified.
    for (const auto& row : rows)
        EXPECT_EQ(ht::rendererBundleURL(row.executable), row.bundle) << row.executable;
}

TEST(RendererBundleTest, BundleComparisons) {
    TempDir dir("compare");
    fs::create_directories(dir / "Host.app/Contents/Extensions/E.appex");
    fs::create_directory_symlink(dir / "Host.app", dir / "Link.app");
    const fs::path bundle = dir / "Host.app/Contents/Extensions/E.appex";
    const fs::path viaLink = dir / "Link.app/Contents/Extensions/E.appex";
    const fs::path other = dir / "Other.appex";

    using Urls = std::vector<std::optional<fs::path>>;
    // An empty list never matches: having no renderers is not the same as having the right ones.
    EXPECT_FALSE(ht::renderersMatchBundle(Urls{}, bundle));
    // Every entry must name the bundle. A symlinked route, a trailing slash and a ".." detour all
    // count as the same bundle.
    EXPECT_TRUE(ht::renderersMatchBundle(Urls{bundle, viaLink, fs::path(bundle.string() + "/")}, bundle));
    EXPECT_TRUE(ht::renderersMatchBundle(Urls{bundle}, viaLink));
    EXPECT_TRUE(
        ht::renderersMatchBundle(Urls{dir / "Host.app/Contents/../Contents/Extensions/E.appex"}, bundle));
    // A single renderer whose bundle is unknown (nullopt), or one from another bundle, fails the
    // whole set.
    EXPECT_FALSE(ht::renderersMatchBundle(Urls{bundle, std::nullopt}, bundle));
    EXPECT_FALSE(ht::renderersMatchBundle(Urls{bundle, other}, bundle));

    using Pairs = std::vector<std::pair<std::optional<fs::path>, pid_t>>;
    // In addition, no renderer's pid may be in the given set. For example, pids 10 and 11 against
    // {9, 12} pass, but against {11} they fail because 11 is listed.
    EXPECT_FALSE(ht::renderersAreFreshBundled(Pairs{}, bundle, {}));
    EXPECT_TRUE(ht::renderersAreFreshBundled(Pairs{{bundle, 10}, {viaLink, 11}}, bundle, {9, 12}));
    EXPECT_FALSE(ht::renderersAreFreshBundled(Pairs{{bundle, 10}, {viaLink, 11}}, bundle, {11}));
    EXPECT_FALSE(ht::renderersAreFreshBundled(Pairs{{bundle, 10}, {std::nullopt, 11}}, bundle, {}));
    EXPECT_FALSE(ht::renderersAreFreshBundled(Pairs{{other, 10}}, bundle, {}));
    // The RendererProcess overload follows the same rules as the pair form.
    EXPECT_TRUE(ht::renderersAreFreshBundled(std::vector<ht::RendererProcess>{{viaLink, 3}}, bundle, {}));
    EXPECT_FALSE(ht::renderersAreFreshBundled(std::vector<ht::RendererProcess>{{viaLink, 3}}, bundle, {3}));
}

TEST(RendererGenerationTest, ReadsANonEmptyStringOnly) {
    TempDir dir("generation");
    const fs::path bundle = dir / "E.appex";
    fs::create_directories(bundle / "Contents");
    const fs::path file = bundle / "Contents/Info.plist";
    // Each write truncates the file, so every row is read on its own.
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";

    struct Row {
        std::string text;
        std::optional<std::string> generation;
    };
    // Only a non-empty string value under CantovelaRendererGeneration in a top-level dict counts.
    // The last row is a valid list padded with kMaxRendererInfoPlistBytes spaces, so the file
    // exceeds the size limit and is refused despite its content.
    const std::vector<Row> rows = {
        {head + "<dict><key>CantovelaRendererGeneration</key><string>abc</string></dict></plist>", "abc"},
        {head + "<dict><key>CantovelaRendererGeneration</key><string></string></dict></plist>", std::nullopt},
        {head + "<dict><key>CantovelaRendererGeneration</key><integer>1</integer></dict></plist>",
         std::nullopt},
        {head + "<dict><key>Other</key><string>abc</string></dict></plist>", std::nullopt},
        {head + "<array><string>abc</string></array></plist>", std::nullopt},
        {"not a property list", std::nullopt},
        {head + "<dict><key>CantovelaRendererGeneration</key><string>abc</string></dict></plist>" +
             std::string(ht::kMaxRendererInfoPlistBytes, ' '),
         std::nullopt},
    };
    for (const auto& row : rows) {
        write(row.text);
        EXPECT_EQ(ht::rendererGeneration(bundle), row.generation) << row.text.substr(0, 200);
    }
    // A missing Info.plist and a missing bundle both give nullopt, not an error.
    fs::remove(file);
    EXPECT_EQ(ht::rendererGeneration(bundle), std::nullopt);
    EXPECT_EQ(ht::rendererGeneration(dir / "Missing.appex"), std::nullopt);
}

// ---- The reply -------------------------------------------------------------

TEST(ReadinessReplyTest, ParsesExactlyTheWellFormedPayloads) {
    // Byte i is seed + i, wrapping mod 256, so tokens built from different seeds differ.
    auto tokenOf = [](std::uint8_t seed) {
        ht::AuditTokenBytes token{};
        for (std::size_t i = 0; i < token.size(); ++i)
            token[i] = static_cast<std::uint8_t>(seed + i);
        return token;
    };
    // Header (ready, count) and the tokens, then extra bytes.
    auto payload = [](std::uint8_t ready, std::uint16_t count, const std::vector<ht::AuditTokenBytes>& tokens,
                      std::size_t extra = 0) {
        // The ready byte comes first, then the count in little-endian order. For example, a count
        // of 0x0100 is written as 0x00, 0x01.
        std::vector<std::uint8_t> out = {ready, static_cast<std::uint8_t>(count & 0xFF),
                                         static_cast<std::uint8_t>(count >> 8)};
        for (const auto& token : tokens)
            out.insert(out.end(), token.begin(), token.end());
        // The extra bytes are 0xEE filler used to test trailing data.
        out.resize(out.size() + extra, 0xEE);
        return out;
    };
    // Sixteen tokens is the largest count accepted; seventeen is refused.
    std::vector<ht::AuditTokenBytes> sixteen, seventeen;
    for (std::uint8_t i = 0; i < 17; ++i) {
        if (i < 16) sixteen.push_back(tokenOf(i));
        seventeen.push_back(tokenOf(i));
    }
    const auto a = tokenOf(1), b = tokenOf(100);

    struct Row {
        std::vector<std::uint8_t> bytes;
        std::optional<ht::ReadinessReply> reply;
    };
    // A reply is refused for: a ready byte other than 0 or 1, a header shorter than three bytes, a
    // count that disagrees with the number of tokens, or any trailing byte. The last row claims
    // 256 tokens and carries none.
    const std::vector<Row> rows = {
        {payload(0, 0, {}), ht::ReadinessReply{false, {}}},
        {payload(1, 0, {}), ht::ReadinessReply{true, {}}},
        {payload(1, 2, {a, b}), ht::ReadinessReply{true, {a, b}}},
        {payload(0, 1, {b}), ht::ReadinessReply{false, {b}}},
        {payload(1, 16, sixteen), ht::ReadinessReply{true, sixteen}},
        {{}, std::nullopt},
        {{1, 0}, std::nullopt},
        {payload(2, 0, {}), std::nullopt},
        {payload(0xFF, 1, {a}), std::nullopt},
        {payload(1, 17, seventeen), std::nullopt},
        {payload(1, 1, {a}, 1), std::nullopt},
        {payload(1, 2, {a}), std::nullopt},
        {payload(1, 0, {}, 1), std::nullopt},
        {payload(1, 0x0100, {}), std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(ht::parseReadinessReply(rows[i].bytes), rows[i].reply) << "row " << i;
}

// ---- The exports -----------------------------------------------------------

TEST(RendererIdentityExportTest, SignedStubPassesItsTokenPinsTheInstance) {
    ProbeMachine machine;
    machine.makeBundle(kHostExtension);
    const pid_t stub = machine.start(kHostExtension);
    ASSERT_GT(stub, 0);
    // The audit token of the running stub, used as the genuine token for the match checks below.
    auto token = plat::identity::auditTokenForPid(stub);
    ASSERT_TRUE(token);
    const auto bytes = token->bytes();

    // Only the signed stub counts as a renderer. Pids 0 and -1 give 0, not an error.
    EXPECT_EQ(tg_wallpaper_process_is_renderer(stub), 1);
    // This test program is signed, but not as the extension.
    EXPECT_EQ(tg_wallpaper_process_is_renderer(::getpid()), 0);
    EXPECT_EQ(tg_wallpaper_process_is_renderer(0), 0);
    EXPECT_EQ(tg_wallpaper_process_is_renderer(-1), 0);

    // A match needs both a renderer and a token. A null token pointer gives 0.
    EXPECT_EQ(tg_wallpaper_renderer_matches(stub, bytes.data()), 1);
    EXPECT_EQ(tg_wallpaper_renderer_matches(stub, nullptr), 0);
    // The pid word must name the pid asked about.
    EXPECT_EQ(tg_wallpaper_renderer_matches(::getpid(), bytes.data()), 0);
    auto stale = *token;
    // Bumping the start-time word describes another process lifetime under the same pid. Refusing
    // it ties the match to this one instance, not to whichever process reuses the pid.
    stale.words[plat::identity::AuditToken::startTimeWord] += 1;
    EXPECT_EQ(tg_wallpaper_renderer_matches(stub, stale.bytes().data()), 0);
    auto own = plat::identity::auditTokenForPid(::getpid());
    ASSERT_TRUE(own);
    // Even a genuine token for its own pid fails when that process is not a renderer.
    EXPECT_EQ(tg_wallpaper_renderer_matches(::getpid(), own->bytes().data()), 0);
}

TEST(RendererIdentityExportTest, TheProgramExportsExactlyTheTwoFunctions) {
    // nm -D --defined-only lists only the symbols the program itself defines in its dynamic table.
    const std::string symbols =
        run(std::string(CANTOVELA_NM) + " -D --defined-only '" + CANTOVELA_HOST_PROGRAM + "'");
    ASSERT_FALSE(symbols.empty());
    std::set<std::string> ours;
    std::size_t start = 0;
    while (start < symbols.size()) {
        std::size_t end = symbols.find('\n', start);
        // The last line may have no trailing newline; npos is clamped to the end so that line is
        // still read.
        if (end == std::string::npos) end = symbols.size();
        const std::string line = symbols.substr(start, end - start);
        start = end + 1;
        // The name is whatever follows the last space. With no space, rfind gives npos and the +1
        // wraps to 0, so the whole line is used.
        const std::string name = line.substr(line.rfind(' ') + 1);
        // Our own code: the C interface and our namespaces.
        if (name.rfind("tg_", 0) == 0 || name.rfind("check_signing", 0) == 0 ||
            name.find("cantovela") != std::string::npos || name.find("4plat") != std::string::npos)
            ours.insert(name);
    }
    // The set must equal the two exports exactly. The full symbol list is printed on failure.
    EXPECT_EQ(ours,
              (std::set<std::string>{"tg_wallpaper_process_is_renderer", "tg_wallpaper_renderer_matches"}))
        << symbols;
}

} // namespace
