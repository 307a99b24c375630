// Reflection nodes: builders, default descriptions and the property-list form.

#include "platform/xpc/reflection.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/plist/keyed_archive.hpp"

namespace plat::xpc {

namespace {

// Every reading fault below goes through this helper, so it is NSCocoaErrorDomain with the coder's
// read-corrupt code, and the text gets a "reflection: " prefix that shows where the property list
// was refused.
Error corrupt(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderReadCorruptError,
                 "reflection: " + std::move(description));
}

// Gives the Double text that the descriptions use; NaN and the infinities are spelled out because
// neither to_chars form below is used for them.
std::string formatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Integral values below 2^53 print in full with ".0", the rest in their
    // shortest round-trip form.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // Integral values under 2^53 take this path: fixed format with no fraction digits, then
        // ".0" appended, so 2.0 gives "2" and then "2.0". Integral values of 2^53 or more skip it,
        // so 1e20 comes out in the shortest form below.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
        // If to_chars reports an error, the text is "0.0" rather than a partial buffer.
        if (ec != std::errc()) return "0.0";
        return std::string(buf, end) + ".0";
    }
    char buf[64];
    // Without a format argument, to_chars writes the shortest text that reads back to the same
    // double, so 0.25 gives "0.25".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0.0";
    return std::string(buf, end);
}

// Turns a scalar into the text that becomes a scalar node's default description; each variant
// alternative has its own overload, so adding an alternative to Scalar will not compile until it
// gets a case here.
std::string scalarDescription(const Scalar& value) {
    struct Describe {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::uint32_t n) const { return std::to_string(n); }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(double x) const { return formatDouble(x); }
        std::string operator()(const std::string& s) const { return s; }
        // A size becomes its two Doubles in parentheses, so width 3 and height 4.5 give "(3.0,
        // 4.5)".
        std::string operator()(const SizeValue& s) const {
            return "(" + formatDouble(s.width) + ", " + formatDouble(s.height) + ")";
        }
        std::string operator()(const Uuid& u) const { return u.string(); }
        std::string operator()(const UrlValue& u) const { return u.absolute; }
        // Data is described only by its length, so a 12-byte payload gives "12 bytes" and none of
        // its content.
        std::string operator()(const Bytes& b) const { return std::to_string(b.size()) + " bytes"; }
    };
    return std::visit(Describe{}, value);
}

// Joins children for a structure's default description, with ", " between them; a labelled child
// gets "label: " in front. Children x=1 and y=2 give "x: 1, y: 2", and an unlabelled child shows
// only its description.
std::string childList(const std::vector<Reflection>& children) {
    std::string out;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ", ";
        if (children[i].label) out += *children[i].label + ": ";
        out += children[i].description;
    }
    return out;
}

// Every builder ends here; the node is taken by value and moved back out, so its children are not
// copied.
Reflection withDefaultDescription(Reflection node) {
    node.description = defaultDescription(node);
    return node;
}

// ---- Property-list form ----

constexpr std::string_view kindName(Reflection::Kind kind) {
    // These names are the "kind" values of the property-list form; classInstance is written as
    // "class", which differs from the enumerator's name.
    switch (kind) {
    case Reflection::Kind::structure:
        return "structure";
    case Reflection::Kind::classInstance:
        return "class";
    case Reflection::Kind::enumeration:
        return "enumeration";
    case Reflection::Kind::optional:
        return "optional";
    case Reflection::Kind::collection:
        return "collection";
    case Reflection::Kind::scalar:
        return "scalar";
    }
    // Reached only for a value outside the six enumerators.
    return "structure";
}

// Inverts kindName by trying all six kinds, so every name that kindName writes reads back to its
// kind; any other text, including "classInstance", yields nullopt.
std::optional<Reflection::Kind> kindFromName(std::string_view name) {
    using Kind = Reflection::Kind;
    for (Kind kind : {Kind::structure, Kind::classInstance, Kind::enumeration, Kind::optional,
                      Kind::collection, Kind::scalar})
        if (kindName(kind) == name) return kind;
    return std::nullopt;
}

