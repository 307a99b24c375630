/*
 * Checks the wallpaper activation plan that WallpaperSelection::extensionSelection builds from a
 * clock. The plan is a binary property list whose AllSpacesAndDisplays entry points both the
 * Desktop and Idle slots at the extension, with dates taken from the clock and option values
 * nested as property lists of their own. Helpers build and serialize the plan, decode nested data
 * values, and run programs with posix_spawn while capturing their combined output in a file. With
 * CANTOVELA_PLISTUTIL defined, plistutil converts the plan and its nested lists to XML to show
 * that a second reader agrees. With MAIN_APP_SIM defined, the PlanApplication fixture writes a
 * plan file, runs that program with --apply-plan against a store under a temporary machine root,
 * and compares the store it leaves behind.
 */
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "common/wallpaper_option_values.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/core/clock.hpp"
#include "platform/files/files.hpp"
#include "platform/plist/plist.hpp"
#include "support/temp_dir.hpp"
#include "support/wallpaper_store.hpp"

// Handed to posix_spawn so each child runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace st = cantovela::testing::store;
using cantovela::host_tool::ProviderState;
using cantovela::host_tool::WallpaperSelection;
using cantovela::testing::TempDir;
using cantovela::testing::TempMachineRoot;
using cantovela::testing::WallpaperStore;

// Tests compare providers against kExt rather than a literal, so they follow the build's value.
const std::string kExt(cantovela::build::EXTENSION_ID);
// 2026-12-15 10:00:00 UTC, a whole second.
constexpr std::int64_t kWallNs = 1'797'328'800'000'000'000;

// Gathers only the keys, so a test can assert a dictionary's exact key set regardless of values;
// the set sorts them and drops duplicates.
std::set<std::string> keysOf(const pl::Dictionary& d) {
    std::set<std::string> out;
    for (const auto& [k, v] : d)
        out.insert(k);
    return out;
}

// When v is null or not a dictionary, this records a non-fatal failure and returns a
// function-local static empty dictionary. Chained lookups then keep running and report the missing
// keys instead of dereferencing null.
const pl::Dictionary& dict(const pl::Value* v) {
    static const pl::Dictionary empty;
    EXPECT_TRUE(v && v->isDictionary());
    return v && v->isDictionary() ? *v->asDictionary() : empty;
}

// format starts as xml, so the check that it became binary proves pl::read reported the format it
// actually found. On any failure a default pl::Value comes back, so the caller's comparison fails
// instead of the test aborting.
pl::Value decoded(const pl::Value* data) {
    EXPECT_TRUE(data && data->isData());
    if (!data || !data->isData()) return pl::Value();
    pl::Format format = pl::Format::xml;
    auto value = pl::read(*data->asData(), {}, &format);
    EXPECT_TRUE(value) << value.error().debugDescription();
    EXPECT_EQ(format, pl::Format::binary);
    return value ? *value : pl::Value();
}

// On error the message is logged and an empty dictionary is returned.
pl::Dictionary plan(const plat::Clock& clock) {
    auto root = WallpaperSelection::extensionSelection(kExt, clock);
    EXPECT_TRUE(root) << root.error().debugDescription();
    return root ? *root : pl::Dictionary{};
}

// Binary output is what the layout test checks by its magic header and what the determinism test
// compares byte for byte.
plat::Bytes planBytes(const plat::Clock& clock) {
    auto bytes = pl::write(pl::Value(plan(clock)), pl::Format::binary);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : plat::Bytes{};
}

// A failed ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes
// on.
void writeFile(const fs::path& path, const plat::Bytes& bytes) {
    ASSERT_TRUE(plat::files::writeFileAtomically(path, bytes));
}

