// Reflection nodes: builders and their default descriptions, the
// property-list form and its round trip, and the checks on malformed forms
// read from archives (field types, unknown keys, depth and node caps).

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/plist.hpp"
#include "platform/xpc/reflection.hpp"

namespace plat::xpc {
namespace {

using plist::Dictionary;
using plist::Value;

// A fixed UUID parsed once; the dereference requires the literal to parse. Descriptions show it in
// upper case.
const Uuid kUuid = *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// Builds a scalar node and labels it. labelled is called on a temporary here, so no copy is kept.
Reflection scalar(Scalar value, std::string label) {
    return Reflection::scalarValue(std::move(value)).labelled(std::move(label));
}

// The creation request the agent sends, as the contract describes it.
Reflection reflectedCreationRequest() {
    // A structure of three labelled scalars, nested under the request beside two enumerations that
    // have no payload. The "request" case below spells out its full default description.
    Reflection destination = Reflection::structure(
        "WallpaperDestination", {scalar(SizeValue{2560, 1440}, "size"), scalar(2.0, "scaleFactor"),
                                 scalar(std::uint32_t{69734208}, "directDisplayID")});
    return Reflection::structure(
        "WallpaperCreationRequest",
        {std::move(destination).labelled("destination"),
         Reflection::enumeration("WallpaperPresentationMode", "default").labelled("presentationMode"),
         Reflection::enumeration("WallpaperActivityState", "active").labelled("activityState")});
}

// A tree with every kind and scalar type, labels and a description of its
// own somewhere below.
Reflection everyKind() {
    // Uses each scalar type with extreme values where they exist: uint32 max, int64 min, a
    // negative real, quotes in a string and byte 255. It also has an enumeration with a structure
    // payload, both optional states, a collection, an empty structure and a child with its own
    // description.
    return Reflection::structure(
        "Everything",
        {scalar(true, "flag"), scalar(std::uint32_t{4294967295u}, "u32"),
         scalar(std::int64_t{std::numeric_limits<std::int64_t>::min()}, "i64"), scalar(-0.5, "real"),
         scalar(std::string("text with \"quotes\""), "text"), scalar(SizeValue{1.5, 2}, "size"),
         scalar(kUuid, "uuid"), scalar(UrlValue{"file:///tmp/a%20b.png"}, "url"),
         scalar(Bytes{0, 1, 2, 255}, "bytes"),
         Reflection::classInstance("Box", {scalar(std::int64_t{7}, "n")}).labelled("box"),
         Reflection::enumeration("Thumbnail", "image",
                                 Reflection::structure("", {scalar(UrlValue{"file:///icon.png"}, "url")}))
             .labelled("thumbnail"),
         Reflection::optional(Reflection::scalarValue(std::string("x"))).labelled("some"),
         Reflection::optional(std::nullopt).labelled("none"),
         Reflection::collection(
             {Reflection::scalarValue(std::int64_t{1}), Reflection::scalarValue(std::int64_t{2})})
             .labelled("list"),
         Reflection::structure("WallpaperID", {scalar(kUuid, "identifier")})
             .describedAs("custom description")
             .labelled("custom"),
         Reflection::structure("Empty", {})});
}

// Builders set description when the node is built, and defaultDescription recomputes it from the
// node. Both are checked against the same text.
TEST(Reflection, DefaultDescriptions) {
    struct Case {
        const char* name;
        Reflection node;
        std::string description;
    };
    // The cases trace the format. Doubles print with a decimal point (2.0, -1440.0), and very
    // small ones in exponent form (1e-300). Sizes print both sides as doubles, UUIDs in upper case
    // and data as a byte count. A case prints its payload in parentheses, optionals print
    // Optional(...) or nil, and structures print Type(label: value, ...) with no label for
    // unlabelled children. A class instance prints its type name only.
    const std::vector<Case> cases{
        {"true", Reflection::scalarValue(true), "true"},
        {"false", Reflection::scalarValue(false), "false"},
        {"uint32", Reflection::scalarValue(std::uint32_t{4294967295u}), "4294967295"},
        {"int64", Reflection::scalarValue(std::int64_t{-42}), "-42"},
        {"double integral", Reflection::scalarValue(2.0), "2.0"},
        {"double fraction", Reflection::scalarValue(0.25), "0.25"},
        {"double negative", Reflection::scalarValue(-1440.0), "-1440.0"},
        {"double tiny", Reflection::scalarValue(1e-300), "1e-300"},
        {"string", Reflection::scalarValue(std::string("as it is")), "as it is"},
        {"size", Reflection::scalarValue(SizeValue{2560, 1440}), "(2560.0, 1440.0)"},
        {"uuid upper case", Reflection::scalarValue(kUuid), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {"url", Reflection::scalarValue(UrlValue{"https://example.invalid/a?b"}),
         "https://example.invalid/a?b"},
        {"data", Reflection::scalarValue(Bytes(24, 0x61)), "24 bytes"},
        {"case without payload", Reflection::enumeration("WallpaperPresentationMode", "default"), "default"},
        {"case with payload",
         Reflection::enumeration("Thumbnail", "image", Reflection::scalarValue(UrlValue{"file:///i.png"})),
         "image(file:///i.png)"},
        {"optional some", Reflection::optional(Reflection::scalarValue(std::int64_t{3})), "Optional(3)"},
        {"optional none", Reflection::optional(std::nullopt), "nil"},
        {"collection",
         Reflection::collection({Reflection::scalarValue(true), Reflection::scalarValue(false)}),
         "[true, false]"},
        {"empty collection", Reflection::collection({}), "[]"},
        {"structure", Reflection::structure("WallpaperID", {scalar(kUuid, "identifier")}),
         "WallpaperID(identifier: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)"},
        {"unlabelled child",
         Reflection::structure("Pair", {Reflection::scalarValue(std::int64_t{1}), scalar(2.5, "b")}),
         "Pair(1, b: 2.5)"},
        {"empty structure", Reflection::structure("Empty", {}), "Empty()"},
        {"class instance", Reflection::classInstance("Box", {scalar(std::int64_t{1}, "n")}), "Box"},
        {"request", reflectedCreationRequest(),
         "WallpaperCreationRequest(destination: WallpaperDestination(size: (2560.0, 1440.0), scaleFactor: "
         "2.0, "
         "directDisplayID: 69734208), presentationMode: default, activityState: active)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.node.description, c.description) << c.name;
        EXPECT_EQ(defaultDescription(c.node), c.description) << c.name;
    }
}

// Builders relabel their children: an enumeration payload takes the case name, an optional's value
// takes "some", and collection elements lose their labels, whatever label was passed in.
TEST(Reflection, BuildersShapeTheirChildren) {
    Reflection payload =
        Reflection::enumeration("Thumbnail", "image", scalar(UrlValue{"file:///i.png"}, "ignored"));
    EXPECT_TRUE(payload.isEnumeration());
    EXPECT_EQ(payload.caseName, "image");
    ASSERT_EQ(payload.children.size(), 1u);
    EXPECT_EQ(payload.children[0].label, "image");

    Reflection plain = Reflection::enumeration("WallpaperActivityState", "suspended");
    EXPECT_TRUE(plain.children.empty());
    EXPECT_EQ(plain.typeName, "WallpaperActivityState");

    Reflection some = Reflection::optional(scalar(std::int64_t{1}, "x"));
    ASSERT_EQ(some.children.size(), 1u);
    EXPECT_EQ(some.children[0].label, "some");
    EXPECT_TRUE(Reflection::optional(std::nullopt).children.empty());

    Reflection list = Reflection::collection({scalar(std::int64_t{1}, "a"), scalar(std::int64_t{2}, "b")});
    ASSERT_EQ(list.children.size(), 2u);
    EXPECT_FALSE(list.children[0].label.has_value());
    EXPECT_FALSE(list.children[1].label.has_value());

    Reflection value = Reflection::scalarValue(std::uint32_t{5});
    EXPECT_EQ(value.kind, Reflection::Kind::scalar);
    // The scalar's typeName comes from its C++ type: a uint32_t gives "UInt32".
    EXPECT_EQ(value.typeName, "UInt32");
    EXPECT_FALSE(value.label.has_value());
    Reflection labelled = value.labelled("box");
    EXPECT_EQ(labelled.label, "box");
    // Called on an lvalue, labelled returns a labelled copy and leaves the source without a label.
    EXPECT_FALSE(value.label.has_value()) << "labelled() on an lvalue copies";

    // A child's own description is what its parent's default one shows.
    Reflection id = Reflection::structure(
        "Wrapper", {Reflection::structure("WallpaperID", {}).describedAs("id 0f1e2d3c").labelled("id")});
    // The parent's default description uses the child's describedAs text in place of the child's
    // own default "WallpaperID()".
    EXPECT_EQ(id.description, "Wrapper(id: id 0f1e2d3c)");
    // describedAs replaces the node's own description outright, even though the node has a child.
    EXPECT_EQ(std::move(id).describedAs("other").description, "other");
}

// Each tree must come back equal straight from its property-list form and again after being
// written and read in each serialized format.
TEST(Reflection, PlistRoundTripKeepsEveryField) {
    for (const Reflection& tree : {everyKind(), reflectedCreationRequest(), Reflection::scalarValue(true)}) {
        Value form = reflectionToPlist(tree);
        Result<Reflection> back = reflectionFromPlist(form);
        ASSERT_TRUE(back.ok()) << back.error().debugDescription();
        EXPECT_EQ(*back, tree);

        // Through both serialized formats: integers and reals stay apart.
        for (plist::Format format : {plist::Format::binary, plist::Format::xml}) {
            // For example, scaleFactor 2.0 must come back as a real and not as the integer 2; the
            // "double as integer" case below shows the reader would refuse the latter.
            Result<Bytes> bytes = plist::write(form, format);
            ASSERT_TRUE(bytes.ok()) << bytes.error().debugDescription();
            Result<Value> read = plist::read(*bytes);
            ASSERT_TRUE(read.ok()) << read.error().debugDescription();
            Result<Reflection> again = reflectionFromPlist(*read);
            ASSERT_TRUE(again.ok()) << again.error().debugDescription();
            EXPECT_EQ(*again, tree);
        }
    }
}

// Shows the dictionary keys a node uses. "scalar" appears only on scalar nodes and "case" only on
// enumerations. The stored description is the node's computed text.
TEST(Reflection, PlistFormLayout) {
    Value form = reflectionToPlist(
        Reflection::enumeration("Mode", "idle", Reflection::scalarValue(std::uint32_t{3})).labelled("mode"));
    const Dictionary* node = form.asDictionary();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(*node->find("kind"), Value("enumeration"));
    EXPECT_EQ(*node->find("type"), Value("Mode"));
    EXPECT_EQ(*node->find("case"), Value("idle"));
    EXPECT_EQ(*node->find("label"), Value("mode"));
    EXPECT_EQ(*node->find("description"), Value("idle(3)"));
    EXPECT_EQ(node->find("scalar"), nullptr);
    const Value& child = node->find("children")->asArray()->at(0);
    // The scalar's wire tag is the lower-case "uint32", not the node's typeName "UInt32", and its
    // value is a plain integer.
    EXPECT_EQ(*child.find("scalar"), Value(Dictionary{{"type", "uint32"}, {"value", 3}}));
    EXPECT_EQ(child.find("case"), nullptr);

    Value unlabelled = reflectionToPlist(Reflection::structure("S", {}));
    // An unset label leaves the key out instead of storing an empty string.
    EXPECT_EQ(unlabelled.find("label"), nullptr);
}

// A valid node form changed by edit.
Value edited(const std::function<void(Dictionary&)>& edit) {
    // The base form is a structure whose child 0 is a uuid scalar and whose child 1 is an
    // enumeration without payload. child and setScalar rely on these two positions.
    Value form = reflectionToPlist(
        Reflection::structure("WallpaperID", {scalar(kUuid, "identifier"),
                                              Reflection::enumeration("Mode", "idle").labelled("mode")}));
    // The edit works directly on the root dictionary of the form that is returned.
    edit(*form.asDictionary());
    return form;
}

// Does no checks: the node must have a children array with an element at index that is a
// dictionary. That holds for forms built by edited.
Dictionary& child(Dictionary& node, std::size_t index) {
    return *(*node.find("children")->asArray())[index].asDictionary();
}

// Replaces child 0's scalar with any type tag and value pair, so cases can pair a tag with a value
// of the wrong type.
void setScalar(Dictionary& node, Value type, Value value) {
    child(node, 0).set("scalar", Value(Dictionary{{"type", std::move(type)}, {"value", std::move(value)}}));
}

// Every broken form must be refused with the coder's read-corrupt error rather than read partly or
// crash. The unedited form reading at the end shows each failure comes from its edit.
TEST(Reflection, MalformedFormsAreReadCorrupt) {
    struct Case {
        const char* name;
        Value form;
    };
    // The rules these cases show are as follows. Each field has one plist type, with no coercion
    // between booleans, integers and reals. Unknown keys are refused at node, scalar and size
    // level. "case" belongs only to enumerations and "scalar" only to scalar nodes. A uid is not
    // accepted as a string. Integers are range checked: uint32 refuses -1 and 4294967296, and
    // int64 refuses 2^63.
    const std::vector<Case> cases{
        {"not a dictionary", Value(plist::Array{})},
        {"missing kind", edited([](Dictionary& d) { d.erase("kind"); })},
        {"unknown kind", edited([](Dictionary& d) { d.set("kind", "tuple"); })},
        {"kind not a string", edited([](Dictionary& d) { d.set("kind", 1); })},
        {"missing type", edited([](Dictionary& d) { d.erase("type"); })},
        {"type not a string", edited([](Dictionary& d) { d.set("type", Bytes{1}); })},
        {"missing description", edited([](Dictionary& d) { d.erase("description"); })},
        {"description not a string", edited([](Dictionary& d) { d.set("description", true); })},
        {"missing children", edited([](Dictionary& d) { d.erase("children"); })},
        {"children not an array", edited([](Dictionary& d) { d.set("children", Dictionary{}); })},
        {"child not a dictionary",
         edited([](Dictionary& d) { d.set("children", plist::Array{Value("x")}); })},
        {"label not a string", edited([](Dictionary& d) { d.set("label", 3); })},
        {"unknown key", edited([](Dictionary& d) { d.set("extra", "x"); })},
        {"uid in a field", edited([](Dictionary& d) { d.set("description", plist::Uid{1}); })},
        {"case on a structure", edited([](Dictionary& d) { d.set("case", "x"); })},
        {"enumeration without case", edited([](Dictionary& d) { child(d, 1).erase("case"); })},
        {"case not a string", edited([](Dictionary& d) { child(d, 1).set("case", 0); })},
        {"scalar on a structure", edited([](Dictionary& d) {
             d.set("scalar", Dictionary{{"type", "bool"}, {"value", true}});
         })},
        {"scalar without value", edited([](Dictionary& d) { child(d, 0).erase("scalar"); })},
        {"scalar with children", edited([](Dictionary& d) {
             // The added child is itself well formed, so the refusal comes only from a scalar node
             // having children.
             child(d, 0).set("children", plist::Array{reflectionToPlist(Reflection::scalarValue(true))});
         })},
        {"scalar not a dictionary", edited([](Dictionary& d) { child(d, 0).set("scalar", "uuid"); })},
        {"scalar unknown key", edited([](Dictionary& d) {
             child(d, 0).set("scalar", Dictionary{{"type", "bool"}, {"value", true}, {"extra", 1}});
         })},
        {"scalar unknown type", edited([](Dictionary& d) { setScalar(d, "float", 1.0); })},
        {"scalar type not a string", edited([](Dictionary& d) { setScalar(d, 1, 1.0); })},
        {"bool as integer", edited([](Dictionary& d) { setScalar(d, "bool", 1); })},
        {"uint32 too large", edited([](Dictionary& d) { setScalar(d, "uint32", std::int64_t{4294967296}); })},
        {"uint32 negative", edited([](Dictionary& d) { setScalar(d, "uint32", -1); })},
        {"uint32 as real", edited([](Dictionary& d) { setScalar(d, "uint32", 1.0); })},
        {"int64 above range", edited([](Dictionary& d) { setScalar(d, "int64", std::uint64_t{1} << 63); })},
        {"int64 as boolean", edited([](Dictionary& d) { setScalar(d, "int64", false); })},
        {"double as integer", edited([](Dictionary& d) { setScalar(d, "double", 2); })},
        {"string as data", edited([](Dictionary& d) { setScalar(d, "string", Bytes{0x61}); })},
        {"size not a dictionary", edited([](Dictionary& d) {
             setScalar(d, "size", plist::Array{1.0, 2.0});
         })},
        {"size without height", edited([](Dictionary& d) {
             setScalar(d, "size", Dictionary{{"width", 1.0}});
         })},
        {"size with integer side", edited([](Dictionary& d) {
             // Both sides of a size must be reals; an integer height is refused even though it
             // converts without loss.
             setScalar(d, "size", Dictionary{{"width", 1.0}, {"height", 2}});
         })},
        {"size extra key", edited([](Dictionary& d) {
             setScalar(d, "size", Dictionary{{"width", 1.0}, {"height", 2.0}, {"depth", 3.0}});
         })},
        {"uuid malformed", edited([](Dictionary& d) { setScalar(d, "uuid", "0F1E2D3C-4B5A-6978-8796"); })},
        {"uuid as data", edited([](Dictionary& d) { setScalar(d, "uuid", Bytes(16, 0)); })},
        {"url as data", edited([](Dictionary& d) { setScalar(d, "url", Bytes{0x61}); })},
        {"data as string", edited([](Dictionary& d) { setScalar(d, "data", "AAEC"); })},
    };
    for (const Case& c : cases) {
        Result<Reflection> read = reflectionFromPlist(c.form);
        ASSERT_FALSE(read.ok()) << c.name;
        EXPECT_TRUE(read.error().is(kCocoaErrorDomain, plist::kCoderReadCorruptError))
            << c.name << ": " << read.error().debugDescription();
    }
    // The unedited form reads.
    EXPECT_TRUE(reflectionFromPlist(edited([](Dictionary&) {})).ok());
}

// A chain of structures nested levels deep (the root is level 1).
Reflection chain(std::size_t levels) {
    // Starts with a scalar as level 1, and each pass wraps the node in a labelled structure, so
    // levels 3 gives S(c: S(c: true)). Levels 0 and 1 both give a lone scalar.
    Reflection node = Reflection::scalarValue(true);
    for (std::size_t i = 1; i < levels; ++i)
        node = Reflection::structure("S", {std::move(node).labelled("c")});
    return node;
}

TEST(Reflection, DepthAndNodeCaps) {
    // Exactly kMaxReflectionDepth levels are read; one level more is refused.
    EXPECT_TRUE(reflectionFromPlist(reflectionToPlist(chain(kMaxReflectionDepth))).ok());
    Result<Reflection> deep = reflectionFromPlist(reflectionToPlist(chain(kMaxReflectionDepth + 1)));
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().is(kCocoaErrorDomain, plist::kCoderReadCorruptError));

    // The root counts: kMaxReflectionNodes nodes read, one more does not.
    std::vector<Reflection> wide(kMaxReflectionNodes - 1, Reflection::scalarValue(std::int64_t{0}));
    // The collection root plus kMaxReflectionNodes - 1 elements makes exactly kMaxReflectionNodes
    // nodes.
    EXPECT_TRUE(reflectionFromPlist(reflectionToPlist(Reflection::collection(wide))).ok());
    // One more element takes the total one node past the cap.
    wide.push_back(Reflection::scalarValue(std::int64_t{0}));
    Result<Reflection> many = reflectionFromPlist(reflectionToPlist(Reflection::collection(wide)));
    ASSERT_FALSE(many.ok());
    EXPECT_TRUE(many.error().is(kCocoaErrorDomain, plist::kCoderReadCorruptError));

    // Nodes spread over several levels count together.
    std::vector<Reflection> groups(kMaxReflectionNodes / 64, Reflection::collection(std::vector<Reflection>(
                                                                 64, Reflection::scalarValue(false))));
    // The node count adds up over all levels. With a cap of 128, for example, there are two groups
    // of 64 leaves, and 128 leaves plus 2 group nodes plus the root make 131 nodes.
    EXPECT_FALSE(reflectionFromPlist(reflectionToPlist(Reflection::collection(groups))).ok());
}

} // namespace
} // namespace plat::xpc
