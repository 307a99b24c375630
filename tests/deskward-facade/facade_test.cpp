// The facade Deskward: every operation reaches its manager with the
// arguments unchanged and gives back the manager's answer or error
// unchanged; space queries answer empty without SpaceManaging; the backup
// information and the restore of the wallpaper index's ".backup" copy on a
// test machine.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/deskward.hpp"
#include "deskward/errors.hpp"
#include "deskward/index_fixture.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/wallpaper_manager.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "support/machine_root.hpp"

namespace fs = std::filesystem;
namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;

namespace {

// ---- Recording managers ------------------------------------------------------

std::string describeScreen(const std::optional<dw::Screen>& screen) {
    // Renders the optional screen as "no screen" or "screen index/id", with "-" when the display
    // has no id; for example, screen(1, 9) becomes "screen 1/9". Every expected string in
    // setterRows and the reader tests uses this exact form, so changing it means changing them
    // all.
    if (!screen) return "no screen";
    const auto& display = screen->display();
    return "screen " + std::to_string(display.index) + "/" + (display.id ? std::to_string(*display.id) : "-");
}

// Spelled out so that the recorded lines read "true"/"false" rather than 1/0, matching the
// expected strings.
std::string flag(bool value) {
    return value ? "true" : "false";
}

// Three distinct answers. A requested stop gives "stopped". A token from a live source gives
// "stoppable". A default-constructed token with no source gives "no stop".
// AStopTokenNotGivenStaysNotGiven relies on telling the last two apart.
std::string stopState(const std::stop_token& stop) {
    return stop.stop_requested() ? "stopped" : (stop.stop_possible() ? "stoppable" : "no stop");
}

// Every call as one line of text with its arguments; setters answer with
// the failure set by the test, readers with fixed values.
class Recorder {
  public:
    // Const because every manager override is const, which is why both members are mutable. The
    // lock keeps calls recorded from different threads from interleaving in the vector.
    void record(std::string call) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so a test can compare snapshots before and after a call
    // without racing further records.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A set failure is returned as the error. Otherwise it is success. The setter test flips the
    // failure between its two calls on the same row.
    plat::Result<void> outcome() const {
        if (failure) return *failure;
        return {};
    }
    // Public so that tests set and reset it directly. It stays set until a test resets it, so a
    // later success check must clear it first.
    std::optional<plat::Error> failure;

