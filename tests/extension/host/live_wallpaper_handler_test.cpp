// The request handler: reading ids and requests by reflection, the reply
// objects, and every method driven by an agent over a real connection pair.

#include "extension/host/live_wallpaper_handler.hpp"

#include <cairo.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/handler_rig.hpp"
#include "platform/core/log.hpp"

namespace cantovela::host::testing {
namespace {

using std::nullopt;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const plat::Uuid UUID_A = *plat::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const plat::Uuid UUID_B = *plat::Uuid::parse("11111111-2222-4333-8444-555555555555");

// Returns a lower-case copy. Each char is cast to unsigned char before std::tolower because
// passing a negative char value other than EOF to it is undefined. The tests use this to check
// that UUIDs written in lower case are still found.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True only when the text parses as a UUID and Uuid::string() prints it back exactly. The tests
// use this to check that a key is in the form string() produces, and not merely parseable.
bool isUpperUuid(std::string_view text) {
    auto parsed = plat::Uuid::parse(text);
    return parsed && parsed->string() == text;
}

// The mirror of a wrapper instance holding value.
Reflection mirrorOf(Reflection value, std::string className = "WallpaperCreationRequestXPC") {
    // The description follows the form ClassName(inner description). The single child labelled
    // "value" adds one nesting level above the wrapped value, which the depth tests below count.
    std::string description = className + "(" + value.description + ")";
    return Reflection::classInstance(className, {std::move(value).labelled("value")})
        .describedAs(description);
}

// ---- reflectedChild and reflectedCaseName ----

// A root whose child labelled "target" sits at the given nesting level (its
// direct children are level 1).
Reflection buried(std::size_t level) {
    // Level 1 puts the target directly under Root. Each pass of the loop adds one "box" above it,
    // so buried(3) gives Root > box > box > target.
    Reflection node = Reflection::scalarValue(std::string("found")).labelled("target");
    for (std::size_t i = 1; i < level; ++i)
        node = Reflection::structure("Box", {std::move(node)}).labelled("box");
    return Reflection::structure("Root", {std::move(node)});
}

// The search reaches six levels below the root it is given. A child at the seventh level is never
// returned.
TEST(ReflectedChild, SeesLabelsDownToTheSixthLevel) {
    for (std::size_t level = 1; level <= 6; ++level) {
        const Reflection root = buried(level);
        const Reflection* found = reflectedChild("target", root);
        ASSERT_NE(found, nullptr) << "level " << level;
        EXPECT_EQ(found->description, "found");
    }
    EXPECT_EQ(reflectedChild("target", buried(7)), nullptr);
    // A search started deeper sees correspondingly less.
    EXPECT_NE(reflectedChild("target", buried(2), 4), nullptr);
    EXPECT_EQ(reflectedChild("target", buried(3), 4), nullptr);
    EXPECT_EQ(reflectedChild("target", buried(1), 6), nullptr);
}

// The search goes depth first in child order. Everything under the first child is searched before
// the second child is looked at, so a deeper "mode" can shadow a shallower one.
TEST(ReflectedChild, NestedMatchOfAnEarlierChildWinsOverALaterDirectChild) {
    const Reflection value = Reflection::structure(
        "Request",
        {Reflection::structure("Inner", {Reflection::scalarValue(std::string("inner")).labelled("mode")})
             .labelled("first"),
         Reflection::scalarValue(std::string("direct")).labelled("mode")});
    const Reflection* found = reflectedChild("mode", value);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description, "inner");
    EXPECT_EQ(reflectedChild("absent", value), nullptr);
    // A structure with no children has nothing to match, so the result is null.
    EXPECT_EQ(reflectedChild("mode", Reflection::structure("Empty", {})), nullptr);
}

// An enumeration case that carries a payload gives its case label. Every other value gives its
// description, which is why describedAs("whatever") replaces the name of a payload-less case. A
// structure's description includes its labelled children.
TEST(ReflectedCaseName, PayloadLabelElseDescription) {
    struct Row {
        Reflection value;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {Reflection::enumeration("WallpaperPresentationMode", "locked"), "locked"},
        {Reflection::enumeration("Thumbnail", "image",
                                 Reflection::scalarValue(xpc::UrlValue{"file:///a.png"})),
         "image"},
        {Reflection::enumeration("WallpaperActivityState", "active").describedAs("whatever"), "whatever"},
        {Reflection::scalarValue(std::string("idle")), "idle"},
        {Reflection::structure("Mode", {Reflection::scalarValue(std::string("x")).labelled("raw")}),
         "Mode(raw: x)"},
    };
    // The description is streamed so that a failing row names its input.
    for (const Row& row : rows)
        EXPECT_EQ(reflectedCaseName(row.value), row.expected) << row.value.description;
}

// ---- requestState ----

TEST(RequestState, ReadsModeAndActivityByCaseName) {
    using M = WallpaperPresentationMode;
    // Each row lists the children of the request value, which is then wrapped in a mirror,
    // together with the mode and activity expected from them.
    struct Row {
        std::vector<Reflection> children;
        RequestState expected;
    };
    // "default" maps to desktop, "active" to true and "suspended" to false. A missing node leaves
    // its half of the state absent, and a case name not in the table leaves it absent too.
    const std::vector<Row> rows = {
        {{HandlerRig::modeNode("default"), HandlerRig::activityNode("active")}, {M::desktop, true}},
        {{HandlerRig::modeNode("locked"), HandlerRig::activityNode("suspended")}, {M::locked, false}},
        {{HandlerRig::modeNode("idle")}, {M::idle, nullopt}},
        {{HandlerRig::modeNode("unknown")}, {M::unknown, nullopt}},
        // Case names match exactly; anything else is absent.
        {{HandlerRig::modeNode("desktop"), HandlerRig::activityNode("Active")}, {nullopt, nullopt}},
        {{HandlerRig::modeNode("Locked"), HandlerRig::activityNode("paused")}, {nullopt, nullopt}},
        {{}, {nullopt, nullopt}},
        // A plain text value with the case's name serves as well.
        {{Reflection::scalarValue(std::string("idle")).labelled("presentationMode")}, {M::idle, nullopt}},
    };
    for (const Row& row : rows) {
        const Reflection value = Reflection::structure("WallpaperUpdateRequest", row.children);
        // The request is wrapped as the update request's XPC object, so the mode sits two levels
        // down: the mirror's "value" and then the request child.
        EXPECT_EQ(requestState(mirrorOf(value, "WallpaperUpdateRequestXPC")), row.expected)
            << value.description;
    }
    // A null object yields a state with both parts absent.
    EXPECT_EQ(requestState(static_cast<const plat::plist::Object*>(nullptr)), RequestState{});
}

// ---- creationParameters ----

TEST(CreationParameters, ReadsTheDestinationWithItsDefaultsAndTypes) {
    // These defaults are what every row with empty braces expects: a 2560 × 1440 size, scale 2 and
    // no display.
    const CreationParameters defaults;
    EXPECT_EQ(defaults.size, plat::Size(2560, 1440));
    EXPECT_EQ(defaults.scale, 2.0);
    EXPECT_FALSE(defaults.display);

    using R = HandlerRig;
    // The expected values are brace-initialised in member order: display, size, scale. So {7,
    // {1920, 1080}, 1.5} means display 7.
    struct Row {
        std::string name;
        std::vector<Reflection> children; // of the request value
        CreationParameters expected;
    };
    // Builds the destination node from the given children, so each row only lists what goes inside
    // it.
    const auto dest = [](std::vector<Reflection> c) { return R::destination(std::move(c)); };
    // Every child with a known label but the wrong type is skipped. Examples are a string size, an
    // integer scale, a signed or floating display, and a CGSize missing its height. Repeated
    // labels take the last acceptable value, display 0 counts as a display, and only the first
    // destination is read.
    const std::vector<Row> rows = {
        {"no destination", {R::modeNode("locked")}, {}},
        {"full",
         {dest({R::sizeNode(1920, 1080), R::scaleNode(1.5), R::displayNode(7)})},
         {7, {1920, 1080}, 1.5}},
        {"display 0 is a display", {dest({R::displayNode(0)})}, {0, {2560, 1440}, 2}},
        {"wrong types",
         {dest({Reflection::scalarValue(std::string("1920x1080")).labelled("size"),
                Reflection::scalarValue(std::int64_t{3}).labelled("scaleFactor"),
                Reflection::scalarValue(std::uint32_t{3}).labelled("scaleFactor"),
                Reflection::scalarValue(std::int64_t{7}).labelled("directDisplayID"),
                Reflection::scalarValue(4.0).labelled("directDisplayID"),
                Reflection::structure("CGSize", {Reflection::scalarValue(10.0).labelled("width")})
                    .labelled("size")})},
         {}},
        {"repeated labels override",
         {dest({R::sizeNode(100, 50), R::scaleNode(1), R::displayNode(3), R::sizeNode(800, 600),
                R::scaleNode(3), R::displayNode(8)})},
         {8, {800, 600}, 3}},
        {"a wrong type later keeps the earlier value",
         {dest({R::sizeNode(800, 600), Reflection::scalarValue(std::string("big")).labelled("size")})},
         {nullopt, {800, 600}, 2}},
        {"other labels ignored",
         {dest({Reflection::scalarValue(5.0).labelled("scale"), R::sizeNode(640, 480).labelled("frame")})},
         {}},
        {"the first destination only",
         {dest({R::sizeNode(100, 100)}), dest({R::sizeNode(200, 200)})},
         {nullopt, {100, 100}, 2}},
        {"a destination nested deeper is not read",
         {Reflection::structure("Wrapper", {dest({R::sizeNode(100, 100)})}).labelled("wrapper")},
         {}},
        // Sizes and scales that are not finite and above zero count as
        // values of another type.
        {"zero width", {dest({R::sizeNode(0, 100), R::scaleNode(1)})}, {nullopt, {2560, 1440}, 1}},
        {"negative height", {dest({R::sizeNode(100, -1)})}, {}},
        {"infinite width", {dest({R::sizeNode(INF, 100)})}, {}},
        {"NaN height", {dest({R::sizeNode(100, NaN)})}, {}},
        {"zero scale", {dest({R::scaleNode(0), R::sizeNode(10, 10)})}, {nullopt, {10, 10}, 2}},
        {"negative scale", {dest({R::scaleNode(-2)})}, {}},
        {"infinite scale", {dest({R::scaleNode(INF)})}, {}},
        {"NaN scale", {dest({R::scaleNode(NaN)})}, {}},
        {"a bad value after a good one",
         {dest({R::scaleNode(3), R::scaleNode(NaN), R::sizeNode(5, 5), R::sizeNode(-5, 5)})},
         {nullopt, {5, 5}, 3}},
    };
    // Each row's children are wrapped as a creation request, so the destination sits at the second
    // level.
    for (const Row& row : rows) {
        const Reflection value = Reflection::structure("WallpaperCreationRequest", row.children);
        EXPECT_EQ(creationParameters(mirrorOf(value)), row.expected) << row.name;
    }
    // No request, or an object without reflected children.
    EXPECT_EQ(creationParameters(static_cast<const plat::plist::Object*>(nullptr)), defaults);
    EXPECT_EQ(creationParameters(Reflection::classInstance("NSString", {}).describedAs("hello")), defaults);
}

// ---- wallpaperKey ----

TEST(WallpaperKey, FindsTheFirstUuidOfTheFirstChildThenOfTheDescription) {
    // The search tries, in order: the first child's text, then the object's description, then a
    // fallback. A UUID found in lower case is returned in the form Uuid::string() produces.
    const std::string a = UUID_A.string();
    const std::string b = UUID_B.string();
    struct Row {
        std::string name;
        Reflection mirror;
        std::string expected;
    };
    // The UUID here is a typed scalar, not text. This shows the search matches its printed form.
    const Reflection id =
        Reflection::structure("WallpaperID", {Reflection::scalarValue(UUID_A).labelled("identifier")});
    // This value has no UUID anywhere, so its own description is the key the "none" rows expect.
    const Reflection noUuid =
        Reflection::structure("WallpaperID", {Reflection::scalarValue(std::string("desk")).labelled("name")});
    // When the first child holds no UUID, its text is returned unchanged, and a malformed UUID
    // with a misplaced dash counts as no UUID. Without children, the description is used whether
    // or not it holds one. Where several appear, the leftmost wins.
    const std::vector<Row> rows = {
        {"in the first child", mirrorOf(id, "WallpaperIDXPC"), a},
        {"lower case", mirrorOf(Reflection::scalarValue(std::string("x" + lower(a) + "y")), "WallpaperIDXPC"),
         a},
        {"only in the object's description",
         Reflection::classInstance("WallpaperIDXPC", {noUuid.labelled("value")})
             .describedAs("ID<" + lower(b) + ">"),
         b},
        {"the first child before the description",
         Reflection::classInstance("WallpaperIDXPC", {id.labelled("value")}).describedAs(b), a},
        {"the leftmost in a text",
         mirrorOf(Reflection::scalarValue(std::string(b + " then " + a)), "WallpaperIDXPC"), b},
        {"no children: the description",
         Reflection::classInstance("NSString", {}).describedAs("key " + lower(a)), a},
        {"a UUID split by a wrong dash is none",
         mirrorOf(Reflection::scalarValue(std::string("0A1B2C3D4-E5F-4A6B-8C7D-9E0F1A2B3C4D")),
                  "WallpaperIDXPC"),
         "0A1B2C3D4-E5F-4A6B-8C7D-9E0F1A2B3C4D"},
        {"none: the first text unchanged", mirrorOf(noUuid, "WallpaperIDXPC"), noUuid.description},
        {"none without children: the description",
         Reflection::classInstance("NSString", {}).describedAs("Living Room"), "Living Room"},
    };
    // The row name is streamed so that a failing case is identified.
    for (const Row& row : rows)
        EXPECT_EQ(wallpaperKey(row.mirror), row.expected) << row.name;

    // No id: a fresh random UUID each time.
    const std::string first = wallpaperKey(static_cast<const plat::plist::Object*>(nullptr));
    const std::string second = wallpaperKey(static_cast<const plat::plist::Object*>(nullptr));
    EXPECT_TRUE(isUpperUuid(first)) << first;
    EXPECT_TRUE(isUpperUuid(second)) << second;
    EXPECT_NE(first, second);

    // The key is the wallpaper key, "@" and the display number, with an absent display written as
    // 0. So "no display" and "display 0" produce the same key, and the prefix ends at "@".
    EXPECT_EQ(surfaceKey(a, 7), a + "@7");
    EXPECT_EQ(surfaceKey(a, nullopt), a + "@0");
    EXPECT_EQ(surfacePrefix(a), a + "@");
}

// ---- Reply objects ----

TEST(IvarSlot, AcceptsOnlyTheReplyClassLayout) {
    // A fresh runtime has no framework classes, so each layout is registered by hand. Each ivar is
    // given as name, offset and size.
    auto runtime = xpc::Runtime::make();
    const auto reg = [&](std::string name, std::string_view super, std::size_t size,
                         std::vector<xpc::Ivar> ivars) {
        auto made = runtime->registerClass(std::move(name), super, size, std::move(ivars), {});
        EXPECT_TRUE(made.ok()) << made.error().debugDescription();
        // Returns nullptr on failure so that the assertion below stops the test before anything is
        // dereferenced.
        return made ? *made : nullptr;
    };
    const auto* good = reg("Good", "NSObject", 16, {{"box", 8, 4}, {"other", 12, 4}});
    const auto* wide = reg("Wide", "NSObject", 24, {{"box", 8, 4}});
    const auto* shifted = reg("Shifted", "NSObject", 16, {{"box", 12, 4}});
    const auto* sub = reg("Sub", "Good", 16, {{"inner", 8, 8}});
    const auto* root = reg("Root", "", 16, {{"box", 8, 4}});
    ASSERT_TRUE(good && wide && shifted && sub && root);

    // ivarSlot returns offset 8 only in one case. The named ivar must sit at offset 8 in a 16-byte
    // instance whose superclass exists and is not itself 16 bytes, and the requested value size
    // must fit. A size of 8 ends at byte 16, but 9 would end at 17.
    EXPECT_EQ(ivarSlot(*good, "box", 4), 8u);
    EXPECT_EQ(ivarSlot(*good, "box", 8), 8u);
    EXPECT_EQ(ivarSlot(*good, "box", 9), nullopt) << "the value would leave the instance";
    EXPECT_EQ(ivarSlot(*good, "other", 4), nullopt) << "not at offset 8";
    EXPECT_EQ(ivarSlot(*good, "missing", 4), nullopt);
    EXPECT_EQ(ivarSlot(*wide, "box", 4), nullopt) << "instance size 24";
    EXPECT_EQ(ivarSlot(*shifted, "box", 4), nullopt);
    EXPECT_EQ(ivarSlot(*sub, "inner", 8), nullopt) << "superclass of 16 bytes";
    EXPECT_EQ(ivarSlot(*root, "box", 4), nullopt) << "no superclass";
}

TEST(ReplyObjects, RemoteContextHoldsTheIdInItsBox) {
    auto runtime = frameworkRuntime();
    // The id is stored in the 4-byte box at offset 8.
    auto made = makeRemoteContextXPC(*runtime, 0xA1B2C3D4u);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->className(), "WallpaperRemoteContextXPC");
    EXPECT_EQ(boxOf(*made), 0xA1B2C3D4u);
    // Bytes 12 to the end must stay zero, so the 32-bit id occupies exactly bytes 8 to 11.
    for (std::size_t i = 12; i < made->storage().size(); ++i)
        EXPECT_EQ(made->storage()[i], 0) << "byte " << i;
    // Without the class: none.
    EXPECT_FALSE(makeRemoteContextXPC(*xpc::Runtime::make(), 1));
}

