// The live feed receivers: against the process's real feed served by the
// signed main-app-sim (generator and scripts), and against a fake runtime
// table for what the real feed cannot produce (lengths of 0 and above the
// limit, media replaced between the two calls, a held value of 0.999, chosen
// sequences of feed errors).

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/extension_logger.hpp"
#include "extension/host/live_feed_receivers.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"
#include "platform/identity/audit_token.hpp"
#include "support/eventually.hpp"
#include "support/signed_main_app_sim.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::host {
namespace {

using namespace std::chrono_literals;
using cantovela::testing::eventually;
using cantovela::testing::SignedMainAppSim;
using cantovela::testing::TempDir;

// ---- Payloads ------------------------------------------------------------

std::string songJson(const std::string& title, const std::optional<std::string>& artwork = std::nullopt) {
    std::string json =
        R"({"title":")" + title + R"(","artist":"Artist","album":"Album","playing":true,"rate":1)";
    if (artwork) json += R"(,"artworkData":")" + *artwork + "\"";
    return json + "}";
}

// A small PNG of w x h pixels, as base64.
std::string coverBase64(std::size_t w = 8, std::size_t h = 6) {
    std::vector<std::uint8_t> pixels(w * h * 4, 0xff);
    auto image = plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(pixels));
    EXPECT_TRUE(image);
    auto png = plat::pngData(**image);
    EXPECT_TRUE(png);
    return plat::base64Encode(*png);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            png.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(crc32(png.data() + start, png.size() - start));
}

// A PNG whose header declares 60000 x 60000 grey pixels; its data is a few
// bytes, so only a decoder that trusts the header would allocate.
std::vector<std::uint8_t> hugeDeclaredPng() {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint32_t side = 60000;
    std::vector<std::uint8_t> ihdr;
    for (int i = 0; i < 2; ++i)
        for (int s = 24; s >= 0; s -= 8)
            ihdr.push_back(static_cast<std::uint8_t>(side >> s));
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0}); // 8-bit grey, no interlace
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    appendChunk(png, "IEND", {});
    return png;
}

// ---- Log lines -----------------------------------------------------------

// The receivers' lines in a capture, in order.
std::vector<plat::LogEntry> feedLines(const plat::LogCapture& capture) {
    std::vector<plat::LogEntry> out;
    const auto& logger = extensionLogger();
    for (const auto& e : capture.entries()) {
        if (e.subsystem != logger.subsystem() || e.category != logger.category()) continue;
        if (e.message.rfind("Live spectrum", 0) == 0 || e.message.rfind("Received first live", 0) == 0)
            out.push_back(e);
    }
    return out;
}

const std::string FIRST = "Received first live Cantovela spectrum frame";
const std::string STALE = "Live spectrum feed became stale";
std::string resumedLine(std::uint64_t sequence) {
    return "Live spectrum feed resumed at sequence " + std::to_string(sequence);
}
std::string errorLine(std::int32_t code) {
    return "Live spectrum connection unavailable (code " + std::to_string(code) + ")";
}

// ---- A fake runtime ------------------------------------------------------

struct FakeRuntime {
    std::mutex mutex;
    // Media.
    std::uint64_t revision = 0;
    std::string media;
    std::optional<std::size_t> declaredLength; // instead of media.size()
    bool replaceOnCopy = false;                // the media changes before the copy
    int copyCalls = 0;
    // Frames.
    bool frameOk = false;
    std::uint64_t sequence = 0;
    std::array<float, 345> values{};
    double reserve = 0;
    std::int32_t error = 0;
};

FakeRuntime& fake() {
    static FakeRuntime* runtime = new FakeRuntime();
    return *runtime;
}

void resetFake() {
    auto& f = fake();
    std::lock_guard lock(f.mutex);
    f.revision = 0;
    f.media.clear();
    f.declaredLength.reset();
    f.replaceOnCopy = false;
    f.copyCalls = 0;
    f.frameOk = false;
    f.sequence = 0;
    f.values.fill(0);
    f.reserve = 0;
    f.error = 0;
}

