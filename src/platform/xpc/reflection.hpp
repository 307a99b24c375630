#pragma once
// Reflection of values: what a mirror of a value shows. A node has an
// optional label (as a child of another node), a kind, ordered children and a
// textual description. The agent's request and id objects wrap such a value;
// readers find fields by label.
//
// Default descriptions follow the usual textual forms: a structure
// "Type(label: child, ...)", a class instance its type's name, an
// enumeration case "name" or "name(payload)" (a case without payload is
// described by its bare name, which readers take as the case name), an
// optional "Optional(x)" or "nil", a collection "[a, b]", a Bool
// "true"/"false", integers in decimal, a Double in its shortest form with
// ".0" when integral ("2.0", "0.25"), a UUID in upper case, a size "(w, h)",
// a URL its absolute text, data "N bytes", a string as it is. A node may
// carry another description than its default one; a parent's default
// description is built from its children's descriptions.
//
// An optional with a value has one child labelled "some"; a collection's
// elements are unlabelled children; scalars have no children.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace plat::xpc {

struct SizeValue {
    double width = 0;
    double height = 0;
    friend bool operator==(const SizeValue&, const SizeValue&) = default;
};

struct UrlValue {
    std::string absolute;
    friend bool operator==(const UrlValue&, const UrlValue&) = default;
};

// Typed scalars: Bool, UInt32, Int64, Double, String, size, UUID, URL, Data.
using Scalar =
    std::variant<bool, std::uint32_t, std::int64_t, double, std::string, SizeValue, Uuid, UrlValue, Bytes>;

struct Reflection {
    enum class Kind { structure, classInstance, enumeration, optional, collection, scalar };

    std::optional<std::string> label;
    Kind kind = Kind::structure;
    // The type's name (structures, classes, enumerations); may be empty.
    std::string typeName;
    // Enumerations: the case's name.
    std::string caseName;
    // Scalars: the value.
    std::optional<Scalar> scalar;
    std::vector<Reflection> children;
    std::string description;

    friend bool operator==(const Reflection&, const Reflection&) = default;

    // Builders; each fills the default description.
    static Reflection structure(std::string typeName, std::vector<Reflection> children);
    static Reflection classInstance(std::string typeName, std::vector<Reflection> children);
    // A case without payload has no children; with a payload the payload
    // is its one child, labelled with the case name.
    static Reflection enumeration(std::string typeName, std::string caseName,
                                  std::optional<Reflection> payload = std::nullopt);
    static Reflection optional(std::optional<Reflection> wrapped);
    static Reflection collection(std::vector<Reflection> elements);
    static Reflection scalarValue(Scalar value);

    // This node with a label (as a child).
    Reflection labelled(std::string label) const&;
    Reflection labelled(std::string label) &&;
    // This node with another description.
    Reflection describedAs(std::string description) &&;

    // Display style: enumeration for enumeration nodes.
    bool isEnumeration() const { return kind == Kind::enumeration; }
};

// The default description of a node (what the builders set).
std::string defaultDescription(const Reflection& node);

// Limits on reflection trees read from archives.
inline constexpr std::size_t kMaxReflectionDepth = 32;
inline constexpr std::size_t kMaxReflectionNodes = 4096;

// Property-list form of a tree, as wrapper objects archive it, and back.
// Each node is a dictionary:
//   "kind": "structure" | "class" | "enumeration" | "optional" | "collection" | "scalar"
//   "type": string, "children": [node], "description": string,
//   "label": string (only when labelled),
//   "case": string (enumerations only),
//   "scalar": {"type": "bool"|"uint32"|"int64"|"double"|"string"|"size"|"uuid"|"url"|"data",
//              "value": boolean | integer | real | string | {"width": real, "height": real} | data}
//             (scalars only; a UUID as its text).
// Reading accepts exactly these keys, checks every field's type and range,
// refuses children under a scalar, and caps the depth (kMaxReflectionDepth
// levels, the root being 1) and the node count; a fault is Cocoa 4864.
plist::Value reflectionToPlist(const Reflection& node);
Result<Reflection> reflectionFromPlist(const plist::Value& value);

} // namespace plat::xpc