// Writes a scalar as a {"type", "value"} dictionary; the type tag is what scalarFromPlist switches
// on, so the tags here and there must stay in step.
plist::Value scalarToPlist(const Scalar& value) {
    struct Encode {
        plist::Dictionary operator()(bool b) const { return {{"type", "bool"}, {"value", b}}; }
        plist::Dictionary operator()(std::uint32_t n) const { return {{"type", "uint32"}, {"value", n}}; }
        plist::Dictionary operator()(std::int64_t n) const { return {{"type", "int64"}, {"value", n}}; }
        plist::Dictionary operator()(double x) const { return {{"type", "double"}, {"value", x}}; }
        plist::Dictionary operator()(const std::string& s) const {
            return {{"type", "string"}, {"value", s}};
        }
        plist::Dictionary operator()(const SizeValue& s) const {
            // A size's value is a nested dictionary rather than an array, which lets the reader
            // require exactly "width" and "height".
            return {{"type", "size"}, {"value", plist::Dictionary{{"width", s.width}, {"height", s.height}}}};
        }
        plist::Dictionary operator()(const Uuid& u) const {
            // A UUID is stored as its text and parsed back with Uuid::parse when read.
            return {{"type", "uuid"}, {"value", u.string()}};
        }
        plist::Dictionary operator()(const UrlValue& u) const {
            return {{"type", "url"}, {"value", u.absolute}};
        }
        plist::Dictionary operator()(const Bytes& b) const { return {{"type", "data"}, {"value", b}}; }
    };
    return plist::Value(std::visit(Encode{}, value));
}

// Fails when dict holds a key outside allowed.
Result<void> onlyKeys(const plist::Dictionary& dict, std::initializer_list<std::string_view> allowed,
                      std::string_view what) {
    // Only refuses unknown keys; a key from the allowed list may be absent, and each caller checks
    // the keys it requires. The error names the first unexpected key met in the dictionary's
    // iteration order.
    for (const auto& [key, value] : dict) {
        bool known = false;
        for (std::string_view name : allowed)
            known = known || key == name;
        if (!known) return corrupt(std::string(what) + " has an unexpected key \"" + key + "\"");
    }
    return success();
}

// Reads the form that scalarToPlist writes; the reader accepts a scalar only when its "type" is
// one of the nine tags and the "value" has the matching plist type.
Result<Scalar> scalarFromPlist(const plist::Value& value) {
    const plist::Dictionary* dict = value.asDictionary();
    if (!dict) return corrupt("scalar is not a dictionary");
    // Unknown keys are refused before the required ones are looked up, so a dictionary with an
    // extra key fails on that key even when "type" or "value" is missing too.
    if (auto checked = onlyKeys(*dict, {"type", "value"}, "scalar"); !checked) return checked.error();
    const plist::Value* typeValue = dict->find("type");
    const std::string* type = typeValue ? typeValue->asString() : nullptr;
    const plist::Value* v = dict->find("value");
    if (!type) return corrupt("scalar has no type");
    if (!v) return corrupt("scalar has no value");
    if (*type == "bool") {
        if (auto b = v->asBool()) return Scalar(*b);
        return corrupt("bool scalar is not a boolean");
    }
    if (*type == "uint32") {
        // The value is read as an unsigned 64-bit integer and then range-checked, so 4294967295 is
        // accepted and 4294967296 fails.
        auto n = v->asUInt64();
        if (n && *n <= std::numeric_limits<std::uint32_t>::max())
            return Scalar(static_cast<std::uint32_t>(*n));
        return corrupt("uint32 scalar is not an integer in range");
    }
    if (*type == "int64") {
        if (auto n = v->asInt64()) return Scalar(*n);
        return corrupt("int64 scalar is not an integer in range");
    }
    if (*type == "double") {
        if (auto x = v->asReal()) return Scalar(*x);
        return corrupt("double scalar is not a real");
    }
    if (*type == "string") {
        if (const std::string* s = v->asString()) return Scalar(*s);
        return corrupt("string scalar is not a string");
    }
    if (*type == "size") {
        const plist::Dictionary* size = v->asDictionary();
        if (!size) return corrupt("size scalar is not a dictionary");
        // The same exact-key rule applies one level down, so a size with a third key such as
        // "depth" is refused.
        if (auto checked = onlyKeys(*size, {"width", "height"}, "size scalar"); !checked)
            return checked.error();
        const plist::Value* width = size->find("width");
        const plist::Value* height = size->find("height");
        std::optional<double> w = width ? width->asReal() : std::nullopt;
        std::optional<double> h = height ? height->asReal() : std::nullopt;
        if (!w || !h) return corrupt("size scalar needs real width and height");
        return Scalar(SizeValue{*w, *h});
    }
    if (*type == "uuid") {
        const std::string* s = v->asString();
        // A missing string and a string that does not parse as a UUID give the same error.
        std::optional<Uuid> uuid = s ? Uuid::parse(*s) : std::nullopt;
        if (!uuid) return corrupt("uuid scalar is not a UUID");
        return Scalar(*uuid);
    }
    if (*type == "url") {
        if (const std::string* s = v->asString()) return Scalar(UrlValue{*s});
        return corrupt("url scalar is not a string");
    }
    if (*type == "data") {
        if (const Bytes* b = v->asData()) return Scalar(*b);
        return corrupt("data scalar is not data");
    }
    // Every known tag returns above, so only an unrecognised tag gets here; the error quotes it.
    return corrupt("unknown scalar type \"" + *type + "\"");
}

