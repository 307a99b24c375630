// effect.json: the JSON reader, the Manifest read from it, validation and
// the parameter comparison.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_tree.hpp"
#include "native-runtime/metal/effect.hpp"

namespace cantovela::metal {
namespace {

using testing::Json;
using testing::valid_manifest;

// A parse error is returned unchanged, so its line and column text reaches the caller; only a
// well-formed tree is handed to read_manifest.
plat::Result<Manifest> read_text(std::string_view text) {
    auto tree = parse_json(text);
    if (!tree) return tree.error();
    return read_manifest(*tree);
}

Manifest manifest_of(const Json& json) {
    auto manifest = read_text(json.dump());
    // The failure is recorded without stopping the test, and a default Manifest is returned so the
    // caller's later checks can still run.
    EXPECT_TRUE(manifest.ok()) << (manifest ? "" : manifest.error().description);
    return manifest ? *manifest : Manifest{};
}

TEST(EffectSlotsTest, TableMatchesTheStylesAndSchemas) {
    // Rows follow the EffectSlot enum order, because index i is cast straight to EffectSlot below.
    const std::pair<std::string_view, std::string_view> rows[] = {{"light-trace", "LightTrace"},
                                                                  {"classic-spectrum", "ClassicSpectrum"},
                                                                  {"floating-notes", "FloatingNotes"},
                                                                  {"silk-ribbons", "SilkRibbons"},
                                                                  {"glass-wave", "GlassWave"}};
    const std::size_t styles[] = {4, 2, 3, 1, 0};
    for (std::size_t i = 0; i < EFFECT_SLOT_COUNT; ++i) {
        EXPECT_EQ(EFFECT_SLOTS[i].effect_id, rows[i].first);
        EXPECT_EQ(EFFECT_SLOTS[i].directory_name, rows[i].second);
        EXPECT_EQ(EFFECT_SLOTS[i].material_style, styles[i]);
        // The schema is compared by address, so each slot must share the material module's own
        // schema object rather than hold a copy.
        EXPECT_EQ(&EFFECT_SLOTS[i].schema(), visualization::material::schema_for(styles[i]));
        EXPECT_EQ(slot_for_style(styles[i]), static_cast<EffectSlot>(i));
    }
    // A style with no row maps to no slot rather than to a default one.
    EXPECT_EQ(slot_for_style(5), std::nullopt);
}

// ---- JSON reader ---------------------------------------------------------------

TEST(EffectJsonTest, OneValueFollowedByWhitespaceOnly) {
    EXPECT_TRUE(parse_json(" {\"a\": 1} \t\r\n").ok());
    EXPECT_TRUE(parse_json("[]").ok());
    // Refused in turn: empty text, whitespace only, two values, trailing text, a comment, a
    // trailing comma, a missing comma and single-quoted keys.
    for (std::string_view bad : {"", " ", "{} {}", "{}x", "{} // c", "{\"a\": 1,}", "[1 2]", "{'a': 1}"}) {
        auto tree = parse_json(bad);
        EXPECT_FALSE(tree.ok()) << bad;
    }
    // A NUL byte is not the end of the text.
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL in the view's length, so the parser has to report it
    // as a character instead of stopping there.
    for (std::string_view bad : {"16\0 x"sv, "{}\0"sv, "{\"a\": \"b\0\"}"sv}) {
        auto tree = parse_json(bad);
        ASSERT_FALSE(tree.ok());
        EXPECT_TRUE(tree.error().description.starts_with("invalid character NUL at line 1 column "))
            << tree.error().description;
    }
}

TEST(EffectJsonTest, ParseErrorsCarryLineAndColumn) {
    auto tree = parse_json("{\n  \"format\": 1,\n  \"id\": tru\n}");
    ASSERT_FALSE(tree.ok());
    const std::string& text = tree.error().description;
    EXPECT_NE(text.find("invalid literal"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" at line 3 column 12")) << text;

    // The text is 11 characters long, so running out of input is reported one past the end, at
    // column 12.
    auto truncated = parse_json("{\"a\": [1, 2");
    ASSERT_FALSE(truncated.ok());
    EXPECT_TRUE(truncated.error().description.ends_with(" at line 1 column 12"))
        << truncated.error().description;

    auto trailing = parse_json("{}\n\n  x");
    ASSERT_FALSE(trailing.ok());
    EXPECT_TRUE(trailing.error().description.ends_with(" at line 3 column 3"))
        << trailing.error().description;
}

TEST(EffectJsonTest, NestingStopsAt127Levels) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(127)).ok());
    // The 128th '[' is the one that opens a level past the limit, so the error points at its
    // column, 128.
    auto too_deep = parse_json(nested(128));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().description, "recursion limit exceeded at line 1 column 128");
    // Objects count as levels too, and brackets inside strings do not.
    std::string mixed = "{\"[[[\": ";
    // The outer object is level 1, and the 126 alternating arrays and objects bring the depth to
    // exactly 127; the "[[[" key sits inside a string and adds nothing.
    for (int i = 0; i < 126; ++i)
        mixed += i % 2 ? "{\"k\": " : "[";
    mixed += "0";
    // Closers run in reverse, so i = 125 (odd, an object) is closed first, matching the last
    // opener.
    for (int i = 125; i >= 0; --i)
        mixed += i % 2 ? "}" : "]";
    mixed += "}";
    EXPECT_TRUE(parse_json(mixed).ok());
    // Hundreds of thousands of levels fail the same way, without recursion.
    EXPECT_FALSE(parse_json(std::string(500'000, '[')).ok());
}

TEST(EffectJsonTest, RepeatedKeysKeepTheLastValueInPlace) {
    // "a" keeps its first position but takes the later object value, and "b" ends up as the string
    // "x", so two members remain.
    auto tree = parse_json(R"({"a": 1, "b": [true], "a": {"c": null}, "b": "x"})");
    ASSERT_TRUE(tree.ok());
    ASSERT_EQ(tree->members.size(), 2u);
    EXPECT_EQ(tree->members[0].key, "a");
    EXPECT_EQ(tree->members[0].value.kind, JsonValue::Kind::object);
    ASSERT_NE(tree->member("a")->member("c"), nullptr);
    EXPECT_EQ(tree->member("b")->kind, JsonValue::Kind::string);
    EXPECT_EQ(tree->member("b")->text, "x");
}

TEST(EffectJsonTest, NumbersKeepTheirText) {
    // The text is kept exactly, including a trailing zero, negative zero, an exponent and integers
    // beyond both the uint64 and int64 ranges.
    auto tree = parse_json("[1.50, -0.0, 1e3, 12, 18446744073709551616, -9223372036854775809]");
    ASSERT_TRUE(tree.ok());
    std::vector<std::string> texts;
    for (const auto& item : tree->items)
        texts.push_back(item.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"1.50", "-0.0", "1e3", "12", "18446744073709551616",
                                               "-9223372036854775809"}));
}

TEST(EffectJsonTest, InvalidUtf8IsRefusedAndNeverQuotedRaw) {
    auto tree = parse_json("{\"name\": \"\xFF\"}");
    ASSERT_FALSE(tree.ok());
    std::string_view text = tree.error().description;
    // The error must not echo the raw 0xFF byte, so the description stays valid UTF-8.
    EXPECT_EQ(text.find('\xFF'), std::string_view::npos);
}

// ---- Numbers -------------------------------------------------------------------

TEST(EffectNumbersTest, F32IsTheNearestToTheText) {
    EXPECT_EQ(f32_from_text("0.1"), 0.1f);
    EXPECT_EQ(f32_from_text("0.66"), 0.66f);
    EXPECT_EQ(f32_from_text("1"), 1.0f);
    EXPECT_EQ(f32_from_text("-2.5e-1"), -0.25f);
    // Just above the midpoint of 1 and the next f32: through a double it
    // would land on the midpoint and round to even (1.0).
    EXPECT_EQ(f32_from_text("1.0000000596046447753906251"), std::nextafter(1.0f, 2.0f));
    // The exact midpoint ties to even, which here is 1.0.
    EXPECT_EQ(f32_from_text("1.000000059604644775390625"), 1.0f);
    EXPECT_EQ(f32_from_text("3.4028235e38"), std::numeric_limits<float>::max());
    // Overflow gives infinity rather than failure, whether written with an exponent or as a
    // 42-digit integer.
    EXPECT_EQ(f32_from_text("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f32_from_text("123456789012345678901234567890123456789012"),
              std::numeric_limits<float>::infinity());
    // Underflow gives zero with the sign kept, so a negative input yields -0.0.
    EXPECT_EQ(f32_from_text("1e-50"), 0.0f);
    EXPECT_TRUE(std::signbit(*f32_from_text("-1e-50")));
    // This value rounds to the smallest denormal instead of flushing to zero.
    EXPECT_EQ(f32_from_text("0.000000000000000000000000000000000000000000001"),
              std::numeric_limits<float>::denorm_min());
    // Each of these breaks the JSON number grammar: empty, a lone sign, a leading zero, a missing
    // fraction or exponent digit, hex, words, trailing space and a plus sign.
    for (std::string_view bad : {"", "-", "01", "1.", ".5", "1e", "0x10", "nan", "inf", "1 ", "+1"})
        EXPECT_EQ(f32_from_text(bad), std::nullopt) << bad;
}

TEST(EffectNumbersTest, F32FieldsThroughTheReader) {
    struct Case {
        std::string text;
        float value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{"0.25", 0.25f}, {"1e39", inf},   {"-1e39", -inf},
                          {"1e308", inf},  {"1e-50", 0.0f}, {"-1e-400", -0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the first "min":0.25 in the dumped text is replaced, which is parameters[1] of the
        // silk-ribbons schema.
        std::string text = valid_manifest(EffectSlot::SilkRibbons).dump();
        const std::string min = "\"min\":0.25";
        text.replace(text.find(min), min.size(), "\"min\":" + c.text);
        auto manifest = read_text(text);
        ASSERT_TRUE(manifest.ok()) << manifest.error().description;
        EXPECT_EQ(manifest->parameters[1].min, c.value);
        // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(manifest->parameters[1].min), std::signbit(c.value));
    }
    // Beyond the double range the reader refuses the text, pointing at the number.
    for (std::string_view number : {"1e400", "-1e400", "1.8e308", "123456789e301"}) {
        SCOPED_TRACE(number);
        auto tree = parse_json("{\"min\": 0.5,\n \"max\": " + std::string(number) + "}");
        ASSERT_FALSE(tree.ok());
        EXPECT_EQ(tree.error().description, "number out of range at line 2 column 9");
    }
}

TEST(EffectNumbersTest, U32FieldsTakeIntegersInRange) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
        std::string error;
    };
    const Case cases[] = {
        {"1", 1, ""},
        {"0", 0, ""},
        {"4294967295", 4294967295u, ""},
        {"4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32 in `format`"},
        {"-1", std::nullopt, "invalid value: integer `-1`, expected u32 in `format`"},
        {"99999999999999999999999", std::nullopt,
         "invalid value: integer `99999999999999999999999`, expected u32"},
        {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected u32 in `format`"},
        {"1e0", std::nullopt, "invalid type: floating point `1e0`, expected u32"},
        {"\"1\"", std::nullopt, "invalid type: string \"1\", expected u32"},
        {"null", std::nullopt, "invalid type: null, expected u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = valid_manifest(EffectSlot::GlassWave).dump();
        // The 10 characters replaced are "\"format\":1", the key in quotes, the colon and the
        // digit, as nlohmann's compact dump writes them.
        text.replace(text.find("\"format\":1"), 10, "\"format\":" + c.text);
        auto manifest = read_text(text);
        // Cases with a value must read; the others must fail with an error holding the given text,
        // which sometimes leaves out the field path and is matched as a substring.
        if (c.value) {
            ASSERT_TRUE(manifest.ok()) << manifest.error().description;
            EXPECT_EQ(manifest->format, *c.value);
        } else {
            ASSERT_FALSE(manifest.ok());
            EXPECT_NE(manifest.error().description.find(c.error), std::string::npos)
                << manifest.error().description;
        }
    }
}

// ---- Reading a Manifest ------------------------------------------------------------

TEST(ManifestTest, ReadsEveryFieldInBothShapes) {
    Json json = valid_manifest(EffectSlot::SilkRibbons);
    // Unknown keys, at the top level or inside a parameter, are ignored rather than refused.
    json["extra"] = {1, 2, 3};
    json["parameters"][0]["note"] = "ignored";
    const Manifest manifest = manifest_of(json);
    EXPECT_EQ(manifest.format, 1u);
    EXPECT_EQ(manifest.frame_abi, 2u);
    EXPECT_EQ(manifest.id, "silk-ribbons");
    EXPECT_EQ(manifest.library, "SilkRibbons.metallib");
    EXPECT_EQ(manifest.vertex, "effect_vertex");
    EXPECT_EQ(manifest.fragments.wallpaper, "silk_ribbons_wallpaper_fragment");
    EXPECT_EQ(manifest.fragments.wallpaper_fast, "silk_ribbons_wallpaper_fast_fragment");
    ASSERT_EQ(manifest.parameters.size(), 2u);
    EXPECT_EQ(manifest.parameters[1].id, "rear");
    EXPECT_EQ(manifest.parameters[1].min, 0.25f);
    EXPECT_EQ(manifest.parameters[1].defaults, std::vector<float>{1.0f});

    // Fragments and parameters as arrays read the same.
    Json arrays = json;
    // In array form the fragments go in the order preview, edge, wallpaper_preview, wallpaper,
    // wallpaper_fast, and each parameter becomes [id, min, max, default].
    arrays["fragments"] = {"silk_ribbons_preview_fragment", "silk_ribbons_edge_fragment",
                           "silk_ribbons_wallpaper_preview_fragment", "silk_ribbons_wallpaper_fragment",
                           "silk_ribbons_wallpaper_fast_fragment"};
    for (auto& p : arrays["parameters"])
        p = Json::array({p["id"], p["min"], p["max"], p["default"]});
    // Both shapes must produce equal Manifests, field for field.
    EXPECT_EQ(manifest_of(arrays), manifest);
}

TEST(ManifestTest, WallpaperFastMayBeAbsentOrNull) {
    Json json = valid_manifest(EffectSlot::SilkRibbons);
    json["fragments"].erase("wallpaper_fast");
    EXPECT_EQ(manifest_of(json).fragments.wallpaper_fast, std::nullopt);
    json["fragments"]["wallpaper_fast"] = nullptr;
    EXPECT_EQ(manifest_of(json).fragments.wallpaper_fast, std::nullopt);
    // In array form the fifth element must be present but may be null, which reads the same as an
    // absent wallpaper_fast.
    json["fragments"] = {"a", "b", "c", "d", nullptr};
    const Manifest manifest = manifest_of(json);
    EXPECT_EQ(manifest.fragments.wallpaper, "d");
    EXPECT_EQ(manifest.fragments.wallpaper_fast, std::nullopt);
    EXPECT_EQ(manifest.fragments.name_for(PipelineVariant::WallpaperFast), nullptr);
    EXPECT_EQ(*manifest.fragments.name_for(PipelineVariant::Edge), "b");
}

TEST(ManifestTest, RepeatedKeysTakeTheirLastValue) {
    std::string text = valid_manifest(EffectSlot::LightTrace).dump();
    // The dumped text opens with '{', so inserting at 1 puts earlier copies of name and format
    // first, and the manifest's own later values must win.
    text.insert(1, R"("name": "First", "format": 7, )");
    auto manifest = read_text(text);
    ASSERT_TRUE(manifest.ok()) << manifest.error().description;
    EXPECT_EQ(manifest->name, "Test LightTrace");
    EXPECT_EQ(manifest->format, 1u);
}

TEST(ManifestTest, MismatchesNameTheExpectedKind) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"null name", [](Json& j) { j["name"] = nullptr; },
         "invalid type: null, expected a string in `name`"},
        {"numeric vertex", [](Json& j) { j["vertex"] = 3; }, "expected a string in `vertex`"},
        {"missing vertex", [](Json& j) { j.erase("vertex"); }, "missing field `vertex`"},
        {"missing parameters", [](Json& j) { j.erase("parameters"); }, "missing field `parameters`"},
        {"parameters object", [](Json& j) { j["parameters"] = Json::object(); },
         "invalid type: map, expected a sequence"},
        {"parameters null", [](Json& j) { j["parameters"] = nullptr; },
         "invalid type: null, expected a sequence"},
        {"frame_abi text", [](Json& j) { j["frame_abi"] = "2"; }, "expected u32 in `frame_abi`"},
        {"fragments number", [](Json& j) { j["fragments"] = 5; },
         "invalid type: integer `5`, expected struct Fragments"},
        {"fragments short",
         [](Json& j) {
             // Four elements fail, so the array form needs all five positions even when
             // wallpaper_fast is null.
             j["fragments"] = {"a", "b", "c", "d"};
         },
         "invalid length 4, expected struct Fragments with 5 elements"},
        {"fragments long", [](Json& j) { j["fragments"] = {"a", "b", "c", "d", "e", "f"}; },
         "invalid length 6, expected struct Fragments with 5 elements"},
        {"fragments missing edge", [](Json& j) { j["fragments"].erase("edge"); },
         "missing field `edge` in `fragments`"},
        {"fragment null", [](Json& j) { j["fragments"]["preview"] = nullptr; },
         "expected a string in `fragments.preview`"},
        {"fast number", [](Json& j) { j["fragments"]["wallpaper_fast"] = 1; }, "expected a string"},
        {"fifth number",
         [](Json& j) {
             j["fragments"] = {"a", "b", "c", "d", 1};
         },
         "expected a string"},
        {"parameter text", [](Json& j) { j["parameters"][0] = "colors"; },
         "expected struct Parameter in `parameters[0]`"},
        {"parameter short",
         [](Json& j) {
             // The array form of a parameter needs exactly four elements, [id, min, max, default],
             // so both three and five fail.
             j["parameters"][1] = {"rear", 0.25, 1.25};
         },
         "invalid length 3, expected struct Parameter with 4 elements in `parameters[1]`"},
        {"parameter long",
         [](Json& j) {
             j["parameters"][1] = {"rear", 0.25, 1.25, {1.0}, 0};
         },
         "expected struct Parameter with 4 elements"},
        {"min text", [](Json& j) { j["parameters"][1]["min"] = "0.25"; },
         "expected f32 in `parameters[1].min`"},
        {"max null", [](Json& j) { j["parameters"][1]["max"] = nullptr; },
         "invalid type: null, expected f32"},
        {"default number", [](Json& j) { j["parameters"][1]["default"] = 1.0; }, "expected a sequence"},
        {"default element", [](Json& j) { j["parameters"][1]["default"] = {true}; },
         "invalid type: boolean `true`, expected f32 in `parameters[1].default[0]`"},
        {"missing default", [](Json& j) { j["parameters"][1].erase("default"); },
         "missing field `default` in `parameters[1]`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json json = valid_manifest(EffectSlot::GlassWave);
        c.change(json);
        // Each case edits a valid glass-wave manifest, and only the error substring is checked, so
        // the messages may add more around it.
        auto manifest = read_text(json.dump());
        ASSERT_FALSE(manifest.ok());
        EXPECT_NE(manifest.error().description.find(c.expected), std::string::npos)
            << manifest.error().description;
    }
}

// ---- Validation -----------------------------------------------------------------

TEST(ValidateManifestTest, LibraryIsOnePlainMetallibFileName) {
    // Accepted only: a plain file name with a non-empty stem ending in lowercase ".metallib", with
    // no directory part, no trailing slash and no NUL.
    const std::pair<std::string, bool> cases[] = {
        {"LightTrace.metallib", true},
        {"a.b.metallib", true},
        {"x.metallib", true},
        {"Shaders/LightTrace.metallib", false},
        {"/abs/LightTrace.metallib", false},
        {"./LightTrace.metallib", false},
        {"../LightTrace.metallib", false},
        {".metallib", false},
        {"LightTrace.METALLIB", false},
        {"LightTrace.metal", false},
        {"LightTrace", false},
        {"", false},
        {"..", false},
        {"LightTrace.metallib/", false},
        {std::string("x\0.metallib", 11), false},
    };
    for (const auto& [library, accepted] : cases) {
        SCOPED_TRACE(library);
        Manifest manifest = manifest_of(valid_manifest(EffectSlot::LightTrace));
        manifest.library = library;
        auto valid = validate_manifest(manifest, EffectSlot::LightTrace);
        EXPECT_EQ(valid.ok(), accepted);
        if (!valid) {
            // Every refusal carries the same UNSUPPORTED_MANIFEST description, whatever the
            // reason.
            EXPECT_EQ(valid.error().description, UNSUPPORTED_MANIFEST);
        }
    }
}

TEST(ValidateManifestTest, NameNeedsACharacterThatIsNotWhiteSpace) {
    // A name passes if any code point in it is outside Unicode White_Space; emptiness and the
    // ASCII and non-ASCII White_Space characters fail alike.
    const std::pair<std::string, bool> cases[] = {
        {"Light Trace", true},
        {" x ", true},
        {"\xE2\x80\x8B", true}, // U+200B is not White_Space
        {"", false},
        {"   ", false},
        {"\xC2\xA0", false},                             // U+00A0
        {"\t\n\x0B\x0C\r \xC2\x85", false},              // controls and U+0085
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", false}, // U+1680, U+2000, U+200A
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", false},
    };
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        Manifest manifest = manifest_of(valid_manifest(EffectSlot::FloatingNotes));
        manifest.name = name;
        EXPECT_EQ(validate_manifest(manifest, EffectSlot::FloatingNotes).ok(), accepted);
    }
}