LiveFeedFunctions fakeFunctions() {
    LiveFeedFunctions t = LiveFeedFunctions::native(); // the real constants
    t.mediaRevision = [](std::size_t* length) -> std::uint64_t {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        *length = f.revision == 0 ? 0 : f.declaredLength.value_or(f.media.size());
        return f.revision;
    };
    t.copyMedia = [](std::uint64_t revision, std::uint8_t* destination, std::size_t capacity) {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        ++f.copyCalls;
        if (f.replaceOnCopy) {
            f.replaceOnCopy = false;
            ++f.revision;
            return false;
        }
        if (revision != f.revision || capacity < f.media.size()) return false;
        std::memcpy(destination, f.media.data(), f.media.size());
        return true;
    };
    t.copyFrame = [](std::uint64_t* sequence, float* values, std::size_t capacity, double* reserve) {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        if (!f.frameOk || capacity < f.values.size()) return false;
        *sequence = f.sequence;
        std::copy(f.values.begin(), f.values.end(), values);
        *reserve = f.reserve;
        return true;
    };
    t.feedError = []() -> std::int32_t {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        return f.error;
    };
    return t;
}

class ReceiverFakeTest : public ::testing::Test {
  protected:
    ReceiverFakeTest() { resetFake(); }
    ~ReceiverFakeTest() override { resetFake(); }

    void setMedia(std::uint64_t revision, std::string media,
                  std::optional<std::size_t> declared = std::nullopt) {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        f.revision = revision;
        f.media = std::move(media);
        f.declaredLength = declared;
    }
    int copyCalls() {
        std::lock_guard lock(fake().mutex);
        return fake().copyCalls;
    }
    void setFrame(bool ok, std::uint64_t sequence = 0, std::int32_t error = 0) {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        f.frameOk = ok;
        f.sequence = sequence;
        f.error = error;
    }
};

TEST_F(ReceiverFakeTest, MediaOfLengthZeroOrAboveTheLimitIsNeverCopiedAndKeepsTheSong) {
    LiveMusicReceiver receiver(fakeFunctions());
    setMedia(1, songJson("Kept"));
    const auto first = receiver.snapshot();
    ASSERT_TRUE(first.song);
    ASSERT_EQ(copyCalls(), 1);

    const std::size_t limit = tg_wallpaper_max_media_bytes();
    struct Row {
        const char* name;
        std::optional<std::size_t> length;
    };
    const Row rows[] = {{"length 0", 0}, {"one above the limit", limit + 1}};
    std::uint64_t revision = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setMedia(revision++, songJson("Other"), row.length);
        for (int i = 0; i < 3; ++i) {
            const auto s = receiver.snapshot();
            EXPECT_EQ(s.revision, 1u);
            EXPECT_EQ(s.song, first.song);
        }
        EXPECT_EQ(copyCalls(), 1);
    }

    // Exactly the limit is copied and decoded.
    std::string big = songJson("Big");
    const std::string pad = R"(,"source":")";
    big.pop_back();
    big += pad;
    big.append(limit - big.size() - 2, 'x');
    big += "\"}";
    ASSERT_EQ(big.size(), limit);
    setMedia(9, big);
    const auto s = receiver.snapshot();
    EXPECT_EQ(copyCalls(), 2);
    EXPECT_EQ(s.revision, 9u);
    ASSERT_TRUE(s.song);
    EXPECT_EQ(s.song->title, "Big");
}

TEST_F(ReceiverFakeTest, MediaReplacedBetweenTheTwoCallsKeepsTheSongAndIsRetried) {
    LiveMusicReceiver receiver(fakeFunctions());
    setMedia(4, songJson("Before"));
    const auto before = receiver.snapshot();
    ASSERT_TRUE(before.song);

    setMedia(5, songJson("After"));
    {
        std::lock_guard lock(fake().mutex);
        fake().replaceOnCopy = true; // revision 5 becomes 6 before the copy
    }
    const auto during = receiver.snapshot();
    EXPECT_EQ(during.revision, 4u);
    EXPECT_EQ(during.song, before.song);

    const auto after = receiver.snapshot();
    EXPECT_EQ(after.revision, 6u);
    ASSERT_TRUE(after.song);
    EXPECT_EQ(after.song->title, "After");
    EXPECT_EQ(copyCalls(), 3);
}