TEST(ReplyObjects, SnapshotRetainsItsSurfaceUntilItGoes) {
    auto runtime = frameworkRuntime();
    auto created = plat::IOSurface::create(8, 8, 4, plat::IOSurface::kPixelFormatBGRA);
    ASSERT_TRUE(created.ok());
    std::shared_ptr<plat::IOSurface> surface = std::move(created).value();
    // A weak_ptr shows when the last owner lets go without itself keeping the surface alive.
    std::weak_ptr<plat::IOSurface> watch = surface;
    auto made = makeSnapshotXPC(*runtime, surface);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->className(), "WallpaperSnapshotXPC");
    EXPECT_EQ(surfaceOf(*made), surface);
    // Dropping the local owner leaves the reply object as the only holder, so the surface must
    // still be alive.
    surface.reset();
    EXPECT_FALSE(watch.expired()) << "the object keeps its reference";
    made.reset();
    EXPECT_TRUE(watch.expired()) << "released with the object, once";

    // A null surface produces no object. So does a runtime lacking the snapshot class.
    EXPECT_FALSE(makeSnapshotXPC(*runtime, nullptr));
    auto other = plat::IOSurface::create(8, 8, 4, plat::IOSurface::kPixelFormatBGRA);
    ASSERT_TRUE(other.ok());
    std::weak_ptr<plat::IOSurface> otherWatch = *other;
    EXPECT_FALSE(makeSnapshotXPC(*xpc::Runtime::make(), *other));
    // Overwriting the Result with an error drops the test's last shared_ptr. The surface expiring
    // then shows the failed wrap kept no reference.
    other = plat::Error("gone", 0);
    EXPECT_TRUE(otherWatch.expired()) << "no reference left behind by a failed wrap";
}

