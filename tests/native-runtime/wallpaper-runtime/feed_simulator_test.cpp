// The simulated main application: its now-playing record, cover art,
// generated frames and script files, and its generator streaming into a feed.

#include <cmath>
#include <png.h>
#include <string>
#include <vector>

#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/png.hpp"
#include "native-runtime/wallpaper-runtime/feed_fixture.hpp"
#include "platform/core/encoding.hpp"
#include "platform/json/json.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

using plat::json::member;

TEST(FeedSimulatorTest, NowPlayingRecordCarriesTheSnapshotKeysAndWellFormedLyrics) {
    const sim::SimulatedSong song(1'700'000'000.0);
    const auto record = plat::json::parse(song.now_playing_json(1'700'000'012.5));
    ASSERT_TRUE(record);
    for (const char* key : {"title", "artist", "album", "artworkData", "musicCardStyle", "source"})
        EXPECT_TRUE(member(*record, key) && member(*record, key)->is_string()) << key;
    for (const char* key : {"playing", "pauseInLowPower", "desktopPlaying"})
        EXPECT_TRUE(member(*record, key) && member(*record, key)->is_boolean()) << key;
    for (const char* key : {"duration", "elapsed", "timestamp", "rate", "observedAt"})
        EXPECT_TRUE(member(*record, key) && member(*record, key)->is_number()) << key;
    EXPECT_DOUBLE_EQ(member(*record, "elapsed")->get<double>(), 12.5);
    EXPECT_DOUBLE_EQ(member(*record, "observedAt")->get<double>(), 1'700'000'012.5);

    const auto* lyrics = member(*record, "lyrics");
    ASSERT_TRUE(lyrics && member(*lyrics, "source") && member(*lyrics, "source")->is_string());
    const auto* lines = member(*lyrics, "lines");
    ASSERT_TRUE(lines && lines->is_array() && !lines->empty());
    double previous_line = -1;
    for (const auto& line : *lines) {
        const std::string text = member(line, "text")->get<std::string>();
        const double start = member(line, "start")->get<double>();
        EXPECT_GT(start, previous_line);
        previous_line = start;
        std::string joined;
        double previous_word = -1;
        for (const auto& word : *member(line, "words")) {
            joined += member(word, "text")->get<std::string>();
            const double word_start = member(word, "start")->get<double>();
            EXPECT_GE(word_start, start);
            EXPECT_GT(word_start, previous_word);
            EXPECT_GT(member(word, "end")->get<double>(), word_start);
            previous_word = word_start;
        }
        EXPECT_EQ(joined, text); // the words make karaoke spans
    }
}

TEST(FeedSimulatorTest, CoverArtIsAPngThatDecodes) {
    const auto png_bytes = sim::cover_art_png(48);
    const auto record = plat::json::parse(sim::SimulatedSong(0).now_playing_json(1));
    ASSERT_TRUE(record);
    EXPECT_EQ(plat::base64Decode(member(*record, "artworkData")->get<std::string>()), png_bytes);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()))
        << image.message;
    EXPECT_EQ(image.width, 48u);
    EXPECT_EQ(image.height, 48u);
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    EXPECT_NE(pixels.front(), pixels.back()); // sky above, water below

}

TEST(FeedSimulatorTest, GeneratedFramesDecodeInEveryStyle) {
    const std::uint8_t codes[] = {sim::STYLE_GLASS_WAVE, sim::STYLE_SILK_RIBBONS, sim::STYLE_CLASSIC_SPECTRUM,
                                  sim::STYLE_FLOATING_NOTES, sim::STYLE_LIGHT_TRACE};
    for (std::size_t style = 0; style < 5; ++style) {
        for (double t : {0.0, 0.37, 12.9}) {
            const auto values = sim::generated_values(t, codes[style]);
            const auto packet = wire::encode_frame_packet(1, 0, values);
            const auto frame = wire::Frame::decode(packet);
            ASSERT_TRUE(frame) << "style " << style << " at " << t;
            EXPECT_EQ(frame->values[wire::STYLE_INDEX], static_cast<float>(style));
            EXPECT_EQ(frame->values[wire::MATERIAL_FLAG_INDEX], 1.0f);
        }
    }
}

TEST(FeedSimulatorTest, ScriptFileReadsEveryKindOfStep) {
    const auto scripts = sim::parse_scripts(R"({"connections": [
        [{"deliver": {"sequence": 4, "style": "light-trace", "mirror": false, "held": true, "material": "default",
                      "ageMs": 20, "revision": 9, "payload": "{}", "awaitAck": false}},
         {"pauseMs": 250},
         {"rawHex": "00ff"},
         {"close": true}],
        [{"deliver": {"style": 1, "length": 4194305, "values": {"322": 1.6}}}]
    ]})");
    ASSERT_TRUE(scripts) << scripts.error().description;
    ASSERT_EQ(scripts->size(), 2u);
    const auto& first = (*scripts)[0];
    ASSERT_EQ(first.size(), 4u);
    const auto& d = std::get<sim::Delivery>(first[0]);
    EXPECT_EQ(d.sequence, 4u);
    EXPECT_EQ(d.values[wire::STYLE_INDEX], 8.0f);
    EXPECT_EQ(d.values[wire::MIRROR_INDEX], 0.0f);
    EXPECT_EQ(d.values[wire::HELD_INDEX], 1.0f);
    EXPECT_EQ(d.values[wire::MATERIAL_FLAG_INDEX], 1.0f);
    EXPECT_EQ(d.age, std::chrono::milliseconds(20));
    EXPECT_EQ(d.revision, 9u);
    EXPECT_EQ(d.payload, "{}");
    EXPECT_FALSE(d.await_ack);
    EXPECT_EQ(std::get<sim::Pause>(first[1]).duration, std::chrono::milliseconds(250));
    EXPECT_EQ(std::get<sim::RawBytes>(first[2]).bytes, (std::vector<std::uint8_t>{0x00, 0xff}));
    EXPECT_TRUE(std::holds_alternative<sim::Close>(first[3]));
    const auto& malformed = std::get<sim::Delivery>((*scripts)[1][0]);
    EXPECT_EQ(malformed.values[wire::STYLE_INDEX], 1.0f);
    EXPECT_EQ(malformed.envelope_length(), 4194305u);
    EXPECT_FLOAT_EQ(malformed.values[wire::GAIN_INDEX], 1.6f);

    for (const char* bad : {R"({})", R"({"connections": [[{"jump": 1}]]})",
                            R"({"connections": [[{"deliver": {"style": "disco"}}]]})",
                            R"({"connections": [[{"rawHex": "xyz"}]]})"})
        EXPECT_FALSE(sim::parse_scripts(bad)) << bad;
}