  private:
    // Mutable so that the const record and calls can lock it.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

// Fixed answer of getActiveScreensaver for any screen. ReadersGiveTheManagersAnswers expects the
// facade to return a value equal to it.
const dw::ScreensaverInfo kActive{"Drift", "com.example.drift", "/Library/Screen Savers/Drift.saver", {{7}}};

// Implements only ScreensaverManaging, not SpaceManaging. FacadeSpaceQueries uses it to check that
// the facade answers space queries empty when its manager cannot.
class RecordingScreensavers : public dw::ScreensaverManaging, public Recorder {
  public:
    plat::Result<void> setScreensaver(const std::string& module, const std::optional<dw::Screen>& screen,
                                      bool skipRestart, bool enableDebug,
                                      std::stop_token stop) const override {
        // Gives, for example, "setScreensaver Drift, no screen, false, true, stopped". The
        // argument order in the line mirrors the parameter order.
        record("setScreensaver " + module + ", " + describeScreen(screen) + ", " + flag(skipRestart) + ", " +
               flag(enableDebug) + ", " + stopState(stop));
        return outcome();
    }
    std::optional<dw::ScreensaverInfo>
    getActiveScreensaver(const std::optional<dw::Screen>& screen) const override {
        record("getActiveScreensaver " + describeScreen(screen));
        // The same answer whatever the screen, so only the recorded line shows which screen
        // arrived.
        return kActive;
    }
    std::vector<std::string> getActiveScreensavers() const override {
        record("getActiveScreensavers");
        return {"Drift", "Glow"};
    }
    plat::Result<void> setIdleTime(std::int64_t seconds) const override {
        record("setIdleTime " + std::to_string(seconds));
        return outcome();
    }
    std::int64_t getIdleTime() const override {
        record("getIdleTime");
        // A fixed value that the reader test expects the facade to hand back unchanged.
        return 420;
    }
    std::vector<dw::ScreensaverModule> listAvailableScreensavers() const override {
        record("listAvailableScreensavers");
        // One module only. The reader test checks a size of 1 and the name "Glow". Because it
        // calls this twice, the recorded list shows two entries.
        return {dw::ScreensaverModule{"Glow", "com.example.glow", dw::Url::parse("file:///Glow.appex/"),
                                      dw::ScreensaverType::appExtension, false, std::nullopt}};
    }
    plat::Result<void> setScreensaverForSpaceID(const std::string& module, std::int64_t spaceID,
                                                const std::optional<dw::Screen>& screen, bool skipRestart,
                                                bool enableDebug, std::stop_token stop) const override {
        // to_string keeps the sign, so the row passing -5 expects "-5" in the line.
        record("setScreensaverForSpaceID " + module + ", " + std::to_string(spaceID) + ", " +
               describeScreen(screen) + ", " + flag(skipRestart) + ", " + flag(enableDebug) + ", " +
               stopState(stop));
        return outcome();
    }
    plat::Result<void> setScreensaverForSpace(const std::string& module, const std::string& spaceUUID,
                                              const std::optional<dw::Screen>& screen, bool skipRestart,
                                              bool enableDebug, std::stop_token stop) const override {
        // The UUID goes in brackets so that an empty UUID still shows, as "[]", rather than
        // vanishing between two commas.
        record("setScreensaverForSpace " + module + ", [" + spaceUUID + "], " + describeScreen(screen) +
               ", " + flag(skipRestart) + ", " + flag(enableDebug) + ", " + stopState(stop));
        return outcome();
    }
    plat::Result<void> setScreensaverEverywhere(const std::string& module, bool skipRestart, bool enableDebug,
                                                std::stop_token stop) const override {
        record("setScreensaverEverywhere " + module + ", " + flag(skipRestart) + ", " + flag(enableDebug) +
               ", " + stopState(stop));
        return outcome();
    }
    plat::Result<void> setScreensaverForDisplay(const std::string& module, std::int64_t displayNumber,
                                                bool skipRestart, bool enableDebug,
                                                std::stop_token stop) const override {
        record("setScreensaverForDisplay " + module + ", " + std::to_string(displayNumber) + ", " +
               flag(skipRestart) + ", " + flag(enableDebug) + ", " + stopState(stop));
        return outcome();
    }
    plat::Result<void> setScreensaverForDisplaySpace(const std::string& module, std::int64_t displayNumber,
                                                     std::int64_t spaceNumber, bool skipRestart,
                                                     bool enableDebug, std::stop_token stop) const override {
        // Large values are written in full. The INT64_MAX row expects 9223372036854775807 here.
        record("setScreensaverForDisplaySpace " + module + ", " + std::to_string(displayNumber) + ", " +
               std::to_string(spaceNumber) + ", " + flag(skipRestart) + ", " + flag(enableDebug) + ", " +
               stopState(stop));
        return outcome();
    }
};

// The same, answering the space queries as well.
class RecordingScreensaversWithSpaces final : public RecordingScreensavers, public dw::SpaceManaging {
  public:
    // These unrecorded queries answer empty. No test calls them, so only the four recording
    // queries appear in the expected call list.
    std::vector<dw::SpaceInfo> getAllSpaces(bool) const override { return {}; }
    std::vector<dw::SpaceInfo> listSpaces() const override { return {}; }
    std::vector<dw::SpaceInfo> getActiveSpaces() const override { return {}; }
    std::optional<dw::SpaceInfo> getActiveSpace() const override {
        record("getActiveSpace");
        // The uuid "ACTIVE" is what SpaceQueriesGoToAManagerThatAnswersThem checks to know the
        // answer came from here.
        return dw::SpaceInfo{"ACTIVE", {"D1"}, std::nullopt, 3, std::nullopt, true, false};
    }
    std::optional<dw::SpaceInfo> getSpaceByID(std::int64_t spaceID) const override {
        record("getSpaceByID " + std::to_string(spaceID));
        // Echoes the asked id into the answer, so the test can check that -9 arrived unchanged.
        return dw::SpaceInfo{"BY-ID", {}, std::nullopt, spaceID, std::nullopt, false, false};
    }
    std::vector<dw::SpaceInfo> getSpacesForDisplay(const std::string&, bool) const override { return {}; }
    std::vector<dw::SpaceInfo> getSpacesForDisplay(const std::string&) const override { return {}; }
    pl::Dictionary getNativeSpaceTree() const override {
        record("getNativeSpaceTree");
        // A tree holding only an empty "monitors" array. The test compares the facade's answer to
        // it by equality.
        return pl::Dictionary{{"monitors", pl::Value(pl::Array{})}};
    }
    std::vector<std::string> getAllSpaceUUIDs(std::int64_t) const override { return {}; }
    std::optional<std::string> getSpaceUUID(std::int64_t, std::int64_t) const override {
        return std::nullopt;
    }
    std::vector<dw::DisplayInfo> listDisplays() const override {
        // A single main display "D1". The test checks only that the facade returns one display.
        record("listDisplays");
        dw::DisplayInfo display;
        display.uuid = "D1";
        display.isMain = true;
        return {display};
    }
};

// Fixed answer of getCurrentWallpaper. The reader test compares the facade's answer field by field
// against these values.
const dw::WallpaperInfo kWallpaper{dw::Url::fromFileSystemPath("/Pictures/Hills.heic"),
                                   dw::WallpaperStyle::tile, dw::ScreenIdentifier{7}, std::string("SPACE")};

// Records every wallpaper call and also keeps the last extension configuration bytes, which a line
// of text reduces to a count.
class RecordingWallpapers final : public dw::WallpaperManaging, public Recorder {
  public:
    plat::Result<void> setWallpaper(const dw::Url& imageURL, const std::optional<dw::Screen>& screen,
                                    dw::WallpaperOptions options) const override {
        // The style is written through rawValue. The expected rows show, for example,
        // WallpaperOptions::standard() recorded as "fill" and center() as "center".
        record("setWallpaper " + imageURL.absoluteString() + ", " + describeScreen(screen) + ", " +
               std::string(dw::rawValue(options.style)));
        return outcome();
    }
    std::optional<dw::WallpaperInfo>
    getCurrentWallpaper(const std::optional<dw::Screen>& screen) const override {
        record("getCurrentWallpaper " + describeScreen(screen));
        return kWallpaper;
    }
    plat::Result<void> setWallpaperForSpace(const dw::Url& imageURL, const std::string& spaceUUID,
                                            const std::optional<dw::Screen>& screen,
                                            dw::WallpaperOptions options) const override {
        record("setWallpaperForSpace " + imageURL.absoluteString() + ", [" + spaceUUID + "], " +
               describeScreen(screen) + ", " + std::string(dw::rawValue(options.style)));
        return outcome();
    }
    plat::Result<void> setWallpaperForSpaceID(const dw::Url& imageURL, std::int64_t spaceID,
                                              const std::optional<dw::Screen>& screen,
                                              dw::WallpaperOptions options) const override {
        record("setWallpaperForSpaceID " + imageURL.absoluteString() + ", " + std::to_string(spaceID) + ", " +
               describeScreen(screen) + ", " + std::string(dw::rawValue(options.style)));
        return outcome();
    }
    plat::Result<void> setWallpaperEverywhere(const dw::Url& imageURL,
                                              dw::WallpaperOptions options) const override {
        record("setWallpaperEverywhere " + imageURL.absoluteString() + ", " +
               std::string(dw::rawValue(options.style)));
        return outcome();
    }
    plat::Result<void> setWallpaperForDisplay(const dw::Url& imageURL, std::int64_t displayNumber,
                                              dw::WallpaperOptions options) const override {
        record("setWallpaperForDisplay " + imageURL.absoluteString() + ", " + std::to_string(displayNumber) +
               ", " + std::string(dw::rawValue(options.style)));
        return outcome();
    }
    plat::Result<void> setWallpaperForDisplaySpace(const dw::Url& imageURL, std::int64_t displayNumber,
                                                   std::int64_t spaceNumber,
                                                   dw::WallpaperOptions options) const override {
        record("setWallpaperForDisplaySpace " + imageURL.absoluteString() + ", " +
               std::to_string(displayNumber) + ", " + std::to_string(spaceNumber) + ", " +
               std::string(dw::rawValue(options.style)));
        return outcome();
    }
    plat::Result<void> setWallpaperExtension(const std::string& bundleID, const plat::Bytes& configuration,
                                             dw::WallpaperExtensionSlot slot,
                                             const std::optional<pl::Dictionary>& optionValues,
                                             bool skipRestart, std::stop_token stop) const override {
        // Text for the option dictionary: "no options" when absent. Otherwise each key=value pair
        // in iteration order, with "?" for non-string values. For example, {"mode": "warm"} gives
        // "options mode=warm".
        std::string options = "no options";
        if (optionValues) {
            options = "options";
            for (const auto& [key, value] : *optionValues)
                options += " " + key + "=" + (value.asString() ? *value.asString() : std::string("?"));
        }
        // The slot is written as its integer. The expected rows show screensaver as 1 and both as
        // 2. The configuration appears only as its byte count.
        record("setWallpaperExtension " + bundleID + ", " + std::to_string(configuration.size()) +
               " bytes, slot " + std::to_string(static_cast<int>(slot)) + ", " + options + ", " +
               flag(skipRestart) + ", " + stopState(stop));
        // Kept so that ExtensionConfigurationBytesArriveUnchanged can compare the content itself,
        // not only the size the line records.
        receivedConfiguration = configuration;
        return outcome();
    }
    std::optional<std::string>
    getCurrentWallpaperExtension(const std::optional<dw::Screen>& screen) const override {
        record("getCurrentWallpaperExtension " + describeScreen(screen));
        return "com.example.desktop";
    }
    std::optional<std::string>
    getCurrentScreensaverExtension(const std::optional<dw::Screen>& screen) const override {
        record("getCurrentScreensaverExtension " + describeScreen(screen));
        // Answers nothing, so the reader test can check that the facade passes an absent answer
        // through as absent.
        return std::nullopt;
    }