// If the file cannot be opened, the result is empty.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// status stays -1 unless a child was started and waited for; output is read back from the capture
// file.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a program of this machine (not the simulated one) with both streams
// in one file.
Ran runHost(const std::vector<std::string>& argv, const fs::path& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened on outputFile with truncation, so each run replaces the previous log
    // even when several runs share one path.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 2 is duplicated from 1 only after the open, so stderr goes to the same file; in the other
    // order it would copy the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn needs a null-terminated char* array; these pointers borrow from argv's strings,
    // which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    Ran ran;
    // args[0] is used as a path with no PATH search, so callers pass full paths.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno; the failure is reported and
    // status stays -1.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned;
        return ran;
    }
    int status = 0;
    // Only an interruption by a signal makes waitpid run again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal maps to 128 plus its number, so signal 11 gives 139 and a crash
    // never reads as exit 0.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.output = readText(outputFile);
    return ran;
}

// Reads the plan back with this project's own reader and pins the whole layout: the key sets at
// each level, the dates, the single choice and both nested option lists.
TEST(ActivationPlan, LayoutDecodedWithOurReader) {
    // The clock sits 250 ms past a whole second, so the dates must keep the fraction.
    plat::ManualClock clock(kWallNs + 250'000'000);
    const plat::Bytes bytes = planBytes(clock);
    ASSERT_GE(bytes.size(), 8u);
    // A binary property list begins with this eight-byte magic.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");

    auto root = pl::read(bytes);
    ASSERT_TRUE(root) << root.error().debugDescription();
    ASSERT_TRUE(root->isDictionary());
    EXPECT_EQ(keysOf(*root->asDictionary()), std::set<std::string>{"AllSpacesAndDisplays"});
    const pl::Dictionary& all = dict(root->find("AllSpacesAndDisplays"));
    EXPECT_EQ(keysOf(all), (std::set<std::string>{"Desktop", "Idle"}));

    // kWallNs / 1e9 gives whole seconds, the fixed offset is subtracted, and 0.25 adds the clock's
    // extra 250 ms; EXPECT_DOUBLE_EQ allows only a few ulps of difference.
    const double expectedDate = (static_cast<double>(kWallNs) / 1e9 - 978307200.0) + 0.25;
    for (const char* slot : {"Desktop", "Idle"}) {
        SCOPED_TRACE(slot);
        const pl::Dictionary& entry = dict(all.find(slot));
        EXPECT_EQ(keysOf(entry), (std::set<std::string>{"Content", "LastSet", "LastUse"}));
        ASSERT_TRUE(entry.find("LastSet") && entry.find("LastSet")->isDate());
        // LastSet and LastUse must be the same date value, not merely close.
        EXPECT_EQ(*entry.find("LastSet"), *entry.find("LastUse"));
        EXPECT_DOUBLE_EQ(entry.find("LastSet")->asDate()->seconds, expectedDate);

        const pl::Dictionary& content = dict(entry.find("Content"));
        EXPECT_EQ(keysOf(content), (std::set<std::string>{"Choices", "EncodedOptionValues", "Shuffle"}));
        // Shuffle must be present and hold the literal string $null.
        EXPECT_EQ(*content.find("Shuffle"), pl::Value("$null"));
        const pl::Array* choices = content.find("Choices")->asArray();
        ASSERT_TRUE(choices);
        ASSERT_EQ(choices->size(), 1u);
        const pl::Dictionary& choice = dict(&(*choices)[0]);
        EXPECT_EQ(keysOf(choice), (std::set<std::string>{"Provider", "Configuration", "Files"}));
        EXPECT_EQ(*choice.find("Provider"), pl::Value(kExt));
        // Configuration is data, not a string: it holds the bytes of this name.
        const std::string configuration = "cantovela-live-wallpaper";
        EXPECT_EQ(*choice.find("Configuration"),
                  pl::Value(plat::Bytes(configuration.begin(), configuration.end())));
        // Files must be present as an empty array, not absent.
        EXPECT_EQ(*choice.find("Files"), pl::Value(pl::Array{}));
    }

    // The desktop's option values, and their colour space.
    const pl::Value desktopOptions =
        decoded(dict(dict(all.find("Desktop")).find("Content")).find("EncodedOptionValues"));
    // The colour space is itself data that holds another property list, so it is located by
    // walking the tree and checked through decoded.
    const pl::Value* colorSpace = nullptr;
    {
        const pl::Value* color = desktopOptions.find("values");
        // Walks values, color, color, _0, color; a missing step leaves color null and the
        // assertion below stops the test.
        for (const char* key : {"color", "color", "_0", "color"})
            color = color ? color->find(key) : nullptr;
        ASSERT_TRUE(color);
        colorSpace = color->find("colorSpace");
    }
    ASSERT_TRUE(colorSpace);
    EXPECT_EQ(decoded(colorSpace), pl::Value("kCGColorSpaceGenericRGB"));
    // The expected tree reuses the colour-space bytes found above, so this equality checks every
    // other key and value exactly, while those bytes were checked by decoding.
    const pl::Value expected = pl::Dictionary{
        {"values",
         pl::Dictionary{
             {"placement",
              pl::Dictionary{{"picker", pl::Dictionary{{"_0", pl::Dictionary{{"id", "Crop"}}}}}}},
             {"color",
              pl::Dictionary{
                  {"color",
                   pl::Dictionary{
                       {"_0",
                        pl::Dictionary{{"color", pl::Dictionary{{"components", pl::Array{0.0, 0.0, 0.0, 1.0}},
                                                                {"colorSpace", *colorSpace}}}}}}}}}}}};
    EXPECT_EQ(desktopOptions, expected);
    // Checked on its own so that a component written as an integer is reported by itself.
    for (const pl::Value& c : *desktopOptions.find("values")
                                   ->find("color")
                                   ->find("color")
                                   ->find("_0")
                                   ->find("color")
                                   ->find("components")
                                   ->asArray())
        EXPECT_TRUE(c.isReal()) << "components are reals";

    // The screen saver's option values are empty.
    EXPECT_EQ(decoded(dict(dict(all.find("Idle")).find("Content")).find("EncodedOptionValues")),
              pl::Value(pl::Dictionary{{"values", pl::Dictionary{}}}));
}