TEST_F(ReceiverFakeTest, FrameValuesLandInTheirFieldsAndOnlyExactlyOneIsHeld) {
    LiveSpectrumReceiver receiver(fakeFunctions());
    {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        for (std::size_t i = 0; i < f.values.size(); ++i)
            f.values[i] = static_cast<float>(i) / 1000.0f;
        f.reserve = 0.13;
    }
    struct Row {
        float value344;
        bool held;
    };
    for (const Row row : {Row{0.999f, false}, Row{1.0f, true}, Row{0.0f, false}, Row{1.001f, false}}) {
        SCOPED_TRACE(row.value344);
        {
            std::lock_guard lock(fake().mutex);
            fake().values[344] = row.value344;
        }
        setFrame(true, 77);
        const auto frame = receiver.frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->held, row.held);
        EXPECT_EQ(frame->sequence, 77u);
        EXPECT_EQ(frame->opacity, 0.0f);
        ASSERT_EQ(frame->bands.size(), 64u);
        EXPECT_EQ(frame->bands.front(), 0.001f);
        EXPECT_EQ(frame->bands.back(), 0.064f);
        EXPECT_EQ(frame->displayHeight, 0.326f);
        EXPECT_EQ(frame->mirrorReserve, 0.13);
    }
}

TEST_F(ReceiverFakeTest, FeedErrorsAreLoggedOncePerDistinctValueUntilAFreshFrame) {
    LiveSpectrumReceiver receiver(fakeFunctions());
    plat::LogCapture capture;
    struct Step {
        bool frame;
        std::int32_t error;
    };
    // Each poll, and the lines it adds.
    const std::vector<std::pair<Step, std::vector<std::string>>> steps = {
        {{false, ECONNREFUSED}, {errorLine(ECONNREFUSED)}},
        {{false, ECONNREFUSED}, {}},
        {{false, ENOENT}, {errorLine(ENOENT)}},
        {{false, ENOENT}, {}},
        {{false, 0}, {}},
        {{false, ENOENT}, {}},
        {{false, -1}, {errorLine(-1)}},
        {{false, ENOENT}, {errorLine(ENOENT)}},
        {{true, 0}, {FIRST}},
        {{true, 0}, {}},
        {{false, ENOENT}, {STALE, errorLine(ENOENT)}},
        {{false, ENOENT}, {}},
        {{true, 0}, {resumedLine(12)}},
        {{false, 0}, {STALE}},
        {{false, ENOENT}, {errorLine(ENOENT)}},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [step, lines] = steps[i];
        setFrame(step.frame, 12, step.error);
        EXPECT_EQ(receiver.frame().has_value(), step.frame);
        expected.insert(expected.end(), lines.begin(), lines.end());
        std::vector<std::string> got;
        for (const auto& e : feedLines(capture))
            got.push_back(e.message);
        EXPECT_EQ(got, expected);
    }
    for (const auto& e : feedLines(capture))
        EXPECT_EQ(e.level, e.message.rfind("Live spectrum connection", 0) == 0
                               ? plat::LogLevel::error
                               : plat::LogLevel::defaultLevel);
}