    // Mutable because setWallpaperExtension is const. It holds only the last call's bytes.
    mutable plat::Bytes receivedConfiguration;
};

// Builds a Screen from a display with the given index and id. The pair is what describeScreen
// prints as "index/id".
dw::Screen screen(std::size_t index, std::uint32_t id) {
    pm::Display display;
    display.index = index;
    display.id = id;
    return dw::Screen(display);
}

// ---- Forwarding ----------------------------------------------------------------

class FacadeForwardingTest : public ::testing::Test {
  protected:
    // The facade gets these same shared pointers, so the tests inspect exactly the recorders it
    // calls.
    std::shared_ptr<RecordingScreensaversWithSpaces> screensavers_ =
        std::make_shared<RecordingScreensaversWithSpaces>();
    std::shared_ptr<RecordingWallpapers> wallpapers_ = std::make_shared<RecordingWallpapers>();
    // Declared after both recorders, so by member order they are already built when the facade
    // receives them.
    dw::Deskward facade_{screensavers_, wallpapers_};
    // Never stopped. Its tokens record as "stoppable".
    std::stop_source live_;

    // A token whose stop was requested.
    std::stop_token stoppedToken() {
        // Requests the stop before handing out the token, so every setter row sees "stopped".
        // Repeated calls return tokens of the same already-stopped source.
        stopped_.request_stop();
        return stopped_.get_token();
    }