TEST(ReplyObjects, RenderSnapshotFillsTheBaseColourThenDraws) {
    auto runtime = frameworkRuntime();
    // An empty draw step still yields a 1024 × 576 BGRA surface with 4 bytes per pixel.
    auto plain = renderSnapshot(*runtime, {});
    ASSERT_TRUE(plain);
    auto surface = surfaceOf(*plain);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width(), 1024u);
    EXPECT_EQ(surface->height(), 576u);
    EXPECT_EQ(surface->bytesPerElement(), 4u);
    EXPECT_EQ(surface->pixelFormat(), plat::IOSurface::kPixelFormatBGRA);
    // Counts every pixel that is not the base colour. Rows are stepped by bytesPerRow, not width ×
    // 4, because rows may be padded.
    std::size_t off = 0;
    for (std::size_t y = 0; y < 576; ++y)
        for (std::size_t x = 0; x < 1024; ++x)
            if (!isBaseColorBGRA(surface->baseAddress() + y * surface->bytesPerRow() + x * 4)) ++off;
    EXPECT_EQ(off, 0u);

    // The draw step works in points with y up, as in a Core Graphics bitmap
    // context: red over the upper half and a blue point at the origin land
    // in the top rows of the surface and at the start of its last row.
    plat::Size drawnSize;
    // The lambda records the size it is handed and draws two shapes. One is a red rectangle from y
    // = 288 to 576 in points. The other is a 2 × 1 blue rectangle at the origin.
    auto drawn = renderSnapshot(*runtime, [&](cairo_t* context, plat::Size size) {
        drawnSize = size;
        cairo_set_source_rgba(context, 1, 0, 0, 1);
        cairo_rectangle(context, 0, size.height / 2, size.width, size.height / 2);
        cairo_fill(context);
        cairo_set_source_rgba(context, 0, 0, 1, 1);
        cairo_rectangle(context, 0, 0, 2, 1);
        cairo_fill(context);
    });
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawnSize, plat::Size(1024, 576));
    auto pixels = surfaceOf(*drawn);
    ASSERT_TRUE(pixels);
    const auto bgra = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* p = pixels->baseAddress() + y * pixels->bytesPerRow() + x * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // BGRA byte order puts red's 255 in the third byte and blue's 255 in the first.
    const std::vector<int> red = {0, 0, 255, 255}, blue = {255, 0, 0, 255};
    // With y up, point rows 288 to 575 map to surface rows 0 to 287. Rows 0, 100 and 287 are
    // inside the red band.
    for (std::size_t y : {0u, 100u, 287u})
        for (std::size_t x : {0u, 512u, 1023u})
            EXPECT_EQ(bgra(x, y), red) << x << ", " << y;
    // The lower half of the surface stays the base colour. Column 2 is checked rather than 0 so
    // that the blue pixels at columns 0 and 1 are excluded.
    for (std::size_t y : {288u, 400u, 575u})
        for (std::size_t x : {2u, 512u, 1023u})
            EXPECT_TRUE(isBaseColorBGRA(pixels->baseAddress() + y * pixels->bytesPerRow() + x * 4))
                << x << ", " << y;
    // The point (0, 0) lands in the last surface row, 575, and the 2-point width covers columns 0
    // and 1.
    EXPECT_EQ(bgra(0, 575), blue);
    EXPECT_EQ(bgra(1, 575), blue);
    // Row 574 is untouched, so the blue rectangle is exactly one row tall.
    EXPECT_TRUE(isBaseColorBGRA(pixels->baseAddress() + 574 * pixels->bytesPerRow()));

    // Without the snapshot class: none.
    int draws = 0;
    // A runtime without the snapshot class yields no object even when a draw step is given.
    EXPECT_FALSE(renderSnapshot(*xpc::Runtime::make(), [&](cairo_t*, plat::Size) { ++draws; }));
}