// Returns null both when the key is absent and when its value is not a string, so callers report
// either case with one message.
const std::string* stringField(const plist::Dictionary& dict, std::string_view key) {
    const plist::Value* value = dict.find(key);
    return value ? value->asString() : nullptr;
}

// depth is the level of this node, with the root at 1. nodes is one counter shared by the whole
// recursion, so the node limit caps the size of the tree and not only one branch.
Result<Reflection> nodeFromPlist(const plist::Value& value, std::size_t depth, std::size_t& nodes) {
    // The depth is checked before the node is counted, so a chain of 32 nested nodes is read and
    // the 33rd level is refused.
    if (depth > kMaxReflectionDepth)
        return corrupt("nested deeper than " + std::to_string(kMaxReflectionDepth) + " levels");
    // The counter goes up before the node is checked, so the 4097th dictionary met fails even if
    // it would be malformed anyway.
    if (++nodes > kMaxReflectionNodes)
        return corrupt("more than " + std::to_string(kMaxReflectionNodes) + " nodes");
    const plist::Dictionary* dict = value.asDictionary();
    if (!dict) return corrupt("node is not a dictionary");
    if (auto checked =
            onlyKeys(*dict, {"kind", "type", "children", "description", "label", "case", "scalar"}, "node");
        !checked)
        return checked.error();

    // Four fields are required on every node: a valid kind, a type string, a description string
    // and a children array, which may be empty.
    const std::string* kindText = stringField(*dict, "kind");
    std::optional<Reflection::Kind> kind = kindText ? kindFromName(*kindText) : std::nullopt;
    if (!kind) return corrupt("node has no valid kind");
    const std::string* type = stringField(*dict, "type");
    if (!type) return corrupt("node has no type name");
    const std::string* description = stringField(*dict, "description");
    if (!description) return corrupt("node has no description");
    const plist::Value* childrenValue = dict->find("children");
    const plist::Array* children = childrenValue ? childrenValue->asArray() : nullptr;
    if (!children) return corrupt("node has no children array");

    Reflection node;
    node.kind = *kind;
    node.typeName = *type;
    // The stored description is kept as it is and not rebuilt from the children, so a description
    // set with describedAs survives a round trip.
    node.description = *description;
    // A label is optional, but when present it must be a string.
    if (const plist::Value* label = dict->find("label")) {
        if (!label->isString()) return corrupt("label is not a string");
        node.label = *label->asString();
    }
    const plist::Value* caseName = dict->find("case");
    // "case" is required on enumerations and refused on all other kinds, matching what
    // reflectionToPlist writes.
    if (*kind == Reflection::Kind::enumeration) {
        if (!caseName || !caseName->isString()) return corrupt("enumeration has no case name");
        node.caseName = *caseName->asString();
    } else if (caseName) {
        return corrupt("case name on a node that is no enumeration");
    }
    const plist::Value* scalar = dict->find("scalar");
    // "scalar" is required on scalar nodes and refused on other kinds; a scalar node must also
    // have an empty children array.
    if (*kind == Reflection::Kind::scalar) {
        if (!scalar) return corrupt("scalar node has no value");
        Result<Scalar> parsed = scalarFromPlist(*scalar);
        if (!parsed) return parsed.error();
        node.scalar = std::move(*parsed);
        if (!children->empty()) return corrupt("scalar node has children");
    } else if (scalar) {
        return corrupt("scalar value on a node that is no scalar");
    }
    node.children.reserve(children->size());
    // Children are read in order one level deeper, and the first failure aborts the whole read and
    // returns that child's error.
    for (const plist::Value& child : *children) {
        Result<Reflection> parsed = nodeFromPlist(child, depth + 1, nodes);
        if (!parsed) return parsed.error();
        node.children.push_back(std::move(*parsed));
    }
    return node;
}

} // namespace