  private:
    std::stop_source stopped_;
};

// One forwarding case: a label for SCOPED_TRACE, a call on the facade given a stop token, and the
// single line the chosen recorder must log.
struct ForwardRow {
    std::string name;
    std::function<plat::Result<void>(const dw::Deskward&, std::stop_token)> call;
    std::string expected; // the one call the manager sees
    // Chooses which recorder must see the call. False marks the wallpaper setters, which the test
    // checks against the wallpaper recorder while the screen-saver one stays silent.
    bool screensaverSide = true;
};

// The image URL text is computed once from the same Url the calls pass, so the expected lines
// match whatever form absoluteString produces.
std::vector<ForwardRow> setterRows() {
    const dw::Url image = dw::Url::fromFileSystemPath("/Library/Desktop Pictures/Hills.heic");
    const std::string imageText = image.absoluteString();
    return {
        {"setScreensaver without a screen",
         [](const dw::Deskward& f, std::stop_token s) {
             return f.setScreensaver("Drift", std::nullopt, false, true, s);
         },
         "setScreensaver Drift, no screen, false, true, stopped"},
        {"setScreensaver with a screen",
         [](const dw::Deskward& f, std::stop_token s) {
             return f.setScreensaver("Drift", screen(1, 9), true, false, s);
         },
         "setScreensaver Drift, screen 1/9, true, false, stopped"},
        {"setScreensaverEverywhere",
         [](const dw::Deskward& f, std::stop_token s) {
             return f.setScreensaverEverywhere("Glow", true, true, s);
         },
         "setScreensaverEverywhere Glow, true, true, stopped"},
        {"setScreensaverForSpace with the empty UUID",
         [](const dw::Deskward& f, std::stop_token s) {
             // An empty UUID is forwarded as is and recorded as "[]".
             return f.setScreensaverForSpace("Glow", "", std::nullopt, false, false, s);
         },
         "setScreensaverForSpace Glow, [], no screen, false, false, stopped"},
        {"setScreensaverForSpace with a screen",
         [](const dw::Deskward& f, std::stop_token s) {
             return f.setScreensaverForSpace("Glow", "SPACE-1", screen(0, 4), false, true, s);
         },
         "setScreensaverForSpace Glow, [SPACE-1], screen 0/4, false, true, stopped"},
        {"setScreensaverForSpaceID",
         [](const dw::Deskward& f, std::stop_token s) {
             // A negative space id must reach the manager unchanged.
             return f.setScreensaverForSpaceID("Drift", -5, std::nullopt, true, false, s);
         },
         "setScreensaverForSpaceID Drift, -5, no screen, true, false, stopped"},
        {"setScreensaverForDisplay",
         [](const dw::Deskward& f, std::stop_token s) {
             return f.setScreensaverForDisplay("Drift", 0, false, false, s);
         },
         "setScreensaverForDisplay Drift, 0, false, false, stopped"},
        {"setScreensaverForDisplaySpace",
         [](const dw::Deskward& f, std::stop_token s) {
             // The largest int64 checks that the space number is not narrowed on the way.
             return f.setScreensaverForDisplaySpace("Drift", 2, INT64_MAX, true, true, s);
         },
         "setScreensaverForDisplaySpace Drift, 2, 9223372036854775807, true, true, stopped"},
        {"setIdleTime", [](const dw::Deskward& f, std::stop_token) { return f.setIdleTime(-1); },
         "setIdleTime -1"},
        {"setWallpaper",
         [image](const dw::Deskward& f, std::stop_token) {
             // The wallpaper setters take no stop token, so the stopped token given to the row is
             // ignored.
             return f.setWallpaper(image, screen(2, 11), dw::WallpaperOptions::center());
         },
         "setWallpaper " + imageText + ", screen 2/11, center", false},
        {"setWallpaperEverywhere",
         [image](const dw::Deskward& f, std::stop_token) {
             return f.setWallpaperEverywhere(image, dw::WallpaperOptions::dynamic());
         },
         "setWallpaperEverywhere " + imageText + ", dynamic", false},
        {"setWallpaperForSpace",
         [image](const dw::Deskward& f, std::stop_token) {
             return f.setWallpaperForSpace(image, "", std::nullopt, dw::WallpaperOptions::fit());
         },
         "setWallpaperForSpace " + imageText + ", [], no screen, fit", false},
        {"setWallpaperForSpaceID",
         [image](const dw::Deskward& f, std::stop_token) {
             return f.setWallpaperForSpaceID(image, 12, screen(0, 1), dw::WallpaperOptions::stretch());
         },
         "setWallpaperForSpaceID " + imageText + ", 12, screen 0/1, stretch", false},
        {"setWallpaperForDisplay",
         [image](const dw::Deskward& f, std::stop_token) {
             return f.setWallpaperForDisplay(image, 3, dw::WallpaperOptions::tile());
         },
         "setWallpaperForDisplay " + imageText + ", 3, tile", false},
        {"setWallpaperForDisplaySpace",
         [image](const dw::Deskward& f, std::stop_token) {
             return f.setWallpaperForDisplaySpace(image, 1, 2, dw::WallpaperOptions::standard());
         },
         "setWallpaperForDisplaySpace " + imageText + ", 1, 2, fill", false},
        {"setWallpaperExtension without options",
         [](const dw::Deskward& f, std::stop_token s) {
             // Three configuration bytes with no option dictionary. The line records "3 bytes" and
             // "no options".
             return f.setWallpaperExtension("com.example.ext", plat::Bytes{1, 2, 3},
                                            dw::WallpaperExtensionSlot::screensaver, std::nullopt, false, s);
         },
         "setWallpaperExtension com.example.ext, 3 bytes, slot 1, no options, false, stopped", false},
        {"setWallpaperExtension with options",
         [](const dw::Deskward& f, std::stop_token s) {
             // Empty bytes with a one-entry string dictionary, recorded as "0 bytes" and "options
             // mode=warm".
             return f.setWallpaperExtension("com.example.ext", plat::Bytes{},
                                            dw::WallpaperExtensionSlot::both,
                                            pl::Dictionary{{"mode", pl::Value("warm")}}, true, s);
         },
         "setWallpaperExtension com.example.ext, 0 bytes, slot 2, options mode=warm, true, stopped", false},
    };
}

// Each row is called twice: first with no failure set, expecting success, then with a failure set,
// expecting that exact error back. Both calls must log the same line on the chosen recorder and
// nothing on the other. Counts are taken per row because the recorders accumulate lines across
// rows.
TEST_F(FacadeForwardingTest, SettersReachTheirManagerUnchangedAndGiveItsOutcome) {
    const std::stop_token stopped = stoppedToken();
    // A recognizable error that the second call must return equal to the one the manager gave.
    const plat::Error failure = dw::DeskwardError::displayNotFound(3).toError();
    for (const ForwardRow& row : setterRows()) {
        SCOPED_TRACE(row.name);
        // Both recorder classes derive from Recorder, so casting to the shared base lets one
        // reference serve either side.
        const Recorder& side = row.screensaverSide ? static_cast<const Recorder&>(*screensavers_)
                                                   : static_cast<const Recorder&>(*wallpapers_);
        const Recorder& other = row.screensaverSide ? static_cast<const Recorder&>(*wallpapers_)
                                                    : static_cast<const Recorder&>(*screensavers_);
        // Counts are taken before the calls, so only this row's lines are checked.
        const std::size_t before = side.calls().size();
        const std::size_t otherBefore = other.calls().size();

        // Clears any failure left from the previous row, so the first call must succeed.
        screensavers_->failure.reset();
        wallpapers_->failure.reset();
        EXPECT_TRUE(row.call(facade_, stopped).ok());

        // Set on both managers. A call routed to the wrong side would still fail, but the
        // call-count check on the other recorder catches it.
        screensavers_->failure = failure;
        wallpapers_->failure = failure;
        auto result = row.call(facade_, stopped);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), failure) << "the manager's error unchanged";

