// fuzz-seeds: writes each fuzz target's seed corpus, made with the system's
// own encoders and the test peers' generators.
// Usage: fuzz-seeds OUTPUT_DIR TARGET...
// Every named target gets OUTPUT_DIR/TARGET/ holding only fresh seeds.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <libheif/heif.h>
#include <vips/vips.h>

#include "common/control/control_frame.hpp"
#include "extension/host/routing_messages.hpp"
#include "main-app-sim/lib/control_server.hpp"
#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/png.hpp"
#include "native-runtime/metal/effect.hpp"
#include "native-runtime/wallpaper-ipc/packet_builder.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/graphics/image.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/graphics/png.hpp"
#include "platform/identity/signature_block.hpp"
#include "platform/identity/signing.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/plist.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "fuzz/seeds/seeds.hpp"
#include "support/heif_fixture.hpp"
#include "support/bmp_writer.hpp"
#include "support/wallpaper_store.hpp"
#include "support/aerial_fixture.hpp"
#include "support/dynamic_desktop_fixture.hpp"

namespace fs = std::filesystem;
namespace wire = cantovela::wallpaper_wire;
namespace ctl = cantovela::control;
namespace host = cantovela::host;
namespace sim = cantovela::main_app_sim;
namespace json = plat::json;
namespace pl = plat::plist;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::vector<std::pair<std::string, Bytes>>;

Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <std::size_t N> Bytes bytesOf(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

// A fixed moment, so the corpora are the same on every build (the signing
// keys of the signature seeds aside).
constexpr double kNow = 1'700'000'000.0;
constexpr std::uint64_t kNowNs = 1'700'000'000'000'000'000ull;

// ---- Data socket -----------------------------------------------------------

Seeds spectrumFrames() {
    Seeds seeds;
    for (std::uint8_t code : wire::WIRE_STYLE_CODES) {
        for (double t : {0.0, 1.37}) {
            const wire::FrameValues values = sim::generated_values(t, code);
            const auto packet = wire::encode_frame_packet(7 + code, kNowNs, values);
            seeds.emplace_back("generated-style-" + std::to_string(code) + "-t" + std::to_string(t > 0),
                               bytesOf(packet));
        }
    }
    using wire::testing::PacketBuilder;
    seeds.emplace_back("glass-wave-flat", PacketBuilder{}.bytes());
    seeds.emplace_back("light-trace-unmirrored",
                       PacketBuilder{}.value(wire::STYLE_INDEX, 8).value(wire::MIRROR_INDEX, 0).bytes());
    seeds.emplace_back("held", PacketBuilder{}.value(wire::HELD_INDEX, 1).bytes());
    PacketBuilder wild;
    wild.value(wire::OPACITY_INDEX, std::numeric_limits<float>::quiet_NaN())
        .value(wire::BANDS_INDEX, 7.5f)
        .value(wire::BANDS_INDEX + 1, -std::numeric_limits<float>::infinity());
    seeds.emplace_back("unclamped-values", wild.bytes());
    PacketBuilder oldVersion;
    oldVersion.version = 9;
    seeds.emplace_back("old-version", oldVersion.bytes());
    PacketBuilder shortPacket;
    shortPacket.length = wire::FRAME_PACKET_SIZE - 1;
    seeds.emplace_back("short", shortPacket.bytes());
    return seeds;
}

Seeds feedMessages() {
    const Bytes hello = bytesOf(wire::FeedHello{0x1122334455667788ull, 3}.encode());
    const Bytes envelope = bytesOf(wire::MediaEnvelope{42, 1804}.encode());
    const Bytes largest = bytesOf(wire::MediaEnvelope{1, wire::MAX_MEDIA_BYTES}.encode());
    const Bytes ack = bytesOf(wire::Acknowledgement{0x0102030405060708ull}.encode());
    return {
        {"hello", hello},
        {"envelope", envelope},
        {"envelope-largest", largest},
        {"acknowledgement", ack},
        {"hello-envelope-acknowledgement", joined({hello, envelope, ack})},
    };
}

// ---- Control socket --------------------------------------------------------

constexpr std::string_view kBuildHex = "f4ce3e26f0c4cafb1f83dda8478975c882f3fddb63f5434ead63ba342664bc96";

Bytes helloPayload(std::uint8_t flag) {
    Bytes out;
    ctl::appendUInt8(out, flag);
    ctl::appendBytes(out, *ctl::buildIdentityBytes(kBuildHex));
    ctl::appendUInt16(out, wire::PROTOCOL_VERSION);
    return out;
}

std::vector<sim::AssignmentStep> assignmentSteps() {
    std::vector<sim::AssignmentStep> steps;
    steps.emplace_back(); // no hidden displays, no layouts
    sim::AssignmentStep hidden;
    hidden.hidden = {{1, 1}, {5, 0xFFFFFFFFFFFFFFFFull}, {1, 2}};
    steps.push_back(hidden);
    sim::AssignmentStep layouts;
    layouts.layouts = {sim::generated_layout(1), sim::generated_layout(2), sim::generated_layout(0x7FFFFFFF)};
    steps.push_back(layouts);
    sim::AssignmentStep both = layouts;
    both.hidden = {{2, 1}};
    steps.push_back(both);
    sim::AssignmentStep trailing = layouts;
    trailing.trailing = {1, 2, 3};
    steps.push_back(trailing);
    sim::AssignmentStep overcount;
    overcount.hidden = {{3, 1}};
    overcount.declared_count = 65;
    steps.push_back(overcount);
    return steps;
}

Bytes assignment(const sim::AssignmentStep& step) {
    return sim::encode_assignment(step, 11, 12, 3, 4, nullptr);
}

Bytes frame(ctl::ControlMessageKind kind, const Bytes& payload) {
    return *ctl::encodeFrame(ctl::raw(kind), payload);
}

Seeds controlFrames() {
    using Kind = ctl::ControlMessageKind;
    const std::array<host::SurfaceEntry, 3> surfaces{{{1, true, 9}, {0, false, 0}, {2, true, 1}}};
    const std::array<std::pair<std::uint32_t, cantovela::card::MediaControlPlacement>, 2> placements{{
        {1,
         {{{40, 60}, {320, 120}}, {1920, 1080}, cantovela::card::fnv1a64("org.example.MusicPlayer"), true}},
        {2, {{{0, 0}, {100, 40}}, {1280, 800}, 0, false}},
    }};
    const std::array<sim::Token, 2> tokens{};
    Seeds seeds = {
        {"hello-renderer", frame(Kind::hello, helloPayload(ctl::CLIENT_FLAG_RENDERER))},
        {"hello-host-tool", frame(Kind::hello, helloPayload(ctl::CLIENT_FLAG_HOST_TOOL))},
        {"welcome", frame(Kind::welcome, sim::encode_welcome(11, 12))},
        {"surfaces", frame(Kind::surfaces, host::encodeSurfaces(4, surfaces))},
        {"acknowledgement", frame(Kind::acknowledgement, host::encodeAcknowledgement(11, 12, 3, 4))},
        {"topology", frame(Kind::topology, host::encodeTopology({11, 12, 3, 4, 1}, placements))},
        {"readiness-reply", frame(Kind::readinessReply, sim::encode_readiness_reply(true, tokens))},
        {"largest-payload", frame(Kind::assignment, Bytes(ctl::MAX_PAYLOAD_SIZE, 0xA5))},
        {"identity-text", bytesOf(kBuildHex)},
        {"identity-text-upper", bytesOf("F4CE3E26F0C4CAFB1F83DDA8478975C882F3FDDB63F5434EAD63BA342664BC96")},
    };
    Bytes stream = frame(Kind::welcome, sim::encode_welcome(11, 12));
    for (const auto& step : assignmentSteps()) {
        const Bytes f = frame(Kind::assignment, assignment(step));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    seeds.emplace_back("welcome-then-assignments", stream);
    return seeds;
}

Seeds routingPayloads() {
    Seeds seeds;
    int i = 0;
    for (const auto& step : assignmentSteps())
        seeds.emplace_back("assignment-" + std::to_string(i++), assignment(step));
    return seeds;
}

// ---- JSON and now playing --------------------------------------------------

json::Value simulatedRecord() {
    return json::parse(sim::SimulatedSong(kNow - 30).now_playing_json(kNow)).value();
}

Seeds jsonTexts() {
    json::Value numbers = json::Value::array();
    for (double d : {0.0, -0.0, 0.1, 1e-300, 1e308, 9007199254740993.0})
        numbers.push_back(d);
    numbers.push_back(std::numeric_limits<std::int64_t>::min());
    numbers.push_back(std::numeric_limits<std::uint64_t>::max());
    numbers.push_back(-1);
    json::Value strings = {{"empty", ""},
                           {"escapes", "tab\t quote\" backslash\\ nul" + std::string(1, '\0')},
                           {"unicode", "caf\xC3\xA9 \xF0\x9F\x8E\xB5 e\xCC\x81"}};
    json::Value mixed = {{"null", nullptr},
                         {"yes", true},
                         {"no", false},
                         {"list", {1, "two", 3.5, nullptr}},
                         {"object", {{"nested", {{"deeper", json::Value::array()}}}}}};
    std::string deepest(json::kDefaultMaxDepth, '[');
    deepest += std::string(json::kDefaultMaxDepth, ']');
    std::string tooDeep(json::kDefaultMaxDepth + 1, '[');
    tooDeep += std::string(json::kDefaultMaxDepth + 1, ']');
    json::Value record = simulatedRecord();
    record.erase("artworkData");
    return {
        {"numbers", bytesOf(json::write(numbers))},
        {"strings", bytesOf(json::write(strings))},
        {"mixed", bytesOf(json::write(mixed))},
        {"deepest", bytesOf(deepest)},
        {"too-deep", bytesOf(tooDeep)},
        {"now-playing", bytesOf(json::write(record))},
        {"spaced", bytesOf(" { \"a\" : [ 1 , 2 ] , \"b\" : { } }\n")},
        {"scalar", bytesOf("\"just a string\"")},
    };
}

Seeds nowPlaying() {
    Seeds seeds;
    const json::Value full = simulatedRecord();
    seeds.emplace_back("simulated-song", bytesOf(json::write(full)));

    json::Value record = full;
    record.erase("artworkData"); // the cover is the image source's business
    seeds.emplace_back("without-artwork", bytesOf(json::write(record)));

    json::Value paused = record;
    paused["playing"] = false;
    paused["rate"] = 0;
    paused.erase("lyrics");
    seeds.emplace_back("paused-without-lyrics", bytesOf(json::write(paused)));

    json::Value lineTimed = record;
    for (json::Value& line : lineTimed["lyrics"]["lines"])
        line.erase("words");
    lineTimed["lyrics"]["lines"].push_back({{"start", 300.0}, {"text", "  two\nlines  "}});
    seeds.emplace_back("lines-without-words", bytesOf(json::write(lineTimed)));

    json::Value unusual = record;
    unusual["title"] = "  \n ";
    unusual["artist"] = "caf\xC3\xA9 \xF0\x9F\x8E\xB5 e\xCC\x81";
    unusual["duration"] = 0;
    unusual["elapsed"] = -5;
    unusual.erase("timestamp");
    unusual["lyrics"] = {{"source", "test"},
                         {"lines",
                          {{{"start", 2.0},
                            {"end", 1.0},
                            {"text", "\xF0\x9F\x8E\xB5 ok"},
                            {"words",
                             {{{"start", 2.0}, {"end", 2.5}, {"text", "\xF0\x9F\x8E\xB5 "}},
                              {{"start", 2.5}, {"text", "ok"}}}}}}}};
    seeds.emplace_back("unusual-values", bytesOf(json::write(unusual)));
    seeds.emplace_back("null", bytesOf("null"));
    return seeds;
}

// ---- Signatures ------------------------------------------------------------

Seeds signatures() {
    namespace id = plat::identity;
    auto key = id::SigningKey::generate();
    if (!key) return {};
    const Bytes content = bytesOf("\x7F"
                                  "ELF pretend executable content\n");
    const auto digest = plat::sha256(content);
    if (!digest) return {};

    const auto signedBlock = [&](std::string team, std::string identifier, std::uint32_t flags) {
        id::SignatureBlock block;
        block.flags = flags;
        block.teamIdentifier = std::move(team);
        block.signingIdentifier = std::move(identifier);
        block.publicKey = key->publicKey();
        block.signature = key->sign(block.signedMessage(*digest)).valueOr(id::Signature{});
        return block.encode();
    };
    const Bytes block = signedBlock("ZQ8R2MV6KT", "com.orelin.Cantovela", 0);
    const Bytes adhoc = signedBlock("", "com.orelin.Cantovela.LiveWallpaper", id::kBlockFlagAdhoc);
    const Bytes longest = signedBlock(std::string(id::kMaxTeamIdentifierBytes, 'T'),
                                      std::string(id::kMaxSigningIdentifierBytes, 'i'), 0);
    Bytes tampered = joined({content, block});
    tampered[1] ^= 0x20;
    return {
        {"block", block},
        {"block-adhoc", adhoc},
        {"block-longest-identifiers", longest},
        {"signed-file", joined({content, block})},
        {"signed-file-adhoc", joined({content, adhoc})},
        {"tampered-file", tampered},
        {"unsigned-file", content},
        {"trailer-only",
         Bytes(block.end() - static_cast<std::ptrdiff_t>(id::kBlockTrailerSize), block.end())},
    };
}

// ---- Images ----------------------------------------------------------------

// A small picture with translucent edges: premultiplied RGBA.
plat::ImageRef picture(std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(y * w + x) * 4];
            const auto a = static_cast<std::uint8_t>(x == 0 || y == 0 ? 128 : 255);
            p[0] = static_cast<std::uint8_t>((x * 255 / w) * a / 255);
            p[1] = static_cast<std::uint8_t>((y * 255 / h) * a / 255);
            p[2] = static_cast<std::uint8_t>(((x + y) % 2 ? 200 : 40) * a / 255);
            p[3] = a;
        }
    return plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
}