TEST(Errors, CarryTheirCodesAndDescriptions) {
    // The three handler errors share one domain and take codes 1, 2 and 3 with fixed descriptions.
    // The cancel error is a bare NSCocoaErrorDomain code with no description.
    EXPECT_EQ(liveWallpaperError(LiveWallpaperError::contextCreationFailed),
              plat::Error("CantovelaLiveWallpaper", 1, "CAContext creation failed"));
    EXPECT_EQ(liveWallpaperError(LiveWallpaperError::remoteContextReplyFailed),
              plat::Error("CantovelaLiveWallpaper", 2, "WallpaperRemoteContextXPC creation failed"));
    EXPECT_EQ(liveWallpaperError(LiveWallpaperError::snapshotFailed),
              plat::Error("CantovelaLiveWallpaper", 3, "Snapshot creation failed"));
    EXPECT_EQ(userCancelledError(), plat::Error("NSCocoaErrorDomain", 3072));
}

// ---- Over a connection pair ----

class HandlerTest : public ::testing::Test, public HandlerRig {
  protected:
    // Acquires and returns the reply values (fails the test on a transport
    // error).
    std::vector<xpc::Argument> acquire(const AgentPair& pair, ObjectPtr id, ObjectPtr request) {
        // The reply values arrive in the order the protocol declares.
        auto reply = call(pair, "acquireWithId:request:reply:", {std::move(id), std::move(request)});
        EXPECT_TRUE(reply.ok()) << reply.error().debugDescription();
        // On a transport error an empty vector is returned, so a later size or index assertion
        // fails instead of reading past the end.
        return reply ? std::move(reply).value() : std::vector<xpc::Argument>{};
    }
    // A small, suspended surface on display 3 unless the request says more.
    ObjectPtr smallRequest(std::vector<Reflection> extra = {}) {
        // 64 × 36 at scale 1 on display 3 gives keys ending in "@3". The "suspended" activity
        // means no timer runs. The extra children are appended after these, so a mode node can be
        // added without rebuilding the destination.
        std::vector<Reflection> children{destination({sizeNode(64, 36), scaleNode(1), displayNode(3)}),
                                         activityNode("suspended")};
        for (auto& c : extra)
            children.push_back(std::move(c));
        return creationRequest(std::move(children));
    }
    // Expects exactly one surface under the prefix and returns it, or null so that the caller's
    // assertion stops the test.
    std::shared_ptr<WallpaperSurface> only(const AgentPair& pair, std::string_view prefix) {
        auto surfaces = surfacesOf(pair, prefix);
        EXPECT_EQ(surfaces.size(), 1u) << prefix;
        return surfaces.empty() ? nullptr : surfaces.front();
    }
};

TEST_F(HandlerTest, AcquireRegistersASurfaceAndRepliesWithItsContext) {
    plat::LogCapture capture;
    AgentPair& pair = connect();
    // Mode "locked" and activity "suspended" travel with a 320 × 180, scale 2, display 3
    // destination.
    auto reply = acquire(pair, id(UUID_A),
                         creationRequest({destination({sizeNode(320, 180), scaleNode(2), displayNode(3)}),
                                          modeNode("locked"), activityNode("suspended")}));
    // A successful acquire replies with the context object and a nil error.
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_TRUE(isNil(reply, 1));
    auto context = instanceAt(reply, 0);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->className(), "WallpaperRemoteContextXPC");

    auto surface = only(pair, UUID_A.string() + "@");
    ASSERT_TRUE(surface);
    // The key joins the id's UUID with the display number from the destination.
    EXPECT_EQ(surface->key(), UUID_A.string() + "@3");
    ASSERT_TRUE(surface->context());
    // The id in the reply's box is the id of the context the surface renders into.
    EXPECT_EQ(boxOf(*context), surface->context()->contextId());
    EXPECT_EQ(surface->context()->options().contentsScale, 2);
    EXPECT_EQ(surface->context()->options().displayId, 3u);
    // The scene factory saw the request's size, scale, display and mode exactly once.
    auto made = scenes_->parameters();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size, plat::Size(320, 180));
    EXPECT_EQ(made[0].scale, 2);
    EXPECT_EQ(made[0].displayID, 3u);
    EXPECT_EQ(made[0].mode, WallpaperPresentationMode::locked);
    // Mode, activity and timer are read on the surface's own queue. Because the request is
    // suspended, no timer was started.
    surface->queue()->sync([&] {
        EXPECT_EQ(surface->mode(), WallpaperPresentationMode::locked);
        EXPECT_FALSE(surface->active());
        EXPECT_FALSE(surface->hasTimer());
    });
    // Nothing is left pending once the reply has been sent.
    EXPECT_EQ(pendingCount(), 0u);

    // The agent can read the context it was given.
    auto fd = pair.agent->lookupContext(boxOf(*context), CALL_TIMEOUT);
    ASSERT_TRUE(fd.ok()) << fd.error().debugDescription();
    auto view = plat::RemoteContextView::map(std::move(fd).value());
    ASSERT_TRUE(view.ok());
    auto frame = view->copyFrontBuffer();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->displayId, 3u);

    // The log line prints sizes with one decimal place, the display, the mode's case name and the
    // activity.
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Acquire key=" + UUID_A.string() +
                            "@3 size=(320.0, 180.0) display=3 mode=locked active=false"),
              messages.end());
}

TEST_F(HandlerTest, AcquireWithoutDestinationUsesTheDefaultsAndNoDisplay) {
    plat::LogCapture capture;
    AgentPair& pair = connect();
    // A request with only an activity uses every default.
    auto reply = acquire(pair, id(UUID_A), creationRequest({activityNode("suspended")}));
    ASSERT_TRUE(instanceAt(reply, 0));
    auto surface = only(pair, UUID_A.string() + "@");
    ASSERT_TRUE(surface);
    // An absent display becomes "@0" in the key and display=0 in the log, yet the context options
    // keep it absent.
    EXPECT_EQ(surface->key(), UUID_A.string() + "@0");
    EXPECT_EQ(surface->context()->options().contentsScale, 2);
    EXPECT_EQ(surface->context()->options().displayId, nullopt);
    auto made = scenes_->parameters();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size, plat::Size(2560, 1440));
    EXPECT_EQ(made[0].scale, 2);
    EXPECT_EQ(made[0].displayID, nullopt);
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Acquire key=" + UUID_A.string() +
                            "@0 size=(2560.0, 1440.0) display=0 mode=unknown active=false"),
              messages.end());
}