// A clock whose wall time moves a second at each reading.
class SteppingClock final : public plat::Clock {
  public:
    // Returns kWallNs plus one second per earlier reading and then counts the call, so readings
    // give kWallNs, then kWallNs + 1 s; readings_ is mutable because the override is const.
    std::int64_t wallNanoseconds() const override { return kWallNs + 1'000'000'000 * readings_++; }
    // Fixed at zero; only wall readings matter here.
    std::int64_t monotonicNanoseconds() const override { return 0; }
    mutable std::int64_t readings_ = 0;
};

// Two readings for two entries means one reading per entry. Desktop's earlier LastSet shows it is
// built first, and Idle's equal LastSet and LastUse show both come from a single reading.
TEST(ActivationPlan, EachEntryReadsTheClockOnceDesktopFirst) {
    SteppingClock clock;
    const pl::Dictionary root = plan(clock);
    EXPECT_EQ(clock.readings_, 2);
    const pl::Dictionary& all = dict(root.find("AllSpacesAndDisplays"));
    const auto lastSet = [&](const char* slot) {
        return dict(all.find(slot)).find("LastSet")->asDate()->seconds;
    };
    EXPECT_LT(lastSet("Desktop"), lastSet("Idle"));
    EXPECT_EQ(*dict(all.find("Idle")).find("LastSet"), *dict(all.find("Idle")).find("LastUse"));
}

TEST(ActivationPlan, TwoPlansDifferOnlyInTheirDates) {
    // late is one hour after early.
    plat::ManualClock early(kWallNs), late(kWallNs + 3'600'000'000'000);
    pl::Dictionary a = plan(early), b = plan(late);
    EXPECT_NE(a, b);
    // EXPECT_TRUE on each erase also proves that both date keys existed in every entry of both
    // plans.
    for (pl::Dictionary* root : {&a, &b})
        for (const char* slot : {"Desktop", "Idle"}) {
            pl::Dictionary& entry =
                *root->find("AllSpacesAndDisplays")->asDictionary()->find(slot)->asDictionary();
            EXPECT_TRUE(entry.erase("LastSet"));
            EXPECT_TRUE(entry.erase("LastUse"));
        }
    EXPECT_EQ(a, b);
    // The serialized bytes too: same clock, same bytes.
    EXPECT_EQ(planBytes(early), planBytes(early));
}

// WallpaperSelection must expose the same option tree as wallpaper_options. Encoding an empty
// dictionary still wraps it under a values key, which is the shape of the Idle entry.
TEST(ActivationPlan, OptionValuesHelper) {
    auto values = cantovela::wallpaper_options::cropOnBlackOptionValues();
    ASSERT_TRUE(values);
    auto selection = WallpaperSelection::extensionOptionValues();
    ASSERT_TRUE(selection);
    EXPECT_EQ(*values, *selection);
    EXPECT_EQ(keysOf(*values), (std::set<std::string>{"placement", "color"}));
    auto encoded = cantovela::wallpaper_options::encodeOptionValues(pl::Dictionary{});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(pl::read(*encoded).value(), pl::Value(pl::Dictionary{{"values", pl::Dictionary{}}}));
}

TEST(ActivationPlan, EntryFailsWhenTheOptionValuesCannotBeEncoded) {
    plat::ManualClock clock(kWallNs);
    // These bytes are not valid UTF-8, so the writer rejects the string, and extensionEntry must
    // return pl::kWriteInvalidError instead of an entry.
    const pl::Dictionary bad{{"placement", pl::Value(std::string("\xFF\xFE"))}};
    auto entry = WallpaperSelection::extensionEntry(bad, kExt, clock);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, pl::kWriteInvalidError) << entry.error().debugDescription();
}