using VipsSave = std::function<int(VipsImage*, void**, std::size_t*)>;

// The picture saved by a libvips saver; empty when this libvips has none.
Bytes savedWithVips(const VipsSave& save, int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>((x / 4 + y / 4) % 2 ? 220 : 30);
        }
    VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!image) return {};
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = save(image, &buffer, &length);
    g_object_unref(image);
    Bytes out;
    if (status == 0 && buffer)
        out.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    vips_error_clear();
    return out;
}

// An EXIF block holding only the orientation, inserted after the JPEG's SOI.
Bytes withExifOrientation(Bytes jpeg, std::uint8_t orientation) {
    if (jpeg.size() < 2) return jpeg;
    const Bytes app1 = {0xFF, 0xE1, 0, 34, 'E', 'x',         'i', 'f', 0,    0,    'M', 'M',
                        0,    42,   0, 0,  0,   8,           0,   1,   0x01, 0x12, 0,   3,
                        0,    0,    0, 1,  0,   orientation, 0,   0,   0,    0,    0,   0};
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

// A 2x2 GIF89a with a four-colour table, written by hand.
Bytes tinyGif() {
    return {'G',  'I', 'F',  '8',  '9',  'a',  2, 0, 2,   0,   0xF1, 0,   0, // screen, 4-colour table
            255,  0,   0,    0,    255,  0,    0, 0, 255, 255, 255,  255,    // colours
            0x2C, 0,   0,    0,    0,    2,    0, 2, 0,   0,                 // image descriptor
            2,    4,   0x04, 0x43, 0x71, 0x05, 0,                            // LZW: clear before each code
            0x3B};
}

// Two small images in one HEIF file, the first with an XMP packet; empty
// when libheif has no encoder for the compression.
Bytes heifWithTwoImages(heif_compression_format compression) {
    const cantovela::testing::HeifImage images[] = {{24, 16, 240, 120, 90}, {16, 16, 20, 60, 200}};
    return cantovela::testing::heifFile(compression, images, cantovela::testing::desktopXmpPacket(), 50);
}

Seeds images() {
    Seeds seeds;
    const auto add = [&](std::string name, Bytes bytes) {
        if (!bytes.empty()) seeds.emplace_back(std::move(name), std::move(bytes));
    };
    if (auto png = plat::pngData(*picture(12, 8))) add("rgba.png", std::move(png).value());
    add("cover-art.png", sim::cover_art_png(24));
    if (vips_init("fuzz-seeds") != 0) return seeds;
    const Bytes jpeg =
        savedWithVips([](VipsImage* i, void** b,
                         std::size_t* n) { return vips_jpegsave_buffer(i, b, n, "Q", 80, nullptr); },
                      16, 12);
    add("plain.jpg", jpeg);
    add("orientation-6.jpg", withExifOrientation(jpeg, 6));
    add("progressive.jpg", savedWithVips(
                               [](VipsImage* i, void** b, std::size_t* n) {
                                   return vips_jpegsave_buffer(i, b, n, "Q", 60, "interlace", TRUE, nullptr);
                               },
                               16, 12));
    add("image.webp", savedWithVips([](VipsImage* i, void** b,
                                       std::size_t* n) { return vips_webpsave_buffer(i, b, n, nullptr); },
                                    16, 12));
    add("image.tif", savedWithVips([](VipsImage* i, void** b,
                                      std::size_t* n) { return vips_tiffsave_buffer(i, b, n, nullptr); },
                                   8, 6));
    add("image.gif", savedWithVips([](VipsImage* i, void** b,
                                      std::size_t* n) { return vips_gifsave_buffer(i, b, n, nullptr); },
                                   8, 6));
    add("tiny.gif", tinyGif());
    add("two-images-xmp.heic", heifWithTwoImages(heif_compression_HEVC));
    add("two-images-xmp.avif", heifWithTwoImages(heif_compression_AV1));
    // Formats libvips reads that the image source must refuse.
    add("refused.ppm", bytesOf(std::string_view("P6\n2 1\n255\n\xFF\x00\x00\x00\xFF\x00", 17)));
    add("refused.svg", bytesOf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"));
    return seeds;
}

Seeds xmpPackets() {
    return {
        {"desktop", bytesOf(cantovela::testing::desktopXmpPacket())},
        {"properties",
         bytesOf("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                 "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                 " <rdf:Description xmlns:a=\"urn:a\" a:one=\"1 &amp; 2\" a:link=\"urn:target\">\n"
                 "  <a:two>second</a:two><a:empty/><a:cdata><![CDATA[<raw>]]></a:cdata>\n"
                 "  <a:list><rdf:Seq><rdf:li>x</rdf:li></rdf:Seq></a:list>\n"
                 "  <a:struct rdf:parseType=\"Resource\"><a:inner>y</a:inner></a:struct>\n"
                 " </rdf:Description>\n"
                 " <rdf:Description xmlns:other=\"urn:a\"><other:three>3</other:three></rdf:Description>\n"
                 "</rdf:RDF></x:xmpmeta>\n")},
        {"unclosed", bytesOf("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed></x:xmpmeta>")},
    };
}

// ---- Property lists and keyed archives -------------------------------------

// Values whose exact form matters: integer and real extremes, dates, strings
// with astral characters (and NUL, which XML cannot hold), data, UIDs
// (which encodable trees cannot hold), nesting and key order.
pl::Value plistValues(bool nul, bool uid) {
    pl::Array integers = {pl::Value(0),
                          pl::Value(-1),
                          pl::Value(std::numeric_limits<std::int64_t>::min()),
                          pl::Value(std::numeric_limits<std::int64_t>::max()),
                          pl::Value(std::uint64_t{1} << 63),
                          pl::Value(std::numeric_limits<std::uint64_t>::max())};
    pl::Array reals = {pl::Value(0.1), pl::Value(-0.0), pl::Value(1e-300), pl::Value(9007199254740993.0)};
    pl::Array dates = {pl::Value(pl::Date{-0.5}), pl::Value(pl::Date{1e9 + 0.123456789}),
                       pl::Value(pl::Date{-63113904000.0}), pl::Value(pl::Date{63113904000.0})};
    pl::Array strings = {pl::Value(""), pl::Value("caf\xC3\xA9 \xF0\x9F\x8E\xB5"), pl::Value("<&>")};
    if (nul) strings.emplace_back(std::string("nul\0inside", 10));
    pl::Dictionary nested = {{"z last", pl::Value(true)}, {"a first", pl::Value(false)}};
    if (uid) nested.insert("uid", pl::Value(pl::Uid{7}));
    return pl::Dictionary{
        {"integers", integers},
        {"reals", reals},
        {"dates", dates},
        {"strings", strings},
        {"data", pl::Array{pl::Value(Bytes{}), pl::Value(Bytes{0, 1, 2, 0xFF})}},
        {"nested", pl::Array{pl::Value(nested), pl::Value(pl::Array{pl::Value(pl::Array{})})}}};
}

// A desktop-settings store in the shape the wallpaper store has.
pl::Value storeLike() {
    pl::Dictionary display = {
        {"Desktop", pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{}}}},
                                   {"LastSet", pl::Value(pl::Date{7.5e8})},
                                   {"LastUse", pl::Value(pl::Date{7.5e8 + 0.25})}}}};
    return pl::Dictionary{{"AllSpacesAndDisplays", display}, {"Displays", pl::Dictionary{{"1", display}}}};
}