TEST(ValidateManifestTest, IdVersionsAndParametersMustMatchTheSlot) {
    for (EffectSlot slot : testing::ALL_SLOTS) {
        SCOPED_TRACE(slot_info(slot).effect_id);
        const Manifest good = manifest_of(valid_manifest(slot));
        EXPECT_TRUE(validate_manifest(good, slot).ok());
        // The id and schema tie a manifest to one slot, so a manifest that is valid for one slot
        // must fail against every other.
        for (EffectSlot other : testing::ALL_SLOTS)
            if (other != slot) {
                EXPECT_FALSE(validate_manifest(good, other).ok());
            }

        Manifest m = good;
        // format and frame_abi must be exactly the 1 and 2 that valid_manifest writes; any other
        // value fails.
        m.format = 2;
        EXPECT_FALSE(validate_manifest(m, slot).ok());
        m = good;
        m.frame_abi = 1;
        EXPECT_FALSE(validate_manifest(m, slot).ok());
        m = good;
        // Parameters are compared position by position with the schema, so order, a missing entry
        // and an extra duplicate each fail.
        std::swap(m.parameters.front(), m.parameters.back());
        EXPECT_FALSE(validate_manifest(m, slot).ok()) << "parameters in another order";
        m = good;
        m.parameters.pop_back();
        EXPECT_FALSE(validate_manifest(m, slot).ok());
        m = good;
        m.parameters.push_back(good.parameters.back());
        EXPECT_FALSE(validate_manifest(m, slot).ok());
    }
}