// ---- Builders ----

Reflection Reflection::structure(std::string typeName, std::vector<Reflection> children) {
    // Children keep their labels as given; the default description lists them through childList.
    Reflection node;
    node.kind = Kind::structure;
    node.typeName = std::move(typeName);
    node.children = std::move(children);
    return withDefaultDescription(std::move(node));
}

// Built like a structure, but its default description is only the type name, so the children do
// not appear in it.
Reflection Reflection::classInstance(std::string typeName, std::vector<Reflection> children) {
    Reflection node;
    node.kind = Kind::classInstance;
    node.typeName = std::move(typeName);
    node.children = std::move(children);
    return withDefaultDescription(std::move(node));
}

Reflection Reflection::enumeration(std::string typeName, std::string caseName,
                                   std::optional<Reflection> payload) {
    Reflection node;
    node.kind = Kind::enumeration;
    node.typeName = std::move(typeName);
    node.caseName = std::move(caseName);
    // The payload's label is overwritten with the case name, so a payload labelled "x" ends up
    // labelled with the case name instead.
    if (payload) {
        payload->label = node.caseName;
        node.children.push_back(std::move(*payload));
    }
    return withDefaultDescription(std::move(node));
}

// The type name is always "Optional"; a wrapped value becomes the one child and any label it had
// is replaced by "some".
Reflection Reflection::optional(std::optional<Reflection> wrapped) {
    Reflection node;
    node.kind = Kind::optional;
    node.typeName = "Optional";
    if (wrapped) {
        wrapped->label = "some";
        node.children.push_back(std::move(*wrapped));
    }
    return withDefaultDescription(std::move(node));
}

Reflection Reflection::collection(std::vector<Reflection> elements) {
    Reflection node;
    node.kind = Kind::collection;
    node.typeName = "Array";
    // Labels are cleared because collection elements are unlabelled children.
    for (Reflection& element : elements)
        element.label.reset();
    node.children = std::move(elements);
    return withDefaultDescription(std::move(node));
}

Reflection Reflection::scalarValue(Scalar value) {
    Reflection node;
    node.kind = Kind::scalar;
    // The type name comes from the variant alternative, so for example a SizeValue gets "CGSize"
    // and an int64_t gets "Int64".
    struct TypeName {
        const char* operator()(bool) const { return "Bool"; }
        const char* operator()(std::uint32_t) const { return "UInt32"; }
        const char* operator()(std::int64_t) const { return "Int64"; }
        const char* operator()(double) const { return "Double"; }
        const char* operator()(const std::string&) const { return "String"; }
        const char* operator()(const SizeValue&) const { return "CGSize"; }
        const char* operator()(const Uuid&) const { return "UUID"; }
        const char* operator()(const UrlValue&) const { return "URL"; }
        const char* operator()(const Bytes&) const { return "Data"; }
    };
    node.typeName = std::visit(TypeName{}, value);
    node.scalar = std::move(value);
    return withDefaultDescription(std::move(node));
}