// The plan's AllSpacesAndDisplays replaces a store entry that had picked an image; the readers
// must then see the extension for both the desktop and the screen saver.
TEST(ActivationPlan, PlanTurnsTheStoreOver) {
    plat::ManualClock clock(kWallNs);
    WallpaperStore store;
    store.allSpacesAndDisplays(st::entryWith({{"Desktop", "com.apple.wallpaper.choice.image"}}));
    pl::Dictionary merged = store.dictionary();
    merged.set("AllSpacesAndDisplays", *plan(clock).find("AllSpacesAndDisplays"));
    EXPECT_EQ(WallpaperSelection::displayUsesExtension("Desktop", merged,
                                                       "0A8C43B1-5E2F-4C1B-9D7A-111111111111", std::nullopt),
              ProviderState::yes);
    EXPECT_TRUE(WallpaperSelection::screensaverUsesExtension(merged));
    // The plan writes Shuffle as $null, yet the content returned here must have no Shuffle key.
    auto active = WallpaperSelection::activeDesktop(merged, "D", "S");
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->content.contains("Shuffle"));
    EXPECT_EQ(WallpaperSelection::provider(active->content), kExt);
}

#ifdef CANTOVELA_PLISTUTIL

// plistutil (libplist) reads what we wrote: converted to XML, the text holds
// what the plan must hold, and it reads back to the same tree.
TEST(ActivationPlan, PlistutilReadsThePlan) {
    // The path is fixed at build time; when it is empty or absent the test is skipped, not failed.
    const std::string plistutil = CANTOVELA_PLISTUTIL;
    if (plistutil.empty() || !fs::exists(plistutil)) GTEST_SKIP() << "plistutil is not installed";
    TempDir dir("plan");
    plat::ManualClock clock(kWallNs);
    const pl::Dictionary root = plan(clock);
    writeFile(dir / "plan", *pl::write(pl::Value(root), pl::Format::binary));

    Ran ran =
        runHost({plistutil, "-i", (dir / "plan").string(), "-o", (dir / "plan.xml").string(), "-f", "xml"},
                dir / "log");
    ASSERT_EQ(ran.status, 0) << ran.output;
    const std::string xml = readText(dir / "plan.xml");
    for (const char* needle :
         {"<key>AllSpacesAndDisplays</key>", "<key>Desktop</key>", "<key>Idle</key>", "<key>LastSet</key>",
          "<key>LastUse</key>", "<string>$null</string>", "<array/>", "<date>2026-12-15T10:00:00Z</date>"})
        EXPECT_NE(xml.find(needle), std::string::npos) << needle << " in\n" << xml;
    EXPECT_NE(xml.find("<string>" + kExt + "</string>"), std::string::npos);
    // Whitespace is stripped because base64 data may be wrapped over several lines.
    std::string compact;
    for (char c : xml)
        if (c != '\n' && c != '\t' && c != ' ') compact += c;
    // base64 of "cantovela-live-wallpaper", once per entry
    const std::string configuration = "<data>Y2FudG92ZWxhLWxpdmUtd2FsbHBhcGVy</data>";
    // Once found, the search resumes one past the first match to prove there is a second copy, one
    // for Desktop and one for Idle.
    const auto first = compact.find(configuration);
    ASSERT_NE(first, std::string::npos) << compact;
    EXPECT_NE(compact.find(configuration, first + 1), std::string::npos);
    // Reading plistutil's XML back must give the plan's exact tree, so both readers agree on every
    // value.
    auto back = pl::read(xml);
    ASSERT_TRUE(back) << back.error().debugDescription();
    EXPECT_EQ(*back, pl::Value(root));

    // The nested property lists, each through plistutil alone.
    const pl::Dictionary& all = *root.find("AllSpacesAndDisplays")->asDictionary();
    // Each nested blob is written raw and handed to plistutil alone, which shows it is a complete
    // property list on its own.
    const pl::Value* options = all.find("Desktop")->find("Content")->find("EncodedOptionValues");
    writeFile(dir / "options", *options->asData());
    ran = runHost(
        {plistutil, "-i", (dir / "options").string(), "-o", (dir / "options.xml").string(), "-f", "xml"},
        dir / "log");
    ASSERT_EQ(ran.status, 0) << ran.output;
    const std::string optionsXml = readText(dir / "options.xml");
    // <real>0 and <real>1 match only the start of the component reals, whatever number of digits
    // plistutil prints.
    for (const char* needle :
         {"<key>values</key>", "<key>placement</key>", "<key>picker</key>", "<key>_0</key>", "<key>id</key>",
          "<string>Crop</string>", "<key>components</key>", "<real>0", "<real>1", "<key>colorSpace</key>"})
        EXPECT_NE(optionsXml.find(needle), std::string::npos) << needle << " in\n" << optionsXml;

    auto optionsTree = pl::read(*options->asData());
    ASSERT_TRUE(optionsTree);
    const pl::Value* colorSpace =
        optionsTree->find("values")->find("color")->find("color")->find("_0")->find("color")->find(
            "colorSpace");
    ASSERT_TRUE(colorSpace && colorSpace->isData());
    writeFile(dir / "space", *colorSpace->asData());
    ran =
        runHost({plistutil, "-i", (dir / "space").string(), "-o", (dir / "space.xml").string(), "-f", "xml"},
                dir / "log");
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(readText(dir / "space.xml").find("<string>kCGColorSpaceGenericRGB</string>"), std::string::npos)
        << readText(dir / "space.xml");

    // The Idle option list must hold an empty values dictionary, which plistutil writes as
    // <dict/>.
    const pl::Value* idleOptions = all.find("Idle")->find("Content")->find("EncodedOptionValues");
    writeFile(dir / "idle", *idleOptions->asData());
    ran = runHost({plistutil, "-i", (dir / "idle").string(), "-o", (dir / "idle.xml").string(), "-f", "xml"},
                  dir / "log");
    ASSERT_EQ(ran.status, 0) << ran.output;
    const std::string idleXml = readText(dir / "idle.xml");
    EXPECT_NE(idleXml.find("<key>values</key>"), std::string::npos) << idleXml;
    EXPECT_NE(idleXml.find("<dict/>"), std::string::npos) << idleXml;
}