TEST_F(HandlerTest, CreationParametersTravelAndBadValuesFallBack) {
    struct Row {
        std::string name;
        std::vector<Reflection> destination;
        plat::Size size;
        double scale;
        std::optional<std::uint32_t> display;
    };
    // Each row is a destination and the size, scale and display expected after it crosses the
    // connection. Bad values fall back to the defaults, while acceptable values that come later
    // override earlier ones. For example, display 8 followed by display 0 ends at 0.
    const std::vector<Row> rows = {
        {"wrong types",
         {Reflection::scalarValue(std::string("64x36")).labelled("size"),
          Reflection::scalarValue(std::int64_t{1}).labelled("scaleFactor"),
          Reflection::scalarValue(std::int64_t{3}).labelled("directDisplayID")},
         {2560, 1440},
         2,
         nullopt},
        {"repeated labels",
         {sizeNode(10, 10), sizeNode(64, 36), scaleNode(3), scaleNode(1), displayNode(8), displayNode(0)},
         {64, 36},
         1,
         0},
        {"sides and scale not above zero",
         {sizeNode(0, 36), sizeNode(64, -36), scaleNode(0), scaleNode(-1)},
         {2560, 1440},
         2,
         nullopt},
        {"not finite",
         {sizeNode(INF, 36), sizeNode(64, NaN), scaleNode(INF), scaleNode(NaN), displayNode(3)},
         {2560, 1440},
         2,
         3},
    };
    AgentPair& pair = connect();
    for (const Row& row : rows) {
        // A display of its own per row keeps the keys apart.
        const plat::Uuid wallpaper = plat::Uuid::random();
        // The destination is sent as given, with "suspended" so that no timer starts.
        auto reply = acquire(pair, id(wallpaper),
                             creationRequest({destination(row.destination), activityNode("suspended")}));
        ASSERT_TRUE(instanceAt(reply, 0)) << row.name;
        auto surface = only(pair, wallpaper.string() + "@");
        ASSERT_TRUE(surface) << row.name;
        // surfaceKey gives "@0" for an absent display, matching the handler's key.
        EXPECT_EQ(surface->key(), surfaceKey(wallpaper.string(), row.display)) << row.name;
        EXPECT_EQ(surface->context()->options().contentsScale, row.scale) << row.name;
        EXPECT_EQ(surface->context()->options().displayId, row.display) << row.name;
        // The factory records every scene made during the test, so the last entry belongs to this
        // row.
        const auto made = scenes_->parameters();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.back().size, row.size) << row.name;
        EXPECT_EQ(made.back().scale, row.scale) << row.name;
    }
}

TEST_F(HandlerTest, KeysComeFromTheIdObject) {
    AgentPair& pair = connect();
    const std::string a = UUID_A.string();
    const Reflection noUuid =
        Reflection::structure("WallpaperID", {Reflection::scalarValue(std::string("desk")).labelled("name")});
    struct Row {
        std::string name;
        Reflection value;
        std::string key;
    };
    // Each row is an id value and the key its surface should have. The key comes from the first
    // child's UUID, or a UUID in the description, in canonical form. Without either it is the
    // value's own description.
    const std::vector<Row> rows = {
        {"in the first child",
         Reflection::structure("WallpaperID", {Reflection::scalarValue(UUID_A).labelled("identifier")}), a},
        {"only in the description, lower case",
         Reflection::structure("WallpaperID", {}).describedAs("WallpaperID(" + lower(UUID_B.string()) + ")"),
         UUID_B.string()},
        {"lower case text",
         Reflection::structure("WallpaperID",
                               {Reflection::scalarValue(lower(a) + "-x").labelled("identifier")}),
         a},
        {"none", noUuid, noUuid.description},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The id is wrapped in its XPC class, so the handler reads it through a mirror.
        auto reply = acquire(pair, wrap("WallpaperIDXPC", row.value), smallRequest());
        ASSERT_TRUE(instanceAt(reply, 0));
        EXPECT_EQ(surfacesOf(pair, row.key + "@").size(), 1u);
        // Releases the key for the next row.
        auto done = call(pair, "invalidateWithId:reply:", {wrap("WallpaperIDXPC", row.value)});
        ASSERT_TRUE(done.ok());
        EXPECT_EQ(entryCount(), 0u);
    }

    // No id: a random key each time, which no later request without an id
    // matches.
    plat::LogCapture capture;
    // Two acquires without an id. smallRequest puts both on display 3.
    ASSERT_TRUE(instanceAt(acquire(pair, nullptr, smallRequest()), 0));
    ASSERT_TRUE(instanceAt(acquire(pair, nullptr, smallRequest()), 0));
    std::set<std::string> keys;
    // Keys are taken from the log lines starting with "Acquire key=". Each key runs up to the
    // first space after that head.
    for (const std::string& m : capture.messages()) {
        const std::string head = "Acquire key=";
        if (m.rfind(head, 0) != 0) continue;
        const std::string key = m.substr(head.size(), m.find(' ', head.size()) - head.size());
        // The last two characters must be "@3". What precedes them must be a UUID in canonical
        // form that owns exactly one surface.
        ASSERT_GT(key.size(), 2u);
        EXPECT_EQ(key.substr(key.size() - 2), "@3");
        const std::string wallpaper = key.substr(0, key.size() - 2);
        EXPECT_TRUE(isUpperUuid(wallpaper)) << wallpaper;
        EXPECT_EQ(surfacesOf(pair, wallpaper + "@").size(), 1u);
        keys.insert(key);
    }
    // Two distinct keys and two registry entries show the second random key did not replace the
    // first.
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(entryCount(), 2u);
    // An update without an id replies nil but reaches neither surface, because a new random key
    // matches nothing.
    auto updated = call(pair, "updateWithId:request:reply:", {nullptr, updateRequest({modeNode("idle")})});
    ASSERT_TRUE(updated.ok());
    EXPECT_TRUE(isNil(*updated, 0));
    EXPECT_EQ(scenes_->count("relayout(idle)"), 0u);
    // Likewise, invalidating without an id leaves both entries in place.
    ASSERT_TRUE(call(pair, "invalidateWithId:reply:", {nullptr}).ok());
    // A snapshot without an id still returns an object, but no scene is asked to draw it.
    auto snapshot = call(pair, "snapshotWithId:reply:", {nullptr});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_TRUE(instanceAt(*snapshot, 0));
    EXPECT_EQ(scenes_->snapshots.load(), 0);
    EXPECT_EQ(entryCount(), 2u);
}