Seeds plists() {
    Seeds seeds;
    const std::pair<const char*, pl::Value> values[] = {{"values", plistValues(true, true)},
                                                        {"values-for-xml", plistValues(false, true)},
                                                        {"store", storeLike()},
                                                        {"string", pl::Value("top-level")}};
    for (const auto& [name, value] : values) {
        if (auto binary = pl::write(value, pl::Format::binary))
            seeds.emplace_back(std::string(name) + ".bplist", *binary);
        if (auto xml = pl::write(value, pl::Format::xml))
            seeds.emplace_back(std::string(name) + ".xml", *xml);
    }
    return seeds;
}

pl::ObjectPtr archivedGraph() {
    auto text = std::make_shared<pl::StringObject>("shared text");
    auto base = std::make_shared<pl::UrlObject>("file:///Users/me/Pictures/");
    auto url = std::make_shared<pl::UrlObject>("Harbour.heic", base);
    plat::Error error("NSCocoaErrorDomain", 4864, "The data couldn't be read.",
                      std::make_shared<const plat::Error>("NSPOSIXErrorDomain", 2, "No such file"));
    std::vector<pl::ObjectPtr> elements = {text,
                                           text,
                                           pl::NumberObject::make(pl::Value(42)),
                                           pl::NumberObject::make(pl::Value(2.5)),
                                           pl::NumberObject::make(pl::Value(true)),
                                           std::make_shared<pl::DataObject>(Bytes{1, 2, 3}),
                                           std::make_shared<pl::DateObject>(pl::Date{7.5e8}),
                                           std::make_shared<pl::NullObject>(),
                                           url,
                                           std::make_shared<pl::ErrorObject>(error)};
    auto array = std::make_shared<pl::ArrayObject>(elements);
    return std::make_shared<pl::DictionaryObject>(
        std::vector<pl::DictionaryObject::Entry>{{"items", array}, {"title", text}, {"$dollar", text}});
}