        const auto calls = side.calls();
        // Exactly two new lines, one per call. This would fail if the facade called the manager
        // more than once per operation.
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before], row.expected);
        EXPECT_EQ(calls[before + 1], row.expected);
        EXPECT_EQ(other.calls().size(), otherBefore) << "the other manager is not asked";
    }
}

// Calling setScreensaver without a token must reach the manager as a sourceless token ("no stop"),
// not as a stoppable one. An explicit live token arrives as "stoppable".
TEST_F(FacadeForwardingTest, AStopTokenNotGivenStaysNotGiven) {
    ASSERT_TRUE(facade_.setScreensaver("Drift", std::nullopt, false, false).ok());
    ASSERT_TRUE(facade_.setScreensaverEverywhere("Drift", false, false, live_.get_token()).ok());
    EXPECT_EQ(screensavers_->calls(),
              (std::vector<std::string>{"setScreensaver Drift, no screen, false, false, no stop",
                                        "setScreensaverEverywhere Drift, false, false, stoppable"}));
}

// Includes zero and 0xff bytes, so the comparison of content, not just length, catches any
// alteration on the way.
TEST_F(FacadeForwardingTest, ExtensionConfigurationBytesArriveUnchanged) {
    const plat::Bytes configuration{0, 0xff, 0x10, 0, 7};
    ASSERT_TRUE(facade_
                    .setWallpaperExtension("com.example.ext", configuration,
                                           dw::WallpaperExtensionSlot::desktop, std::nullopt, true)
                    .ok());
    EXPECT_EQ(wallpapers_->receivedConfiguration, configuration);
}