TEST_F(HandlerTest, UpdateAppliesTheRequestStateToTheWallpapersSurfaces) {
    AgentPair& pair = connect();
    const std::string prefix = UUID_A.string() + "@";
    // Two acquires of UUID_A on displays 3 and 8 give two keys under one prefix. UUID_B gets its
    // own surface as a control.
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest({modeNode("locked")})), 0));
    ASSERT_TRUE(
        instanceAt(acquire(pair, id(UUID_A),
                           creationRequest({destination({sizeNode(64, 36), scaleNode(1), displayNode(8)}),
                                            activityNode("suspended")})),
                   0));
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_B), smallRequest()), 0));
    auto surfaces = surfacesOf(pair, prefix);
    ASSERT_EQ(surfaces.size(), 2u);
    auto other = only(pair, UUID_B.string() + "@");
    ASSERT_TRUE(other);

    // Reads mode, activity and timer together on the surface's queue, so all three come from one
    // moment.
    const auto state = [](const std::shared_ptr<WallpaperSurface>& s) {
        return s->queue()->sync([&] { return std::make_tuple(s->mode(), s->active(), s->hasTimer()); });
    };
    // An update reaches every surface under the id's prefix. "default" sets desktop, and "active"
    // sets the activity and starts the timer. UUID_B, acquired without a mode, stays unknown and
    // inactive.
    auto reply = call(pair, "updateWithId:request:reply:",
                      {id(UUID_A), updateRequest({modeNode("default"), activityNode("active")})});
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_TRUE(isNil(*reply, 0));
    for (const auto& s : surfaces)
        EXPECT_EQ(state(s), std::make_tuple(WallpaperPresentationMode::desktop, true, true)) << s->key();
    EXPECT_EQ(state(other), std::make_tuple(WallpaperPresentationMode::unknown, false, false));

    // Unknown case names keep the current values.
    reply = call(pair, "updateWithId:request:reply:",
                 {id(UUID_A), updateRequest({modeNode("screensaver"), activityNode("asleep")})});
    ASSERT_TRUE(reply.ok());
    for (const auto& s : surfaces)
        EXPECT_EQ(state(s), std::make_tuple(WallpaperPresentationMode::desktop, true, true)) << s->key();

    // Suspending clears the activity and stops the timer, but leaves the mode as it was.
    reply =
        call(pair, "updateWithId:request:reply:", {id(UUID_A), updateRequest({activityNode("suspended")})});
    ASSERT_TRUE(reply.ok());
    for (const auto& s : surfaces)
        EXPECT_EQ(state(s), std::make_tuple(WallpaperPresentationMode::desktop, false, false)) << s->key();

    // A mode at the sixth level below the object is read; one level deeper is not.
    const auto buriedMode = [](std::size_t levels, std::string caseName) {
        // Each pass adds one "box" above the mode node.
        Reflection node = HandlerRig::modeNode(std::move(caseName));
        for (std::size_t i = 0; i < levels; ++i)
            node = Reflection::structure("Box", {std::move(node)}).labelled("box");
        return node;
    };
    // The object's mirror adds one level (its "value"), the request value another.
    reply = call(pair, "updateWithId:request:reply:", {id(UUID_A), updateRequest({buriedMode(4, "idle")})});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(std::get<0>(state(surfaces[0])), WallpaperPresentationMode::idle);
    // Five boxes push the mode to level 7. It is not read, so the mode stays idle.
    reply = call(pair, "updateWithId:request:reply:", {id(UUID_A), updateRequest({buriedMode(5, "locked")})});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(std::get<0>(state(surfaces[0])), WallpaperPresentationMode::idle);

    // No surface: still a reply.
    reply = call(pair, "updateWithId:request:reply:", {id(plat::Uuid::random()), nullptr});
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(isNil(*reply, 0));
}

TEST_F(HandlerTest, UnknownModeAtAcquireIsUnknownAndActivityDefaultsToActive) {
    plat::LogCapture capture;
    AgentPair& pair = connect();
    // "Default" differs in case from "default", and "running" is no activity case. Neither is
    // recognised.
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A),
                                   creationRequest({destination({sizeNode(64, 36), scaleNode(1)}),
                                                    modeNode("Default"), activityNode("running")})),
                           0));
    auto surface = only(pair, UUID_A.string() + "@");
    ASSERT_TRUE(surface);
    // At acquire, an unrecognised mode becomes unknown and an unrecognised activity counts as
    // active, so the timer runs.
    surface->queue()->sync([&] {
        EXPECT_EQ(surface->mode(), WallpaperPresentationMode::unknown);
        EXPECT_TRUE(surface->active());
        EXPECT_TRUE(surface->hasTimer());
    });
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Acquire key=" + UUID_A.string() +
                            "@0 size=(64.0, 36.0) display=0 mode=unknown active=true"),
              messages.end());
}

TEST_F(HandlerTest, ReacquireReplacesAndStopsTheOldSurfaceBeforeReplying) {
    AgentPair& pair = connect();
    // The same connection acquires the same key twice.
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    auto first = only(pair, UUID_A.string() + "@");
    ASSERT_TRUE(first);
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    // The first surface must already be stopped when the second acquire's reply arrives.
    EXPECT_TRUE(stopped(first)) << "stopped before the reply";
    auto second = only(pair, UUID_A.string() + "@");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(stopped(second));
    // Stopping the first surface removed the layer from its context.
    EXPECT_EQ(first->context()->layer(), nullptr);
}

TEST_F(HandlerTest, InvalidateStopsOnlyThatWallpaper) {
    AgentPair& pair = connect();
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_B), smallRequest()), 0));
    auto a = only(pair, UUID_A.string() + "@");
    auto b = only(pair, UUID_B.string() + "@");
    ASSERT_TRUE(a && b);
    // Invalidate replies with one nil value and stops only the surfaces under that id's prefix.
    auto reply = call(pair, "invalidateWithId:reply:", {id(UUID_A)});
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_TRUE(isNil(*reply, 0));
    EXPECT_TRUE(stopped(a));
    EXPECT_FALSE(stopped(b));
    EXPECT_TRUE(surfacesOf(pair, UUID_A.string() + "@").empty());
    // The connection stays open: the wallpaper can come back.
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    EXPECT_EQ(entryCount(), 2u);
}

TEST_F(HandlerTest, SnapshotOfAnUnknownIdIsTheBaseColour) {
    AgentPair& pair = connect();
    // No acquire came first, so no scene exists for the id.
    auto reply = call(pair, "snapshotWithId:reply:", {id(UUID_A)});
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    // The reply is the snapshot object and a nil error.
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_TRUE(isNil(*reply, 1));
    auto snapshot = instanceAt(*reply, 0);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->className(), "WallpaperSnapshotXPC");
    auto surface = surfaceOf(*snapshot);
    ASSERT_TRUE(surface) << "the IOSurface travelled as a descriptor";
    EXPECT_EQ(surface->width(), 1024u);
    EXPECT_EQ(surface->height(), 576u);
    EXPECT_EQ(surface->pixelFormat(), plat::IOSurface::kPixelFormatBGRA);
    std::size_t off = 0;
    // Every pixel of the 1024 × 576 surface is the base colour, and no scene drew.
    for (std::size_t y = 0; y < surface->height(); ++y)
        for (std::size_t x = 0; x < surface->width(); ++x)
            if (!isBaseColorBGRA(surface->baseAddress() + y * surface->bytesPerRow() + x * 4)) ++off;
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(scenes_->snapshots.load(), 0);
}

TEST_F(HandlerTest, SnapshotDrawsTheWallpapersScene) {
    AgentPair& pair = connect();
    // A snapshot of an acquired id asks the id's scene to draw exactly once.
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    auto reply = call(pair, "snapshotWithId:reply:", {id(UUID_A)});
    ASSERT_TRUE(reply.ok());
    auto snapshot = instanceAt(*reply, 0);
    ASSERT_TRUE(snapshot);
    auto surface = surfaceOf(*snapshot);
    ASSERT_TRUE(surface);
    EXPECT_EQ(scenes_->snapshots.load(), 1);
    // The scene's square at its origin is at the lower left.
    const std::uint8_t* p = surface->baseAddress() + 575 * surface->bytesPerRow();
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{255, 255, 255, 255}));
    // Ten pixels to the right, and at the top-left pixel, the base colour shows through.
    EXPECT_TRUE(isBaseColorBGRA(p + 10 * 4));
    EXPECT_TRUE(isBaseColorBGRA(surface->baseAddress()));
}