TEST(ParametersMatchTest, ComparesEveryFieldAsF32) {
    const auto& slots = visualization::material::schema_for(2)->slots; // classic-spectrum
    const Manifest good = manifest_of(valid_manifest(EffectSlot::ClassicSpectrum));
    ASSERT_TRUE(parameters_match(good.parameters, slots));
    EXPECT_EQ(good.parameters[1].defaults, std::vector<float>{0.66f});

    struct Case {
        const char* what;
        std::function<void(std::vector<Parameter>&)> change;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case changes one field; ids compare byte for byte and case-sensitively, with a NUL
    // counting as a byte, floats must be the same f32 value, and NaN never matches.
    const Case cases[] = {
        {"id case", [](auto& p) { p[1].id = "Width"; }},
        {"id longer", [](auto& p) { p[1].id = "widths"; }},
        {"id with NUL", [](auto& p) { p[1].id = std::string("width\0", 6); }},
        {"min", [](auto& p) { p[1].min = 0.3f + 1e-7f; }},
        {"max", [](auto& p) { p[1].max = 0.8999999f; }},
        {"min NaN", [nan](auto& p) { p[1].min = nan; }},
        {"default NaN", [nan](auto& p) { p[1].defaults[0] = nan; }},
        {"default value", [](auto& p) { p[0].defaults[14] = 0.046f; }},
        {"too few defaults", [](auto& p) { p[0].defaults.pop_back(); }},
        {"too many defaults", [](auto& p) { p[1].defaults.push_back(0.66f); }},
        {"one parameter missing", [](auto& p) { p.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Parameter> parameters = good.parameters;
        c.change(parameters);
        EXPECT_FALSE(parameters_match(parameters, slots));
    }
    // A minimum written another way reads as the same f32.
    std::vector<Parameter> same = good.parameters;
    // Seventeen significant digits still round to the same f32 as the schema's minimum, so the
    // comparison is on values, not on text.
    same[1].min = *f32_from_text("0.30000000000000001");
    EXPECT_TRUE(parameters_match(same, slots));
}

} // namespace
} // namespace cantovela::metal