class FeedSimulatorStreamTest : public FeedFixture {};

TEST_F(FeedSimulatorStreamTest, GeneratorStreamsEveryStyleWithMediaIntoTheFeed) {
    sim::GeneratorOptions generator_options;
    generator_options.frames_per_second = 500;
    generator_options.frame_limit = 100;
    generator_options.style_period = std::chrono::milliseconds(20);
    generator_options.media_period = std::chrono::milliseconds(50);
    auto generator = std::make_shared<sim::Generator>(plat::systemClock(), generator_options);

    sim::DataServer::Options server_options;
    server_options.socket_path = socket_;
    server_options.source_for = sim::Generator::factory(generator);
    auto server = sim::DataServer::start(std::move(server_options));
    ASSERT_TRUE(server) << server.error().debugDescription();
    server_ = std::move(server).value();

    FeedOptions options = feed_options();
    options.clock = &plat::systemClock();
    make_feed(std::move(options));
    grant();
    ASSERT_TRUE(wait_acks(0, 100));
    EXPECT_EQ(failures_.size(), 0u);

    const auto r = record(0);
    for (std::size_t i = 1; i < r.acks.size(); ++i)
        EXPECT_EQ(r.acks[i], r.acks[i - 1] + 1);
    const auto frame = copy();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, r.acks.back());
    const auto json = media();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("Harbour Lights"), std::string::npos);
    EXPECT_GT(media_revision(), 1u); // the record was refreshed on the way
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