TEST_F(ReceiverFakeTest, FrameLayoutThatDoesNotFitTheFrameGivesNoFrame) {
    setFrame(true, 5);
    struct Row {
        const char* name;
        LiveFeedFunctions table;
    };
    std::vector<Row> rows;
    auto row = [&](const char* name, auto change) {
        LiveFeedFunctions t = fakeFunctions();
        change(t);
        rows.push_back({name, t});
    };
    row("no values", [](LiveFeedFunctions& t) { t.frameFloats = [] { return std::size_t{0}; }; });
    row("too many values", [](LiveFeedFunctions& t) { t.frameFloats = [] { return kMaxFrameFloats + 1; }; });
    row("bands past the end", [](LiveFeedFunctions& t) { t.bandCount = [] { return std::size_t{345}; }; });
    row("height past the end",
        [](LiveFeedFunctions& t) { t.displayHeightIndex = [] { return std::size_t{345}; }; });
    row("held past the end", [](LiveFeedFunctions& t) { t.heldIndex = [] { return std::size_t{345}; }; });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LiveSpectrumReceiver receiver(r.table);
        EXPECT_FALSE(receiver.frame());
    }
    LiveSpectrumReceiver fits(fakeFunctions());
    EXPECT_TRUE(fits.frame());
}

TEST(ReceiverSliceTest, SlicesHalfOpenRanges) {
    const std::vector<float> v = {0, 1, 2, 3, 4};
    EXPECT_EQ(sliceFloats(v, 1, 3), (std::vector<float>{1, 2}));
    EXPECT_EQ(sliceFloats(v, 0, 5), v);
    EXPECT_TRUE(sliceFloats(v, 2, 2).empty());
    EXPECT_TRUE(sliceFloats(v, 3, 2).empty());
    EXPECT_TRUE(sliceFloats(v, 4, 6).empty());
}

TEST(ReceiverSharedTest, SharedReceiversAreOnePerProcess) {
    EXPECT_EQ(&LiveMusicReceiver::shared(), &LiveMusicReceiver::shared());
    EXPECT_EQ(&LiveSpectrumReceiver::shared(), &LiveSpectrumReceiver::shared());
}

TEST(ReceiverCoverTest, HugeDeclaredCoverIsRefusedFromItsHeader) {
    // The fixture itself: its header reads, and the thumbnail is refused as
    // too large rather than failing on its data.
    auto source = plat::ImageSource::createWithData(hugeDeclaredPng());
    ASSERT_TRUE(source) << source.error().debugDescription();
    const auto properties = (*source)->properties(0);
    ASSERT_TRUE(properties) << properties.error().debugDescription();
    EXPECT_EQ(properties->pixelWidth, 60000u);
    plat::ThumbnailOptions options;
    options.maxPixelSize = kCoverMaxPixelSize;
    const auto thumbnail = (*source)->createThumbnail(0, options);
    ASSERT_FALSE(thumbnail);
    EXPECT_EQ(thumbnail.error().code, static_cast<std::int64_t>(plat::ImageSourceError::tooLarge));
}

// ---- The real feed -------------------------------------------------------

// Successful copies per media revision, through the real functions.
struct CopyCounts {
    std::mutex mutex;
    std::map<std::uint64_t, int> copies;
};

CopyCounts& copyCounts() {
    static CopyCounts* counts = new CopyCounts();
    return *counts;
}

LiveFeedFunctions countingFunctions() {
    {
        std::lock_guard lock(copyCounts().mutex);
        copyCounts().copies.clear();
    }
    LiveFeedFunctions t = LiveFeedFunctions::native();
    t.copyMedia = [](std::uint64_t revision, std::uint8_t* destination, std::size_t capacity) {
        const bool ok = tg_wallpaper_copy_media(revision, destination, capacity);
        if (ok) {
            std::lock_guard lock(copyCounts().mutex);
            ++copyCounts().copies[revision];
        }
        return ok;
    };
    return t;
}

std::map<std::uint64_t, int> copiesByRevision() {
    std::lock_guard lock(copyCounts().mutex);
    return copyCounts().copies;
}

// The signed main-app-sim on its own machine root, with the control permit
// granted to it for as long as this lives.
class SignedFeed {
  public:
    explicit SignedFeed(std::vector<std::string> arguments)
        : server_({MAIN_APP_SIM, CANTOVELA_SIGNING_PUBLIC_KEY, CANTOVELA_TEAM_ID, std::move(arguments)}) {
        if (server_.pid() <= 0 || server_.ready_line().rfind("ready ", 0) != 0) return;
        const auto token = plat::identity::auditTokenForPid(server_.pid());
        if (!token) return;
        tg_wallpaper_control_permit(token->bytes().data(), 7, 8);
        granted_ = true;
    }
    ~SignedFeed() { tg_wallpaper_control_permit(nullptr, 0, 0); }