// Each reader's answer is compared with the recorder's fixed value. Then the full call lists check
// the order and that each reader went to its own manager.
TEST_F(FacadeForwardingTest, ReadersGiveTheManagersAnswers) {
    EXPECT_EQ(facade_.getActiveScreensaver(std::nullopt), kActive);
    EXPECT_EQ(facade_.getActiveScreensaver(screen(1, 7)), kActive);
    EXPECT_EQ(facade_.getActiveScreensavers(), (std::vector<std::string>{"Drift", "Glow"}));
    EXPECT_EQ(facade_.getIdleTime(), 420);
    ASSERT_EQ(facade_.listAvailableScreensavers().size(), 1u);
    EXPECT_EQ(facade_.listAvailableScreensavers()[0].name, "Glow");
    // listAvailableScreensavers appears twice because the test above calls it twice.
    EXPECT_EQ(screensavers_->calls(),
              (std::vector<std::string>{"getActiveScreensaver no screen", "getActiveScreensaver screen 1/7",
                                        "getActiveScreensavers", "getIdleTime", "listAvailableScreensavers",
                                        "listAvailableScreensavers"}));

    // The wallpaper is compared field by field against kWallpaper.
    const auto wallpaper = facade_.getCurrentWallpaper(screen(0, 7));
    ASSERT_TRUE(wallpaper.has_value());
    EXPECT_EQ(wallpaper->imageURL, kWallpaper.imageURL);
    EXPECT_EQ(wallpaper->style, dw::WallpaperStyle::tile);
    EXPECT_EQ(wallpaper->screen, kWallpaper.screen);
    EXPECT_EQ(wallpaper->spaceUUID, kWallpaper.spaceUUID);
    EXPECT_EQ(facade_.getCurrentWallpaperExtension(std::nullopt), "com.example.desktop");
    // The recorder answers nothing here, so the facade must pass the absence through.
    EXPECT_EQ(facade_.getCurrentScreensaverExtension(screen(1, 8)), std::nullopt);
    EXPECT_EQ(wallpapers_->calls(), (std::vector<std::string>{"getCurrentWallpaper screen 0/7",
                                                              "getCurrentWallpaperExtension no screen",
                                                              "getCurrentScreensaverExtension screen 1/8"}));
}

// The screen-saver recorder here also implements SpaceManaging, so the facade sends the space
// queries to it. The wallpaper recorder must log none.
TEST_F(FacadeForwardingTest, SpaceQueriesGoToAManagerThatAnswersThem) {
    const auto active = facade_.getActiveSpace();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->uuid, "ACTIVE");
    const auto byID = facade_.getSpaceByID(-9);
    ASSERT_TRUE(byID.has_value());
    EXPECT_EQ(byID->spaceID, -9);
    ASSERT_EQ(facade_.listDisplays().size(), 1u);
    EXPECT_EQ(facade_.getNativeSpaceTree(), (pl::Dictionary{{"monitors", pl::Value(pl::Array{})}}));
    EXPECT_EQ(screensavers_->calls(), (std::vector<std::string>{"getActiveSpace", "getSpaceByID -9",
                                                                "listDisplays", "getNativeSpaceTree"}));
    EXPECT_TRUE(wallpapers_->calls().empty());
}