Seeds keyedArchives() {
    Seeds seeds;
    if (auto data = pl::KeyedArchiver::archivedData(archivedGraph(), true))
        seeds.emplace_back("graph", *data);
    if (auto plist = pl::KeyedArchiver::archivedPlist(archivedGraph(), true))
        if (auto xml = pl::write(*plist, pl::Format::xml)) seeds.emplace_back("graph.xml", *xml);
    if (auto data = pl::KeyedArchiver::archivedData(std::make_shared<pl::StringObject>("root"), true))
        seeds.emplace_back("string", *data);
    pl::KeyedArchiver archiver(true);
    const pl::Value tree =
        pl::Dictionary{{"url", pl::Dictionary{{"relative", pl::Value("file:///tmp/a.png")}}},
                       {"values", plistValues(false, false)}};
    if (archiver.encodeEncodable(tree, pl::kRootObjectKey).ok()) {
        archiver.encodeBool(true, "flag");
        archiver.encodeInt64(-3, "count");
        archiver.encodeDouble(0.5, "ratio");
        archiver.encodeBytes(Bytes{9, 8, 7}, "bytes");
        if (auto data = archiver.encodedData()) seeds.emplace_back("encodable-and-scalars", *data);
    }
    return seeds;
}

// ---- Effect packages --------------------------------------------------------