    bool granted() const { return granted_; }
    SignedMainAppSim& server() { return server_; }

  private:
    SignedMainAppSim server_;
    bool granted_ = false;
};

TEST(ReceiverFeedTest, GeneratorSongIsCopiedAndDecodedOncePerRevisionAndItsCoverShared) {
    SignedFeed feed({"--generate", "--no-control"});
    ASSERT_TRUE(feed.granted()) << feed.server().ready_line();
    LiveMusicReceiver receiver(countingFunctions());

    // Poll until three revisions went by (the generator makes one a second).
    std::vector<card::LiveMusicSnapshot> seen;
    ASSERT_TRUE(eventually([&] {
        const auto s = receiver.snapshot();
        if (s.revision != 0) seen.push_back(s);
        std::vector<std::uint64_t> revisions;
        for (const auto& x : seen)
            if (std::find(revisions.begin(), revisions.end(), x.revision) == revisions.end())
                revisions.push_back(x.revision);
        return revisions.size() >= 3;
    })) << "feed error "
        << tg_wallpaper_feed_error();

    std::map<std::uint64_t, const card::NowPlayingSnapshot*> songOf;
    for (const auto& s : seen) {
        ASSERT_TRUE(s.song);
        EXPECT_EQ(s.song->title, "Harbour Lights");
        ASSERT_TRUE(s.artwork);
        EXPECT_LE(std::max(s.artwork->width(), s.artwork->height()), kCoverMaxPixelSize);
        // Every poll of one revision hands out the one decoded record...
        auto [it, inserted] = songOf.emplace(s.revision, s.song.get());
        EXPECT_EQ(it->second, s.song.get());
        // ...and the unchanged cover text keeps the first image.
        EXPECT_EQ(s.artwork, seen.front().artwork);
    }
    EXPECT_GT(seen.size(), songOf.size()); // several polls per revision
    for (const auto& [revision, copies] : copiesByRevision())
        EXPECT_EQ(copies, 1) << "revision " << revision;
}

// Writes a script file and returns its path.
std::string writeScript(const TempDir& dir, const std::string& json) {
    const auto path = dir.path() / "script.json";
    std::ofstream(path) << json;
    return path.string();
}

// `count` deliveries of one media record, `pauseMs` apart: the first carries
// the payload, the others confirm it with an empty envelope of the same
// revision (every payload the feed stores gets a new local revision).
std::string stateSteps(std::uint64_t& sequence, std::uint64_t revision, const std::string& payload, int count,
                       int pauseMs = 100) {
    std::string steps;
    for (int i = 0; i < count; ++i) {
        if (!steps.empty()) steps += ",";
        steps += R"({"deliver":{"sequence":)" + std::to_string(sequence++) + R"(,"revision":)" +
                 std::to_string(revision);
        if (i == 0) steps += R"(,"payloadBase64":")" + plat::base64Encode(payload) + "\"";
        steps += R"(}},{"pauseMs":)" + std::to_string(pauseMs) + "}";
    }
    return steps;
}

// What one poll of both receivers gave.
struct Poll {
    card::LiveMusicSnapshot music;
    std::optional<LiveSpectrumFrame> frame;
};