TEST_F(HandlerTest, FixedMethodsReplyAtOnce) {
    AgentPair& pair = connect();
    struct Row {
        std::string selector;
        std::vector<xpc::Argument> arguments;
        std::optional<bool> boolean; // the reply's Boolean, when it has one
    };
    // An id of another XPC class, wrapping an empty structure.
    ObjectPtr choice = wrap("WallpaperChoiceIDXPC", Reflection::structure("WallpaperChoiceID", {}));
    // Each row is a selector and its arguments, plus the Boolean the reply should carry if it has
    // one. isChoiceDownloaded answers true and canSkipShuffledContent answers false, with an
    // argument or with nil.
    const std::vector<Row> rows = {
        {"addChoiceRequestWithChoiceRequest:onBehalfOfProcess:reply:", {nullptr, nullptr}, nullopt},
        {"removeChoiceRequestWithChoiceRequest:reply:", {nullptr}, nullopt},
        {"selectedChoicesDidChangeFor:reply:", {nullptr}, nullopt},
        {"invokeContextMenuActionWithMenuItemID:groupItemID:reply:",
         {std::make_shared<plat::plist::StringObject>("item"),
          std::make_shared<plat::plist::StringObject>("group")},
         nullopt},
        {"isChoiceDownloadedWith:reply:", {choice}, true},
        {"isChoiceDownloadedWith:reply:", {nullptr}, true},
        {"downloadWithChoiceID:reply:", {choice}, nullopt},
        {"pauseDownloadFor:reply:", {nullptr}, nullopt},
        {"cancelDownloadFor:reply:", {nullptr}, nullopt},
        {"resumeDownloadFor:reply:", {nullptr}, nullopt},
        {"removeDownloadFor:reply:", {nullptr}, nullopt},
        {"migrateSelectedChoiceFor:reply:", {nullptr}, nullopt},
        {"migrateFrom:to:reply:", {nullptr, nullptr}, nullopt},
        {"skipShuffledContentWithId:reply:", {id(UUID_A)}, nullopt},
        {"canSkipShuffledContentWithId:reply:", {id(UUID_A)}, false},
        {"canSkipShuffledContentWithId:reply:", {nullptr}, false},
        {"handleDebugRequestFor:reply:", {nullptr}, nullopt},
        {"handleNotificationWithNamed:reply:", {std::make_shared<plat::plist::StringObject>("n")}, nullopt},
    };
    std::set<std::string> covered;
    for (const Row& row : rows) {
        auto reply = call(pair, row.selector, row.arguments);
        ASSERT_TRUE(reply.ok()) << row.selector << ": " << reply.error().debugDescription();
        const auto* method = xpc::wallpaperExtensionXPCProtocol().find(row.selector);
        ASSERT_TRUE(method && method->reply);
        // The reply must have as many values as the protocol declares for the selector. Booleans
        // are compared with the row, and every other value must be nil.
        ASSERT_EQ(reply->size(), method->reply->size()) << row.selector;
        for (std::size_t i = 0; i < reply->size(); ++i) {
            if (const bool* b = std::get_if<bool>(&(*reply)[i])) {
                ASSERT_TRUE(row.boolean) << row.selector;
                EXPECT_EQ(*b, *row.boolean) << row.selector;
            } else {
                EXPECT_TRUE(isNil(*reply, i)) << row.selector << " value " << i;
            }
        }
        covered.insert(row.selector);
    }
    // There are 18 rows but only 16 distinct selectors, because two selectors appear twice.
    EXPECT_EQ(covered.size(), 16u);
    // None of these methods registers a surface.
    EXPECT_EQ(entryCount(), 0u);
}

TEST_F(HandlerTest, StopSurfacesStopsEachInListOrder) {
    std::vector<std::shared_ptr<WallpaperSurface>> surfaces;
    // Three surfaces keyed by display, made directly rather than through a connection.
    for (std::uint32_t display : {8u, 3u, 5u})
        surfaces.push_back(WallpaperSurface::create("K@" + std::to_string(display), nullptr, display, nullopt,
                                                    false, plat::Size(16, 9), 1, *environment_));
    // A null entry at index 1 checks that null entries are skipped without breaking the order.
    surfaces.insert(surfaces.begin() + 1, nullptr);
    std::vector<std::string> order;
    // The callback records keys in the order it is called and stops each surface.
    stopSurfaces(surfaces, [&](const std::shared_ptr<WallpaperSurface>& surface) {
        order.push_back(surface->key());
        stopSurface(surface);
    });
    // The order is the list order (8, 3, 5), not sorted by display, and the null entry produces no
    // call.
    EXPECT_EQ(order, (std::vector<std::string>{"K@8", "K@3", "K@5"}));
    for (const auto& surface : surfaces) {
        if (surface) {
            EXPECT_TRUE(stopped(surface));
        }
    }
}

TEST_F(HandlerTest, ContextFailureIsErrorOneAndLeavesNothing) {
    auto options = handlerOptions();
    int asked = 0;
    // The context factory always fails and counts how often it is asked.
    options.makeContext = [&](const plat::RemoteContext::Options&) {
        ++asked;
        return std::shared_ptr<plat::RemoteContext>();
    };
    AgentPair& pair = connect(options);
    plat::LogCapture capture;
    auto reply = acquire(pair, id(UUID_A), smallRequest());
    // The reply is a nil object and error code 1.
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_TRUE(isNil(reply, 0));
    EXPECT_EQ(errorAt(reply, 1), plat::Error("CantovelaLiveWallpaper", 1, "CAContext creation failed"));
    // The factory was asked once. Nothing was registered, left pending, built as a scene or logged
    // as an acquire.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(entryCount(), 0u);
    EXPECT_EQ(pendingCount(), 0u);
    EXPECT_TRUE(scenes_->parameters().empty());
    for (const auto& m : capture.messages())
        EXPECT_EQ(m.find("Acquire"), std::string::npos) << m;
}

TEST_F(HandlerTest, ReplyClassesOfAnotherLayoutAreErrorsTwoAndThree) {
    // The reply classes with 24-byte instances; every other class as usual.
    auto runtime = xpc::Runtime::make();
    // Registers every framework class normally except the two reply classes, which follow with
    // 24-byte instances.
    for (const auto& name : xpc::wallpaperFrameworkClassNames()) {
        if (name == "WallpaperRemoteContextXPC" || name == "WallpaperSnapshotXPC") continue;
        ASSERT_TRUE(xpc::registerWallpaperFrameworkClass(*runtime, name).ok()) << name;
    }
    ASSERT_TRUE(
        runtime->registerClass("WallpaperRemoteContextXPC", "NSObject", 24, {{"box", 8, 4}}, {}).ok());
    ASSERT_TRUE(
        runtime->registerClass("WallpaperSnapshotXPC", "NSObject", 24, {{"rawValue", 8, 8}}, {}).ok());
    auto options = handlerOptions();
    options.runtime = runtime;
    AgentPair& pair = connect(options);

    // The remote context class now fails the ivarSlot size check. Acquire fails with error 2
    // before any scene is made, and the registry is left empty.
    auto reply = acquire(pair, id(UUID_A), smallRequest());
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_TRUE(isNil(reply, 0));
    EXPECT_EQ(errorAt(reply, 1),
              plat::Error("CantovelaLiveWallpaper", 2, "WallpaperRemoteContextXPC creation failed"));
    EXPECT_EQ(entryCount(), 0u);
    EXPECT_EQ(pendingCount(), 0u);
    EXPECT_TRUE(scenes_->parameters().empty()) << "no surface is made";

    // The snapshot class has the same fault, so a snapshot fails with error 3.
    auto snapshot = call(pair, "snapshotWithId:reply:", {id(UUID_A)});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_TRUE(isNil(*snapshot, 0));
    EXPECT_EQ(errorAt(*snapshot, 1), plat::Error("CantovelaLiveWallpaper", 3, "Snapshot creation failed"));
}