constexpr const char* kEffectPackages[] = {"LightTrace", "ClassicSpectrum", "FloatingNotes", "SilkRibbons",
                                           "GlassWave"};

// A file of the source or build tree; an empty seed list fails the run, so a
// missing file shows.
std::optional<Bytes> fileBytes(const fs::path& path) {
    auto bytes = plat::readFileBytes(path, std::size_t{64} << 20);
    if (!bytes) {
        std::fprintf(stderr, "fuzz-seeds: cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    return *bytes;
}

Seeds effectManifests() {
    Seeds seeds;
    for (const char* package : kEffectPackages) {
        auto text = fileBytes(fs::path(CANTOVELA_EFFECTS_SOURCE_DIR) / package / "effect.json");
        if (!text) return {};
        seeds.emplace_back(std::string("package-") + package, *text);
    }
    // Both shapes of fragments and parameters, a repeated key, extra keys.
    seeds.emplace_back("arrays",
                       bytesOf(R"({"format":1,"frame_abi":2,"id":"classic-spectrum","name":"C",)"
                               R"("library":"C.metallib","vertex":"v",)"
                               R"("fragments":["a","b","c","d",null],)"
                               R"("parameters":[["colors",0,1,[0.025,0.98,0.74,0.22,1,0.06,1,0.94,)"
                               R"(0.055,1,0.48,0.035,1,0.105,0.045]],["width",0.3,0.9,[0.66]]],"x":{}})"));
    seeds.emplace_back("repeated-keys",
                       bytesOf(R"({"id":"floating-notes","id":"light-trace","format":1,)"
                               R"("frame_abi":2,"name":"\u00a0","library":"a.b.metallib",)"
                               R"("vertex":"v","fragments":{"preview":"p","edge":"e",)"
                               R"("wallpaper_preview":"w","wallpaper":"x","wallpaper_fast":null},)"
                               R"("parameters":[]})"));
    seeds.emplace_back("numbers", bytesOf("[1.0000000596046447753906251, 3.4028235e38, 1e39, -1e-50, "
                                          "4294967296, -0, 0.30000000000000001, 1E+2]"));
    seeds.emplace_back("number-text", bytesOf("0.66"));
    seeds.emplace_back("deepest", bytesOf(std::string(127, '[') + std::string(127, ']')));
    seeds.emplace_back("too-deep", bytesOf(std::string(128, '[') + std::string(128, ']')));
    seeds.emplace_back("broken", bytesOf("{\n  \"id\": \"light-trace\",\n  \"format\": 1,,\n}"));
    return seeds;
}

Seeds libraryContainers() {
    Seeds seeds;
    auto base = fileBytes(fs::path(CANTOVELA_RESOURCES_DIR) / "default.metallib");
    if (!base) return {};
    seeds.emplace_back("default", *base);
    for (const char* package : kEffectPackages) {
        const fs::path library = fs::path(CANTOVELA_RESOURCES_DIR) / "Effects" / package /
                                 (std::string(package) + ".metallib");
        auto bytes = fileBytes(library);
        if (!bytes) return {};
        seeds.emplace_back(std::string("package-") + package, *bytes);
    }
    // Small containers the fuzzer can change quickly.
    const Bytes spirv = {0x03, 0x02, 0x23, 0x07, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    using Entry = plat::gpu::LibraryEntry;
    const std::vector<Entry> entries = {{Entry::Stage::vertex, "v", spirv},
                                        {Entry::Stage::fragment, "f", spirv}};
    if (auto small = plat::gpu::encodeLibraryContainer(entries)) {
        seeds.emplace_back("two-entries", *small);
        Bytes truncated = *small;
        truncated.resize(truncated.size() - 5);
        seeds.emplace_back("truncated", truncated);
        Bytes trailing = *small;
        trailing.push_back(0);
        seeds.emplace_back("trailing-byte", trailing);
    }
    return seeds;
}

// Bitmaps of every header kind and pixel layout the reader takes, and a
// few it refuses.
Seeds bitmaps() {
    using namespace cantovela::testing;
    const auto gradient = [](int x, int y) {
        return BmpColor{static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 50),
                        static_cast<std::uint8_t>(x * y * 7), static_cast<std::uint8_t>(255 - x * 20)};
    };
    Seeds seeds;
    seeds.emplace_back("info-24.bmp", bmpOf(5, 3, gradient));
    seeds.emplace_back("info-24-top-down.bmp", bmpOf(3, 4, gradient, {.topDown = true}));
    seeds.emplace_back("info-32.bmp", bmpOf(4, 4, gradient, {.bitsPerPixel = 32}));
    seeds.emplace_back("info-bit-fields.bmp",
                       bmpOf(3, 3, gradient,
                             {.bitsPerPixel = 32, .bitFields = true, .redMask = 0x3FF00000,
                              .greenMask = 0x000FFC00, .blueMask = 0x000003FF}));
    seeds.emplace_back("v4-alpha.bmp", bmpOf(4, 2, gradient,
                                             {.header = BmpHeader::v4, .bitsPerPixel = 32, .bitFields = true,
                                              .alphaMask = 0xFF000000}));
    seeds.emplace_back("v5-rgba-top-down.bmp",
                       bmpOf(2, 5, gradient,
                             {.header = BmpHeader::v5, .bitsPerPixel = 32, .bitFields = true,
                              .redMask = 0x000000FF, .greenMask = 0x0000FF00, .blueMask = 0x00FF0000,
                              .alphaMask = 0xFF000000, .topDown = true}));
    seeds.emplace_back("large-thumbnail.bmp", solidBmp(300, 40));
    seeds.emplace_back("header-only.bmp", bmpHeaders(60000, 60000, {.bitsPerPixel = 32}));
    seeds.emplace_back("rle8.bmp", palettedBmp(4, 4, 1));
    seeds.emplace_back("palette.bmp", palettedBmp(3, 2));
    return seeds;
}

// Wallpaper store snapshots for the store walk, binary and XML: per-display
// entries (one lower-case key), a linked all-Spaces choice, a shuffling
// folder, option values, dates, and a malformed "Displays".
Seeds storeSnapshots() {
    namespace sb = cantovela::testing::store;
    namespace pl = plat::plist;
    const std::string display = "0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44";
    cantovela::testing::WallpaperStore full;
    full.display(display,
                 sb::entry(sb::imageSlot("/Users/user/Pictures/Sea.png", sb::optionValues("centre"))))
        .display(sb::lowerCaseKey("37D8832A-2D66-02CA-B9F7-8F30A301B230"),
                 sb::entry(sb::imageFolderSlot("/Users/user/Pictures")))
        .allSpacesAndDisplays(sb::entry(std::nullopt, sb::slot("com.apple.wallpaper.choice.aerials"),
                                        sb::slot("default", {}, sb::optionValues("fit", pl::Format::xml))))
        .systemDefault(sb::entry(sb::slot("com.apple.NeptuneOneExtension")));
    cantovela::testing::WallpaperStore odd;
    sb::SlotOptions shuffling;
    shuffling.shuffle = pl::Value("hourly");
    shuffling.lastUse = std::nullopt;
    odd.set("Displays", pl::Value(pl::Dictionary{{display, pl::Value("not an entry")}}))
        .allSpacesAndDisplays(sb::entry(sb::slotOf(
            {sb::choice("com.apple.wallpaper.choice.image", sb::imageFileConfiguration("/a.png")),
             sb::choice("com.apple.wallpaper.choice.dynamic", {'{', '"', 'u', '"', ':', '1', '}'})},
            shuffling)))
        .set("Count", pl::Value(std::numeric_limits<std::uint64_t>::max()));
    Seeds seeds;
    for (const auto& [name, store] : {std::pair{"full", &full}, std::pair{"odd", &odd}}) {
        if (auto binary = store->binary()) seeds.emplace_back(std::string(name) + ".bplist", *binary);
        if (auto xml = store->xml()) seeds.emplace_back(std::string(name) + ".xml", *xml);
    }
    return seeds;
}

// Stores as the host tool's selection reads them: the extension in force in
// per-Space, per-display, linked and fallback places, with a managed Spaces
// list ("ManagedSpaces") beside them, and a bare managed Spaces list.
Seeds storeSelectionSeeds() {
    namespace sb = cantovela::testing::store;
    const std::string extension = "com.orelin.Cantovela.LiveWallpaper.Extension";
    const std::string image = "com.apple.wallpaper.choice.image";
    const std::string display = "0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44";
    const std::string space = "5F0E7A11-0000-4000-8000-AAAAAAAAAAAA";
    const auto current = [](const std::string& id, const std::string& uuid, std::uint64_t n) {
        return pl::Value(pl::Dictionary{
            {"Display Identifier", pl::Value(id)},
            {"Current Space",
             pl::Value(pl::Dictionary{{"ManagedSpaceID", pl::Value(n)}, {"uuid", pl::Value(uuid)}})}});
    };
    const pl::Array managed{current(display, space, 4),
                            current("37D8832A-2D66-02CA-B9F7-8F30A301B230", space, 5)};

    cantovela::testing::WallpaperStore spaces;
    spaces.spaceDisplay(space, sb::lowerCaseKey(display), sb::entryWith("Desktop", extension))
        .spaceDefault("5F0E7A11-0000-4000-8000-BBBBBBBBBBBB",
                      sb::entryWith({{"Desktop", image}, {"Idle", extension}}))
        .display(display, sb::entryWith("Linked", extension))
        .allSpacesAndDisplays(sb::entryWith({{"Desktop", extension}, {"Idle", extension}}))
        .systemDefault(sb::entryWith("Desktop", image))
        .set("ManagedSpaces", pl::Value(managed));
    cantovela::testing::WallpaperStore deep;
    sb::SlotOptions shuffling;
    shuffling.shuffle = pl::Value("hourly");
    deep.set("Elsewhere",
             pl::Value(pl::Dictionary{{"Nested", pl::Value(sb::entryWith("Desktop", extension))}}))
        .allSpacesAndDisplays(sb::entry(sb::slotOf({sb::choice(image)}, shuffling)))
        .set(
            "SystemDefault",
            pl::Value(pl::Dictionary{
                {"Spaces", pl::Value(pl::Dictionary{{"X", pl::Value(sb::entryWith("Linked", extension))}})}}))
        .set("ManagedSpaces", pl::Value(pl::Array{current("Main", space, 1)}));

    Seeds seeds;
    for (const auto& [name, store] : {std::pair{"spaces", &spaces}, std::pair{"deep", &deep}}) {
        if (auto binary = store->binary()) seeds.emplace_back(std::string(name) + ".bplist", *binary);
        if (auto xml = store->xml()) seeds.emplace_back(std::string(name) + ".xml", *xml);
    }
    if (auto list = pl::write(pl::Value(managed), pl::Format::binary))
        seeds.emplace_back("managed.bplist", *list);
    return seeds;
}

// Folder-access bookmarks from their encoder, and a few near misses.
Seeds folderBookmarks() {
    namespace staging = cantovela::staging;
    Seeds seeds;
    const std::pair<const char*, staging::FolderBookmark> bookmarks[] = {
        {"videos.bookmark",
         {"/Users/user/Library/Containers/com.apple.NeptuneOneExtension/Data/Library/Application Support/Videos",
          2049, 1234567, true, true}},
        {"cache.bookmark",
         {"/Users/user/Library/Containers/com.apple.wallpaper.agent/Data/Library/Caches/com.apple.wallpaper.caches",
          std::numeric_limits<std::uint64_t>::max(), 0, true, true}},
        {"no-scope.bookmark", {"/", 1, 2, false, false}},
    };
    for (const auto& [name, bookmark] : bookmarks)
        if (auto bytes = staging::encodeFolderBookmark(bookmark)) seeds.emplace_back(name, *bytes);
    pl::Dictionary other;
    other.set("Format", pl::Value(staging::kFolderBookmarkFormat));
    other.set("Version", pl::Value(std::int64_t{2}));
    other.set("Path", pl::Value("/Users/user"));
    if (auto bytes = pl::write(pl::Value(other), pl::Format::binary)) seeds.emplace_back("version-2.bookmark", *bytes);
    return seeds;
}

// Aerial catalogues from the aerial fixture, and small changes to them.
Seeds aerialCatalogues() {
    namespace ae = cantovela::testing::aerial;
    Seeds seeds;
    const auto add = [&](const char* name, const std::string& text) { seeds.emplace_back(name, bytesOf(text)); };
    ae::Catalogue c = ae::standardCatalogue();
    add("standard.json", c.text());
    c.categories[0].subcategories[1].combineVariants = json::Value(1);
    c.assetIDs.push_back("5f0c2a91-7b3e-4d6a-9c21-8e4b7a10d3f2");
    c.assetIDs.push_back("coast-4k");
    add("mixed.json", c.text());
    json::Value v = ae::standardCatalogue().json();
    v["categories"] = json::Value::object();
    add("categories-object.json", json::write(v));
    add("assets-with-number.json", R"({"assets":[{"id":"5F0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F2"},5]})");
    return seeds;
}

// Option values of Tahoe choices: each appearance word in both formats,
// values without an appearance, an id outside the list, and no "values".
Seeds tahoeOptionValues() {
    const auto options = [](pl::Value values) { return pl::Value(pl::Dictionary{{"values", std::move(values)}}); };
    const auto picked = [&](const char* id) {
        pl::Value first(pl::Dictionary{{"id", pl::Value(id)}});
        pl::Value picker(pl::Dictionary{{"_0", std::move(first)}});
        pl::Value appearance(pl::Dictionary{{"picker", std::move(picker)}});
        return options(pl::Value(pl::Dictionary{{"appearance", std::move(appearance)}}));
    };
    const std::pair<std::string, pl::Value> values[] = {
        {"dark", picked("dark")},
        {"light", picked("light")},
        {"automatic", picked("automatic")},
        {"sepia", picked("sepia")},
        {"no-appearance", options(pl::Value(pl::Dictionary{{"placement", pl::Value("fill")}}))},
        {"no-values", pl::Value(pl::Dictionary{{"other", pl::Value(true)}})},
    };
    Seeds seeds;
    for (const auto& [name, value] : values) {
        if (auto binary = pl::write(value, pl::Format::binary)) seeds.emplace_back(name + ".bplist", *binary);
        if (auto xml = pl::write(value, pl::Format::xml)) seeds.emplace_back(name + ".xml", *xml);
    }
    return seeds;
}

// Dynamic desktops: descriptors (mode bytes 0 and 3 name them "Sonoma" and
// ".."), configurations (mode 1) and style options (mode 2), made by the
// test fixture.
Seeds madesktopSeeds() {
    namespace dd = cantovela::testing::dynamic;
    const auto with = [](std::uint8_t mode, const Bytes& bytes) { return joined({Bytes{mode}, bytes}); };
    Seeds seeds;
    seeds.emplace_back("descriptor.xml", with(0, dd::descriptor("Sonoma")));
    seeds.emplace_back("descriptor.bplist", with(0, dd::descriptor("Sonoma", {}, pl::Format::binary)));
    dd::DescriptorFields solar;
    solar.isSolar = pl::Value(true);
    seeds.emplace_back("solar.xml", with(0, dd::descriptor("Sonoma", solar)));
    seeds.emplace_back("dot-dot.xml", with(3, dd::descriptor("..")));
    seeds.emplace_back("configuration.bplist", with(1, dd::configuration(dd::descriptorURLText("Sonoma"))));
    seeds.emplace_back("configuration.xml",
                       with(1, dd::configuration(dd::descriptorURLText("Sonoma"), pl::Format::xml)));
    seeds.emplace_back("style-dark.bplist", with(2, dd::styleOptions("dark")));
    seeds.emplace_back("style-light.xml", with(2, dd::styleOptions("light", pl::Format::xml)));
    return seeds;
}

// The dynamic HEIC's XMP packets (count 2) and two small HEICs (top bit).
Seeds dynamicHeicXmpSeeds() {
    namespace dd = cantovela::testing::dynamic;
    Seeds seeds;
    dd::PictureTags solar, h24, same;
    solar.solar = "c29sYXI=";
    h24.h24 = "aDI0";
    same.apr = dd::appearanceBase64(0, 0);
    for (const auto& [name, tags] : {std::pair{"apr.xmp", dd::PictureTags{}}, std::pair{"solar.xmp", solar},
                                     std::pair{"h24.xmp", h24}, std::pair{"same.xmp", same}})
        seeds.emplace_back(name, joined({Bytes{2}, bytesOf(dd::xmpPacket(tags))}));
    for (const auto& [name, kind] : {std::pair{"light-dark.heic", dd::Picture::lightDark},
                                     std::pair{"three.heic", dd::Picture::threeImages}}) {
        const Bytes heic = dd::picture(kind, 16, 16, 30);
        if (!heic.empty()) seeds.emplace_back(name, joined({Bytes{0x80}, heic}));
    }
    return seeds;
}

// Registry listings as pluginkit prints them for the extension's identifier:
// nothing, one copy, a stale copy beside the host's, a repeated line, and
// lines the host tool refuses.
Seeds registrationListings() {
    const std::string id = "com.orelin.Cantovela.LiveWallpaper.Extension";
    const auto block = [&](const std::string& path) {
        return "     " + id + "(1.0)\n\t    Path = " + path +
               "\n\t    UUID = 7D1A0C55-0000-4000-8000-000000000001\n"
               "\tTimestamp = 2026-01-01 00:00:00 +0000\n\t     SDK = com.apple.wallpaper\n";
    };
    const std::string host =
        "/Applications/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    const std::string stale =
        "/Volumes/Old/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    std::string many;
    for (int n = 0; n < 65; ++n)
        many += block("/Volumes/Copy " + std::to_string(n) + "/CantovelaWallpaperExtension.appex");
    return {{"empty.txt", {}},
            {"host.txt", bytesOf(block(host))},
            {"stale-and-host.txt", bytesOf(block(stale) + block(host))},
            {"twice.txt", bytesOf(block(stale) + block(stale))},
            {"sixty-five.txt", bytesOf(many)},
            {"no-path.txt", bytesOf("     " + id + "(1.0)\n")},
            {"relative.txt", bytesOf("\t    Path = Applications/x.appex\n")},
            {"other-extension.txt", bytesOf("Path = /Applications/x.app\r\n")}};
}

// Readiness replies: from main-app-sim's encoder, and the malformed shapes
// the probe refuses.
Seeds readinessReplies() {
    std::vector<cantovela::main_app_sim::Token> tokens(16);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        tokens[i].fill(static_cast<std::uint8_t>(i + 1));
    const auto reply = [&](bool ready, std::size_t count) {
        return cantovela::main_app_sim::encode_readiness_reply(
            ready, std::span<const cantovela::main_app_sim::Token>(tokens.data(), count));
    };
    Bytes lengthOneOver = reply(true, 1);
    lengthOneOver.push_back(0);
    Bytes seventeen = {1, 17, 0};
    seventeen.resize(3 + 17 * 32, 7);
    return {{"pending.bin", reply(false, 0)},   {"ready-empty.bin", reply(true, 0)},
            {"ready-two.bin", reply(true, 2)},  {"ready-sixteen.bin", reply(true, 16)},
            {"ready-byte-two.bin", Bytes{2, 0, 0}}, {"seventeen.bin", seventeen},
            {"length-one-over.bin", lengthOneOver}, {"short.bin", Bytes{1, 0}}};
}

const std::map<std::string, std::function<Seeds()>>& generators() {
    static const std::map<std::string, std::function<Seeds()>> table = {
        {"spectrum_frame", spectrumFrames},
        {"feed_messages", feedMessages},
        {"control_frame", controlFrames},
        {"routing_payload", routingPayloads},
        {"json", jsonTexts},
        {"now_playing", nowPlaying},
        {"signature_block", signatures},
        {"image_source", images},
        {"xmp", xmpPackets},
        {"plist", plists},
        {"keyed_archive", keyedArchives},
        {"effect_manifest", effectManifests},
        {"library_container", libraryContainers},
        {"xpc_message", cantovela::fuzz_seeds::xpcMessages},
        {"remote_context_header", cantovela::fuzz_seeds::remoteContextHeaders},
        {"pluginkit_output", cantovela::fuzz_seeds::pluginkitOutputs},
        {"deskward_blobs", cantovela::fuzz_seeds::deskwardBlobs},
        {"deskward_spaces", cantovela::fuzz_seeds::deskwardSpaces},
        {"deskward_readers", cantovela::fuzz_seeds::deskwardReaders},
        {"video_container", cantovela::fuzz_seeds::videoContainers},
        {"background_manifest", cantovela::fuzz_seeds::backgroundManifests},
        {"background_appearance_index", cantovela::fuzz_seeds::backgroundAppearanceIndexes},
        {"store_walk", storeSnapshots},
        {"folder_bookmark", folderBookmarks},
        {"aerial_entries", aerialCatalogues},
        {"madesktop", madesktopSeeds},
        {"dynamic_heic_xmp", dynamicHeicXmpSeeds},
        {"tahoe_configuration", tahoeOptionValues},
        {"bmp", bitmaps},
        {"registration_listing", registrationListings},
        {"store_selection", storeSelectionSeeds},
        {"readiness_reply", readinessReplies},
    };
    return table;
}

bool writeSeeds(const fs::path& folder, const Seeds& seeds) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "fuzz-seeds: cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
        return false;
    }
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", (folder / name).c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz-seeds OUTPUT_DIR TARGET...\n");
        return 2;
    }
    const fs::path output = argv[1];
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string target = argv[i];
        const auto found = generators().find(target);
        if (found == generators().end()) {
            std::fprintf(stderr, "fuzz-seeds: no seeds for target %s\n", target.c_str());
            status = 1;
            continue;
        }
        const Seeds seeds = found->second();
        if (seeds.empty()) {
            std::fprintf(stderr, "fuzz-seeds: target %s got no seeds\n", target.c_str());
            status = 1;
            continue;
        }
        if (!writeSeeds(output / target, seeds)) status = 1;
    }
    return status;
}