#endif

#ifdef MAIN_APP_SIM

// Each test gets a temporary machine root and scratch directory. SetUp asks WallpaperStore for the
// store path and writes a binary plan built at kWallNs, kept in plan_ for expected values.
class PlanApplication : public ::testing::Test {
  protected:
    void SetUp() override {
        auto path = WallpaperStore::indexPath();
        ASSERT_TRUE(path) << path.error().debugDescription();
        store_ = *path;
        plat::ManualClock clock(kWallNs);
        plan_ = plan(clock);
        writeFile(dir_ / "plan", *pl::write(pl::Value(plan_), pl::Format::binary));
    }

    // Each run logs to the same file, which runHost truncates first.
    Ran apply(const fs::path& planPath) {
        return runHost({MAIN_APP_SIM, "--apply-plan", planPath.string()}, dir_ / "log");
    }

    // format is in and out: its starting value is overwritten with the format that was found, so
    // tests can check the store kept its own format.
    pl::Value readStore(pl::Format* format = nullptr) {
        auto value = pl::readFile(store_, {}, format);
        EXPECT_TRUE(value) << value.error().debugDescription();
        return value ? *value : pl::Value();
    }

    TempMachineRoot root_{"plan-machine"};
    TempDir dir_{"plan"};
    fs::path store_;
    pl::Dictionary plan_;
};