// With a screen-saver manager that lacks SpaceManaging, every space query answers empty, and
// neither recorder logs a call.
TEST(FacadeSpaceQueries, AManagerWithoutSpaceQueriesAnswersEmpty) {
    auto screensavers = std::make_shared<RecordingScreensavers>();
    auto wallpapers = std::make_shared<RecordingWallpapers>();
    const dw::Deskward facade(screensavers, wallpapers);
    EXPECT_EQ(facade.getActiveSpace(), std::nullopt);
    EXPECT_EQ(facade.getSpaceByID(1), std::nullopt);
    EXPECT_TRUE(facade.listDisplays().empty());
    EXPECT_TRUE(facade.getNativeSpaceTree().empty());
    EXPECT_TRUE(screensavers->calls().empty());
    EXPECT_TRUE(wallpapers->calls().empty());
}

// With no arguments, both managers are the library's own types and share PlistManager::shared().
// The wallpaper manager holds a screen-saver manager distinct from the facade's. The facade's
// screen-saver manager also answers space queries.
TEST(FacadeConstruction, DefaultManagersAreTheLibrarysOwn) {
    const dw::Deskward facade;
    const auto* screensavers = dynamic_cast<const dw::ScreensaverManager*>(facade.screensaverManager().get());
    ASSERT_NE(screensavers, nullptr);
    EXPECT_EQ(&screensavers->plistManager(), &dw::PlistManager::shared());
    const auto* wallpapers = dynamic_cast<const dw::WallpaperManager*>(facade.wallpaperManager().get());
    ASSERT_NE(wallpapers, nullptr);
    EXPECT_EQ(&wallpapers->plistManager(), &dw::PlistManager::shared());
    // Compared as void pointers because the two pointers have different types. Only the addresses
    // matter.
    EXPECT_NE(static_cast<const void*>(&wallpapers->screensaverManager()),
              static_cast<const void*>(screensavers))
        << "the wallpaper manager has a screen-saver manager of its own";
    EXPECT_NE(dynamic_cast<const dw::SpaceManaging*>(facade.screensaverManager().get()), nullptr);

    // A given runtime reaches both managers.
    std::vector<std::string> lines;
    // A runtime whose print collects lines, used to check that all three managers built from it
    // use the same print.
    dw::Runtime runtime;
    runtime.print = [&lines](std::string_view line) { lines.emplace_back(line); };
    const dw::Deskward withRuntime(runtime);
    const auto* own = dynamic_cast<const dw::ScreensaverManager*>(withRuntime.screensaverManager().get());
    const auto* wallpaperOwn =
        dynamic_cast<const dw::WallpaperManager*>(withRuntime.wallpaperManager().get());
    ASSERT_NE(own, nullptr);
    ASSERT_NE(wallpaperOwn, nullptr);
    own->runtime().print("one");
    wallpaperOwn->runtime().print("two");
    wallpaperOwn->screensaverManager().runtime().print("three");
    // The order of the lines follows the order of the three print calls above.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));

    // Missing managers are replaced by the library's own.
    const dw::Deskward partly(nullptr, nullptr);
    EXPECT_NE(dynamic_cast<const dw::ScreensaverManager*>(partly.screensaverManager().get()), nullptr);
    EXPECT_NE(dynamic_cast<const dw::WallpaperManager*>(partly.wallpaperManager().get()), nullptr);
}

// ---- Backup information and restore on a test machine ----------------------------

class FacadeBackupTest : public ::testing::Test {
  protected:
    // The backup path is the index path with ".backup" appended. The parent directory is created
    // so that the writes in each test can succeed.
    void SetUp() override {
        index_ = cantovela::testing::wallpaperIndexPath();
        backup_ = fs::path(index_.string() + ".backup");
        ASSERT_TRUE(plat::files::createDirectory(index_.parent_path()).ok());
    }

    static void writeBytes(const fs::path& path, const std::string& bytes) {
        // Streams the path on failure, so a failed write names its file.
        ASSERT_TRUE(plat::files::writeFileAtomically(path, plat::asBytes(bytes)).ok()) << path;
    }
    // Reads at most 1 << 20 = 1,048,576 bytes. Any read failure, including a missing file, gives
    // nullopt, so comparing against a string also checks that the file exists.
    static std::optional<std::string> readBytes(const fs::path& path) {
        auto bytes = plat::readFile(path, std::size_t{1} << 20);
        if (!bytes) return std::nullopt;
        return *bytes;
    }
    // Sets both the access and modification times to the same instant. A flag of 0 makes utimensat
    // follow a symlink at the path.
    static void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Declared before facade_, so by member order the test machine is built first and destroyed
    // last.
    cantovela::testing::TestMachine machine_{pm::Layout::standard(1), "facade"};
    const dw::Deskward facade_;
    fs::path index_, backup_;
};