TEST(ReceiverFeedTest, ScriptedRecordsCoversStalenessAndErrorsThroughTheRealFeed) {
    const std::string cover = coverBase64();
    std::string broken = cover;
    broken.insert(8, "\\n"); // a line break inside the base64 text
    const std::string huge = plat::base64Encode(hugeDeclaredPng());

    std::uint64_t sequence = 1;
    std::string first = stateSteps(sequence, 1, songJson("One", cover), 5);
    first += "," + stateSteps(sequence, 2, songJson("Two", cover), 5);
    first += "," + stateSteps(sequence, 3, songJson("Three"), 5);
    first += "," + stateSteps(sequence, 4, "null", 5);
    first += "," + stateSteps(sequence, 5, songJson("Huge", huge), 5);
    first += "," + stateSteps(sequence, 6, songJson("Broken", broken), 5);
    sequence = 100;
    const std::string second = stateSteps(sequence, 7, songJson("Again", cover), 5);
    TempDir dir("receivers");
    const std::string script = writeScript(dir, R"({"connections":[[)" + first + "],[" + second + "]]}");

    plat::LogCapture capture;
    SignedFeed feed({"--script", script, "--no-control"});
    ASSERT_TRUE(feed.granted()) << feed.server().ready_line();
    LiveMusicReceiver music(countingFunctions());
    LiveSpectrumReceiver spectrum;

    // Every change of what the receivers hand out, in order.
    std::vector<Poll> changes;
    auto poll = [&] {
        Poll p{music.snapshot(), spectrum.frame()};
        const bool changed = changes.empty() || changes.back().music.revision != p.music.revision ||
                             changes.back().music.song != p.music.song ||
                             changes.back().music.artwork != p.music.artwork ||
                             changes.back().frame.has_value() != p.frame.has_value();
        if (changed) changes.push_back(p);
    };
    auto titleAt = [&](std::size_t i) {
        return changes[i].music.song ? changes[i].music.song->title : std::string();
    };
    auto seenAgainThenCleared = [&] {
        bool again = false;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (titleAt(i) == "Again") again = true;
            if (again && changes[i].music.revision == 0) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seenAgainThenCleared() && std::chrono::steady_clock::now() < deadline) {
        poll();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(seenAgainThenCleared()) << "feed error " << tg_wallpaper_feed_error();

    // The server goes: polls fail with one error value, logged once.
    (void)feed.server().finish();
    std::int32_t error = 0;
    ASSERT_TRUE(eventually([&] {
        poll();
        return (error = tg_wallpaper_feed_error()) != 0;
    }));
    ASSERT_TRUE(eventually([&] {
        poll();
        const auto lines = feedLines(capture);
        return !lines.empty() && lines.back().message == errorLine(error);
    }));
    const std::size_t before = feedLines(capture).size();
    for (int i = 0; i < 200; ++i) {
        poll();
        std::this_thread::sleep_for(1ms);
    }
    if (tg_wallpaper_feed_error() == error) {
        EXPECT_EQ(feedLines(capture).size(), before);
    }

    auto find = [&](const std::string& title) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < changes.size(); ++i)
            if (titleAt(i) == title) return i;
        return std::nullopt;
    };
    const auto one = find("One"), two = find("Two"), three = find("Three"), hugeAt = find("Huge"),
               brokenAt = find("Broken"), again = find("Again");
    ASSERT_TRUE(one && two && three && hugeAt && brokenAt && again);
    // A cover is decoded once and kept for the next record with the same text.
    ASSERT_TRUE(changes[*one].music.artwork);
    EXPECT_EQ(changes[*one].music.artwork->width(), 8u);
    EXPECT_EQ(changes[*two].music.artwork, changes[*one].music.artwork);
    EXPECT_NE(changes[*two].music.revision, changes[*one].music.revision);
    // Without artworkData, the image goes.
    EXPECT_FALSE(changes[*three].music.artwork);
    // `null`: a new revision without a song.
    bool sawNull = false;
    for (std::size_t i = *three + 1; i < *hugeAt; ++i)
        if (changes[i].music.revision != 0 && !changes[i].music.song && !changes[i].music.artwork)
            sawNull = true;
    EXPECT_TRUE(sawNull);
    // A cover declaring 60000 x 60000 and one that is not strict base64: the
    // song without artwork.
    EXPECT_FALSE(changes[*hugeAt].music.artwork);
    EXPECT_FALSE(changes[*brokenAt].music.artwork);
    // Revision 0 between the connections clears everything.
    bool cleared = false;
    for (std::size_t i = *brokenAt + 1; i < *again; ++i)
        if (changes[i].music.revision == 0 && !changes[i].music.song && !changes[i].music.artwork)
            cleared = true;
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(changes[*again].music.artwork);
    // One copy per revision, however often it was polled.
    const auto copies = copiesByRevision();
    EXPECT_EQ(copies.size(), 7u);
    for (const auto& [revision, count] : copies)
        EXPECT_EQ(count, 1) << "revision " << revision;

    // The feed's lines: first, stale, resumed at the first frame of the
    // second connection, stale, then errors, each value once in a row.
    std::optional<std::uint64_t> firstAfterGap;
    for (std::size_t i = 1; i < changes.size(); ++i)
        if (changes[i].frame && !changes[i - 1].frame && i > *brokenAt) {
            firstAfterGap = changes[i].frame->sequence;
            break;
        }
    ASSERT_TRUE(firstAfterGap);
    EXPECT_GE(*firstAfterGap, 100u);
    std::vector<std::string> transitions;
    std::vector<std::string> errors;
    for (const auto& e : feedLines(capture)) {
        if (e.message.rfind("Live spectrum connection", 0) == 0) {
            EXPECT_EQ(e.level, plat::LogLevel::error);
            if (!errors.empty()) {
                EXPECT_NE(errors.back(), e.message);
            }
            errors.push_back(e.message);
        } else {
            EXPECT_EQ(e.level, plat::LogLevel::defaultLevel);
            transitions.push_back(e.message);
            errors.clear(); // a fresh frame lets the same value be logged again
        }
    }
    EXPECT_EQ(transitions, (std::vector<std::string>{FIRST, STALE, resumedLine(*firstAfterGap), STALE}));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), errorLine(error));
}