// This overload copies the whole subtree. Only the label changes; the description stays as it was,
// and a parent built earlier keeps its old text.
Reflection Reflection::labelled(std::string newLabel) const& {
    Reflection copy = *this;
    copy.label = std::move(newLabel);
    return copy;
}

// The rvalue overload moves the node instead of copying its children.
Reflection Reflection::labelled(std::string newLabel) && {
    label = std::move(newLabel);
    return std::move(*this);
}

// Replaces the description only; a parent built afterwards takes this text into its own default
// description.
Reflection Reflection::describedAs(std::string newDescription) && {
    description = std::move(newDescription);
    return std::move(*this);
}

// Builds a node's description from its children's stored descriptions without walking further
// down, so the result depends on what those descriptions are when this runs.
std::string defaultDescription(const Reflection& node) {
    switch (node.kind) {
    case Reflection::Kind::structure:
        return node.typeName + "(" + childList(node.children) + ")";
    case Reflection::Kind::classInstance:
        return node.typeName;
    case Reflection::Kind::enumeration:
        if (node.children.empty()) return node.caseName;
        // Only the first child is used, and without its label, so a case "some" with payload 3
        // gives "some(3)" rather than "some(some: 3)".
        return node.caseName + "(" + node.children.front().description + ")";
    case Reflection::Kind::optional:
        if (node.children.empty()) return "nil";
        return "Optional(" + node.children.front().description + ")";
    // Labels are left out here, unlike structures, so elements 1 and 2 give "[1, 2]" and no
    // elements give "[]".
    case Reflection::Kind::collection: {
        std::string out = "[";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i > 0) out += ", ";
            out += node.children[i].description;
        }
        return out + "]";
    }
    case Reflection::Kind::scalar:
        // A scalar node without a value is described as an empty string.
        return node.scalar ? scalarDescription(*node.scalar) : std::string();
    }
    return {};
}

// Writes one node and recurses into its children; the output depth is not limited, and the reader
// caps it.
plist::Value reflectionToPlist(const Reflection& node) {
    plist::Dictionary dict;
    // appendUnchecked is enough because each key is appended at most once per node.
    dict.appendUnchecked("kind", plist::Value(kindName(node.kind)));
    dict.appendUnchecked("type", plist::Value(node.typeName));
    if (node.label) dict.appendUnchecked("label", plist::Value(*node.label));
    // "case" is written for every enumeration, even when caseName is empty, and never for other
    // kinds, so a caseName on another kind is dropped rather than causing a later read error.
    if (node.kind == Reflection::Kind::enumeration) dict.appendUnchecked("case", plist::Value(node.caseName));
    // "scalar" is written only for scalar-kind nodes, so a scalar value on any other kind is
    // dropped in the same way.
    if (node.kind == Reflection::Kind::scalar && node.scalar)
        dict.appendUnchecked("scalar", scalarToPlist(*node.scalar));
    plist::Array children;
    children.reserve(node.children.size());
    for (const Reflection& child : node.children)
        children.push_back(reflectionToPlist(child));
    // "children" and "description" are always written, because the reader requires both on every
    // node.
    dict.appendUnchecked("children", plist::Value(std::move(children)));
    dict.appendUnchecked("description", plist::Value(node.description));
    return plist::Value(std::move(dict));
}

// Each call starts the depth at 1 and a fresh node counter, so both limits apply to one tree at a
// time.
Result<Reflection> reflectionFromPlist(const plist::Value& value) {
    std::size_t nodes = 0;
    return nodeFromPlist(value, 1, nodes);
}

} // namespace plat::xpc