// Checks the fields of getBackupInfo as the backup appears, empties, becomes a link and dangles.
TEST_F(FacadeBackupTest, BackupInfoRows) {
    // No backup (and no index): nothing but exists false.
    EXPECT_EQ(facade_.getBackupInfo(), dw::BackupInfo{});
    writeBytes(index_, "index bytes");
    EXPECT_EQ(facade_.getBackupInfo(), dw::BackupInfo{}) << "the index itself is no backup";

    // A backup: its size and modification date (seconds since 2001).
    writeBytes(backup_, std::string(1234, 'b'));
    // 1,700,000,000 s plus 500,000,000 ns is 1,700,000,000.5 Unix seconds. Minus 978,307,200 this
    // gives the expected date of 721,692,800.5 seconds.
    setModified(backup_, 1'700'000'000, 500'000'000);
    const dw::BackupInfo info = facade_.getBackupInfo();
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 1234);
    ASSERT_TRUE(info.date.has_value());
    EXPECT_DOUBLE_EQ(info.date->seconds, 1'700'000'000.5 - 978'307'200.0);

    // An empty backup still has a size and a date.
    writeBytes(backup_, "");
    // Setting the time to exactly the subtracted offset gives a date of 0.
    setModified(backup_, 978'307'200, 0);
    // The fields in order are exists, date and size: an existing, empty backup with date 0.
    EXPECT_EQ(facade_.getBackupInfo(), (dw::BackupInfo{true, pl::Date{0}, 0}));

    // A link to a backup is followed; a dangling one is no backup.
    fs::remove(backup_);
    const fs::path elsewhere = index_.parent_path() / "kept-elsewhere";
    writeBytes(elsewhere, "xyz");
    // The backup path becomes a symlink to a three-byte file, and the reported size of 3 is the
    // target's.
    fs::create_symlink(elsewhere, backup_);
    EXPECT_EQ(facade_.getBackupInfo().size, 3);
    // Removing the target leaves the link dangling, which must read as no backup.
    fs::remove(elsewhere);
    EXPECT_FALSE(facade_.getBackupInfo().exists);
}

TEST_F(FacadeBackupTest, RestoreRows) {
    // Missing backup: fileNotFound naming the backup path; the index untouched.
    writeBytes(index_, "current index");
    // The index exists but the backup does not.
    auto missing = facade_.restoreFromBackup();
    ASSERT_FALSE(missing.ok());
    // The message names the full backup path after "File not found: ".
    EXPECT_EQ(dw::localizedDescription(missing.error()), "File not found: " + backup_.string());
    const auto which = dw::DeskwardError::from(missing.error());
    ASSERT_TRUE(which.has_value());
    EXPECT_EQ(which->which(), dw::DeskwardError::Case::fileNotFound);
    ASSERT_TRUE(which->url().has_value());
    // The error's URL must be the backup path, not the index path.
    EXPECT_EQ(*which->url(), dw::Url::fromFileSystemPath(backup_));
    EXPECT_EQ(readBytes(index_), "current index");

    // With a backup: the index becomes its copy, the backup stays.
    writeBytes(backup_, "the backup");
    // After a restore, the index holds the backup's content and the backup remains, so this is a
    // copy rather than a move.
    ASSERT_TRUE(facade_.restoreFromBackup().ok());
    EXPECT_EQ(readBytes(index_), "the backup");
    EXPECT_EQ(readBytes(backup_), "the backup");

    // Missing index: the backup is copied into place.
    fs::remove(index_);
    // Restoring also works when there is no index to replace.
    ASSERT_TRUE(facade_.restoreFromBackup().ok());
    EXPECT_EQ(readBytes(index_), "the backup");
    EXPECT_EQ(readBytes(backup_), "the backup");
}

// A refusal rule makes file creation under the index path fail with EACCES. Restore must return
// that file error, not a DeskwardError, and both files keep their content.
TEST_F(FacadeBackupTest, AFailedCopyReachesTheCallerAndLeavesTheIndex) {
    writeBytes(index_, "current index");
    writeBytes(backup_, "the backup");
    plat::files::RefusalRule rule;
    rule.call = plat::files::Call::create;
    rule.error = EACCES;
    rule.under = index_;
    {
        // Refusals last only until the end of this block, so the reads afterwards are not refused.
        plat::files::ScopedRefusal refusal(rule);
        auto result = facade_.restoreFromBackup();
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(dw::DeskwardError::from(result.error()).has_value()) << "the file error itself";
        // At least one refusal shows that restore did try to create a file under the index path.
        EXPECT_GE(refusal.refusals(), 1u);
    }
    // Checked outside the refusal scope: the failed restore left the current index in place.
    EXPECT_EQ(readBytes(index_), "current index");
    EXPECT_EQ(readBytes(backup_), "the backup");
}

} // namespace