TEST_F(PlanApplication, MergesIntoAnExistingStoreKeepingOtherKeys) {
    // Runs once against a binary store and once against an XML one.
    for (pl::Format format : {pl::Format::binary, pl::Format::xml}) {
        SCOPED_TRACE(format == pl::Format::binary ? "binary" : "xml");
        WallpaperStore store;
        store
            .allSpacesAndDisplays(st::entryWith({{"Desktop", "com.apple.wallpaper.choice.image"},
                                                 {"Linked", "com.apple.wallpaper.choice.aerials"}}))
            .display("0A8C43B1-5E2F-4C1B-9D7A-111111111111", st::entryWith("Desktop", "default"))
            .spaceDefault("S1", st::entryWith("Idle", "default"))
            .systemDefault(st::entryWith("Desktop", "default"));
        ASSERT_TRUE(store.install(format));

        Ran ran = apply(dir_ / "plan");
        ASSERT_EQ(ran.status, 0) << ran.output;
        // read starts as the other format, so equality afterwards proves readFile reported the
        // real one.
        pl::Format read = format == pl::Format::binary ? pl::Format::xml : pl::Format::binary;
        pl::Value after = readStore(&read);
        EXPECT_EQ(read, format) << "the store keeps its format";

        // Only Desktop and Idle take the plan's values; Linked and every other key of the
        // installed store must survive.
        pl::Dictionary expected = store.dictionary();
        pl::Dictionary& all = *expected.find("AllSpacesAndDisplays")->asDictionary();
        all.set("Desktop", *plan_.find("AllSpacesAndDisplays")->find("Desktop"));
        all.set("Idle", *plan_.find("AllSpacesAndDisplays")->find("Idle"));
        EXPECT_EQ(after, pl::Value(expected));
        EXPECT_TRUE(WallpaperSelection::screensaverUsesExtension(*after.asDictionary()));
    }
}