TEST_F(HandlerTest, AnOlderConnectionIsRefusedAKeyANewerOneHolds) {
    // Both connections share one registry, and the one connected second counts as newer.
    AgentPair& older = connect();
    AgentPair& newer = connect();
    ASSERT_TRUE(instanceAt(acquire(older, id(UUID_A), smallRequest()), 0));
    auto olderSurface = only(older, UUID_A.string() + "@");
    ASSERT_TRUE(olderSurface);

    // The newer connection takes the key over and stops the older surface.
    ASSERT_TRUE(instanceAt(acquire(newer, id(UUID_A), smallRequest()), 0));
    EXPECT_TRUE(stopped(olderSurface));
    EXPECT_TRUE(surfacesOf(older, UUID_A.string() + "@").empty());
    auto newerSurface = only(newer, UUID_A.string() + "@");
    ASSERT_TRUE(newerSurface);

    // The older one cannot take it back.
    auto reply = acquire(older, id(UUID_A), smallRequest());
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_TRUE(isNil(reply, 0));
    EXPECT_EQ(errorAt(reply, 1), plat::Error("NSCocoaErrorDomain", 3072));
    EXPECT_FALSE(stopped(newerSurface));
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(HandlerTest, AnAcquireSupersededWhileBuildingIsCancelledAndItsSurfaceStopped) {
    AgentPair& older = connect();
    AgentPair& newer = connect();
    // The older acquire stops while its scene is being made.
    scenes_->holdNextCreation();
    // Written only by the caller thread and read only after join(), so no lock is needed.
    std::optional<plat::Result<std::vector<xpc::Argument>>> olderReply;
    std::thread caller([&] {
        olderReply.emplace(call(older, "acquireWithId:request:reply:", {id(UUID_A), smallRequest()}));
    });
    // Waits until the older acquire is blocked in creation before the newer one starts.
    ASSERT_TRUE(scenes_->waitHeld());
    // Meanwhile the newer connection acquires and commits the same key.
    ASSERT_TRUE(instanceAt(acquire(newer, id(UUID_A), smallRequest()), 0));
    // Lets the older acquire finish building. It must notice that it was superseded.
    scenes_->release();
    caller.join();
    ASSERT_TRUE(olderReply && olderReply->ok());
    const auto& values = olderReply->value();
    EXPECT_TRUE(isNil(values, 0));
    // The older acquire gets the cancel error instead of a context.
    EXPECT_EQ(errorAt(values, 1), plat::Error("NSCocoaErrorDomain", 3072));
    // Its half-built surface was stopped once, counted by the factory's "stopBackgroundVideo"
    // record. No surface under the key stays with the older connection.
    EXPECT_EQ(scenes_->count("stopBackgroundVideo"), 1u) << "the superseded surface was stopped";
    EXPECT_TRUE(surfacesOf(older, UUID_A.string() + "@").empty());
    auto kept = only(newer, UUID_A.string() + "@");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(stopped(kept));
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(HandlerTest, ClosingOneConnectionLeavesTheOthersSurfaces) {
    AgentPair& first = connect();
    AgentPair& second = connect();
    ASSERT_TRUE(instanceAt(acquire(first, id(UUID_A), smallRequest()), 0));
    ASSERT_TRUE(instanceAt(acquire(second, id(UUID_B), smallRequest()), 0));
    auto a = only(first, UUID_A.string() + "@");
    auto b = only(second, UUID_B.string() + "@");
    ASSERT_TRUE(a && b);
    plat::LogCapture capture;
    // Ending the first connection stops its surfaces and logs one invalidation line. The other
    // connection's entry remains.
    end(first);
    EXPECT_TRUE(stopped(a));
    EXPECT_FALSE(stopped(b));
    EXPECT_EQ(entryCount(), 1u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"WallpaperAgent XPC invalidated"});
    // The closed connection's handler refuses every later acquire.
    {
        // Beginning a registry entry for the closed connection directly fails, so a late request
        // on it cannot register a surface.
        auto acquisition = registry_.withLock(
            [&](SurfaceRegistry& r) { return r.begin("X@0", first.handler->connection()); });
        EXPECT_FALSE(acquisition);
    }
    // The other connection works on.
    ASSERT_TRUE(call(second, "invalidateWithId:reply:", {id(UUID_B)}).ok());
    EXPECT_TRUE(stopped(b));
}

TEST_F(HandlerTest, InterruptionStopsTheSurfacesAndLogsBothLines) {
    AgentPair& pair = connect();
    ASSERT_TRUE(instanceAt(acquire(pair, id(UUID_A), smallRequest()), 0));
    // UUID_B's request has no activity. At acquire it counts as active and starts a timer.
    ASSERT_TRUE(instanceAt(
        acquire(pair, id(UUID_B), creationRequest({destination({sizeNode(64, 36), scaleNode(1)})})), 0));
    auto a = only(pair, UUID_A.string() + "@");
    auto b = only(pair, UUID_B.string() + "@");
    ASSERT_TRUE(a && b);
    plat::LogCapture capture;
    // The agent goes away without invalidating.
    pair.agent.reset();
    // Waits until the handler reports the connection finished before checking its effects.
    ASSERT_TRUE(cantovela::testing::eventually([&] { return pair.finished->load(); }));
    EXPECT_TRUE(stopped(a));
    EXPECT_TRUE(stopped(b));
    // Stopping also cancelled the timer of the active surface.
    b->queue()->sync([&] { EXPECT_FALSE(b->hasTimer()); });
    EXPECT_EQ(entryCount(), 0u);
    EXPECT_FALSE(pair.extension->isValid());
    auto messages = capture.messages();
    // Sorted because the interruption and invalidation lines are not checked in any fixed order.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages,
              (std::vector<std::string>{"WallpaperAgent XPC interrupted", "WallpaperAgent XPC invalidated"}));
}

TEST_F(HandlerTest, ProvideSettingsAnswersWithTheChoiceOrNothing) {
    auto options = handlerOptions();
    // Uses the extension's own bundle, which the test expects to yield a settings models object.
    options.bundle = [] { return std::make_shared<const plat::Bundle>(CANTOVELA_EXTENSION_BUNDLE); };
    AgentPair& pair = connect(options);
    // An empty content type collection is enough for the reply.
    ObjectPtr types = wrap("WallpaperContentTypeSetXPC", Reflection::collection({}));
    auto reply = call(pair, "provideSettingsViewModelsWithContentTypes:reply:", {types});
    ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
    auto models = instanceAt(*reply, 0);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->className(), "WallpaperSettingsViewModelsXPC");
    EXPECT_TRUE(isNil(*reply, 1));

    // A bundle without its icon: no object and no error.
    cantovela::testing::TempDir empty("bundle");
    auto bare = handlerOptions();
    bare.bundle = [path = empty.path()] { return std::make_shared<const plat::Bundle>(path); };
    AgentPair& other = connect(bare);
    plat::LogCapture capture;
    // With no icon to load, the reply carries nil for both the models object and the error.
    reply = call(other, "provideSettingsViewModelsWithContentTypes:reply:", {nullptr});
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_TRUE(isNil(*reply, 0));
    EXPECT_TRUE(isNil(*reply, 1));
}

} // namespace
} // namespace cantovela::host::testing