TEST(ReceiverConcurrencyTest, FourQueuesPollingAtOnceShareOneDecodeAndOneFirstLine) {
    SignedFeed feed({"--generate", "--no-control"});
    ASSERT_TRUE(feed.granted()) << feed.server().ready_line();
    ASSERT_TRUE(eventually([] {
        std::size_t length = 0;
        return tg_wallpaper_media_revision(&length) != 0;
    })) << "feed error "
        << tg_wallpaper_feed_error();

    plat::LogCapture capture;
    LiveMusicReceiver music(countingFunctions());
    LiveSpectrumReceiver spectrum;

    std::mutex mutex;
    std::map<std::uint64_t, std::vector<const card::NowPlayingSnapshot*>> songs;
    std::atomic<int> frames{0};
    std::atomic<int> done{0};
    std::vector<std::shared_ptr<plat::dispatch::Queue>> queues;
    for (int q = 0; q < 4; ++q)
        queues.push_back(plat::dispatch::Queue::create("receivers-" + std::to_string(q)));
    for (auto& queue : queues) {
        queue->async([&] {
            for (int i = 0; i < 300; ++i) {
                const auto s = music.snapshot();
                if (spectrum.frame()) ++frames;
                if (s.revision != 0) {
                    std::lock_guard lock(mutex);
                    songs[s.revision].push_back(s.song.get());
                }
                std::this_thread::sleep_for(1ms);
            }
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
    for (auto& queue : queues)
        queue->sync([] {});

    EXPECT_GT(frames.load(), 0);
    ASSERT_FALSE(songs.empty());
    for (const auto& [revision, pointers] : songs) {
        SCOPED_TRACE(revision);
        ASSERT_NE(pointers.front(), nullptr);
        for (const auto* p : pointers)
            EXPECT_EQ(p, pointers.front());
    }
    for (const auto& [revision, count] : copiesByRevision())
        EXPECT_EQ(count, 1) << "revision " << revision;
    std::size_t firstLines = 0;
    for (const auto& e : feedLines(capture))
        if (e.message == FIRST) ++firstLines;
    EXPECT_EQ(firstLines, 1u);
}

} // namespace
} // namespace cantovela::host