// --every-display: the per-display and per-Space desktop choices give way
// to the plan, other slots and keys stay.
TEST_F(PlanApplication, EveryDisplayDropsTheDesktopChoicesThatWouldOverrideThePlan) {
    const std::string display = "0A8C43B1-5E2F-4C1B-9D7A-111111111111";
    WallpaperStore store;
    store.display(display, st::entry(st::imageSlot("/Library/Desktop Pictures/A.png"), st::slot("default")))
        .spaceDefault("S1", st::entryWith({{"Desktop", "default"}, {"Linked", "default"}}))
        .spaceDisplay("S1", display, st::entryWith("Desktop", "default"))
        .systemDefault(st::entryWith("Desktop", "default"));
    ASSERT_TRUE(store.install());
    // Precondition: the per-display image choice wins before the plan is applied.
    ASSERT_EQ(WallpaperSelection::displayUsesExtension("Desktop", store.dictionary(), display, std::nullopt),
              ProviderState::no);

    Ran ran =
        runHost({MAIN_APP_SIM, "--apply-plan", (dir_ / "plan").string(), "--every-display"}, dir_ / "log");
    ASSERT_EQ(ran.status, 0) << ran.output;
    const pl::Value after = readStore();
    const pl::Dictionary* live = after.asDictionary();
    ASSERT_TRUE(live);
    // Checked with no Space and with S1, because the store also held a per-Space display choice.
    for (const std::optional<std::string_view> space : {std::optional<std::string_view>{}, {"S1"}})
        EXPECT_EQ(WallpaperSelection::displayUsesExtension("Desktop", *live, display, space),
                  ProviderState::yes);

    // The plan's AllSpacesAndDisplays, with the Desktop choices removed from the display, from
    // S1's default and from S1's display entry, and S1's Linked default removed too; everything
    // else stays.
    pl::Dictionary expected = store.dictionary();
    expected.set("AllSpacesAndDisplays", *plan_.find("AllSpacesAndDisplays"));
    const auto at = [](pl::Dictionary& d, std::string_view key) -> pl::Dictionary& {
        return *d.find(key)->asDictionary();
    };
    at(at(expected, "Displays"), display).erase("Desktop");
    pl::Dictionary& s1 = at(at(expected, "Spaces"), "S1");
    at(s1, "Default").erase("Desktop");
    at(s1, "Default").erase("Linked");
    at(at(s1, "Displays"), display).erase("Desktop");
    EXPECT_EQ(after, pl::Value(expected));

    // Without the option the per-display choice stays in force.
    ASSERT_TRUE(store.install());
    ran = apply(dir_ / "plan");
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(WallpaperSelection::displayUsesExtension("Desktop", *readStore().asDictionary(), display,
                                                       std::nullopt),
              ProviderState::no);

    // A misspelt option is a usage error and changes nothing.
    const std::string before = readText(store_);
    ran = runHost({MAIN_APP_SIM, "--apply-plan", (dir_ / "plan").string(), "--every-displays"}, dir_ / "log");
    EXPECT_NE(ran.status, 0);
    EXPECT_EQ(readText(store_), before);
}

TEST_F(PlanApplication, CreatesTheStoreWhenAbsent) {
    // The fixture installs no store, so the program starts with nothing.
    ASSERT_FALSE(fs::exists(store_));
    Ran ran = apply(dir_ / "plan");
    ASSERT_EQ(ran.status, 0) << ran.output;
    pl::Format format = pl::Format::xml;
    // The store must be exactly the plan and binary; format starts as xml to prove the reader
    // reported binary.
    EXPECT_EQ(readStore(&format), pl::Value(plan_));
    EXPECT_EQ(format, pl::Format::binary);
}

TEST_F(PlanApplication, RefusesBadInputAndLeavesTheStoreAlone) {
    WallpaperStore store;
    store.allSpacesAndDisplays(st::entryWith("Desktop", "default"));
    ASSERT_TRUE(store.install());
    const std::string before = readText(store_);

    // Four bad inputs: bytes that are not a property list, a dictionary without
    // AllSpacesAndDisplays, a top-level array and a path that does not exist. Each must fail, name
    // main-app-sim in its output and leave the store bytes unchanged.
    writeFile(dir_ / "not-a-plist", plat::Bytes{'h', 'e', 'l', 'l', 'o'});
    writeFile(dir_ / "no-selection", *pl::write(pl::Value(pl::Dictionary{{"Other", 1}}), pl::Format::binary));
    writeFile(dir_ / "array", *pl::write(pl::Value(pl::Array{1}), pl::Format::binary));
    for (const char* name : {"not-a-plist", "no-selection", "array", "missing"}) {
        SCOPED_TRACE(name);
        Ran ran = apply(dir_ / name);
        EXPECT_NE(ran.status, 0);
        EXPECT_NE(ran.output.find("main-app-sim"), std::string::npos) << ran.output;
        EXPECT_EQ(readText(store_), before);
    }

    // A store that is not a dictionary is not replaced.
    writeFile(store_, *pl::write(pl::Value(pl::Array{1, 2}), pl::Format::binary));
    const std::string arrayStore = readText(store_);
    Ran ran = apply(dir_ / "plan");
    EXPECT_NE(ran.status, 0);
    EXPECT_EQ(readText(store_), arrayStore);

    // Without a plan path the program prints usage and exits nonzero.
    Ran usage = runHost({MAIN_APP_SIM, "--apply-plan"}, dir_ / "log");
    EXPECT_NE(usage.status, 0);
    EXPECT_NE(usage.output.find("usage"), std::string::npos) << usage.output;
}

#endif

} // namespace
