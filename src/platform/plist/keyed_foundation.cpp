// Foundation objects of keyed archives: how they encode, the classes that
// decode them, and their conversion to and from property-list values.

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/keyed_internal.hpp"

namespace plat::plist {

using keyed::invalidValue;
using keyed::readCorrupt;

bool isKindOf(const Object& object, std::string_view className) {
    if (object.className() == className) return true;
    for (const std::string& name : object.superclassNames())
        if (name == className) return true;
    return false;
}

std::shared_ptr<NumberObject> NumberObject::make(Value number) {
    if (!number.isBool() && !number.isNumber()) return nullptr;
    return std::shared_ptr<NumberObject>(new NumberObject(std::move(number)));
}

ObjectPtr DictionaryObject::find(std::string_view key) const {
    for (const Entry& entry : entries_)
        if (entry.first == key) return entry.second;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Encoding

void DateObject::encode(Coder& coder) const {
    if (KeyedArchiver* archiver = coder.asKeyedArchiver()) archiver->encodeDouble(value_.seconds, "NS.time");
}

void ArrayObject::encode(Coder& coder) const {
    KeyedArchiver* archiver = coder.asKeyedArchiver();
    if (!archiver) return;
    if (std::any_of(elements_.begin(), elements_.end(), [](const ObjectPtr& e) { return !e; })) {
        archiver->failWithError(invalidValue("an array holds nil"));
        return;
    }
    archiver->encodeObjects(elements_, "NS.objects");
}

void DictionaryObject::encode(Coder& coder) const {
    KeyedArchiver* archiver = coder.asKeyedArchiver();
    if (!archiver) return;
    std::vector<ObjectPtr> keys;
    std::vector<ObjectPtr> values;
    std::set<std::string_view> seen;
    keys.reserve(entries_.size());
    values.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        if (!entry.second) {
            archiver->failWithError(invalidValue("a dictionary holds nil for \"" + entry.first + "\""));
            return;
        }
        if (!seen.insert(entry.first).second) {
            archiver->failWithError(invalidValue("a dictionary holds \"" + entry.first + "\" twice"));
            return;
        }
        keys.push_back(std::make_shared<StringObject>(entry.first));
        values.push_back(entry.second);
    }
    archiver->encodeObjects(keys, "NS.keys");
    archiver->encodeObjects(values, "NS.objects");
}

void UrlObject::encode(Coder& coder) const {
    KeyedArchiver* archiver = coder.asKeyedArchiver();
    if (!archiver) return;
    archiver->encodeObject(base_, "NS.base");
    archiver->encodeString(relative_, "NS.relative");
}

void ErrorObject::encode(Coder& coder) const {
    KeyedArchiver* archiver = coder.asKeyedArchiver();
    if (!archiver) return;
    archiver->encodeInt64(error_.code, "NSCode");
    archiver->encodeString(error_.domain, "NSDomain");
    std::vector<DictionaryObject::Entry> info;
    if (!error_.description.empty())
        info.emplace_back("NSLocalizedDescription", std::make_shared<StringObject>(error_.description));
    if (error_.underlying)
        info.emplace_back("NSUnderlyingError", std::make_shared<ErrorObject>(*error_.underlying));
    if (!info.empty())
        archiver->encodeObject(std::make_shared<DictionaryObject>(std::move(info)), "NSUserInfo");
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using MakeFn = ObjectPtr (*)(KeyedUnarchiver&);

class FoundationClass final : public DecodableClass {
  public:
    FoundationClass(std::string name, std::vector<std::string> superclasses, MakeFn make)
        : name_(std::move(name)), superclasses_(std::move(superclasses)), make_(make) {}
    std::string name() const override { return name_; }
    std::vector<std::string> superclassNames() const override { return superclasses_; }
    bool supportsSecureCoding() const override { return true; }
    ObjectPtr make(KeyedUnarchiver& coder) const override { return make_(coder); }

  private:
    std::string name_;
    std::vector<std::string> superclasses_;
    MakeFn make_;
};

// A string stored inline or as a string object.
std::optional<std::string> inlineOrObjectString(KeyedUnarchiver& coder, std::string_view key) {
    const Value* stored = coder.storedValue(key);
    if (stored && stored->isString()) return *stored->asString();
    return coder.decodeString(key);
}

// Plain strings, numbers and data never reach these: the unarchiver makes
// them directly. These read the dictionary forms.
ObjectPtr makeString(KeyedUnarchiver& coder) {
    if (!coder.containsValue("NS.string")) {
        coder.failWithError(readCorrupt("keyed archive: string object without \"NS.string\""));
        return nullptr;
    }
    std::optional<std::string> text = inlineOrObjectString(coder, "NS.string");
    if (!text) {
        if (!coder.error()) coder.failWithError(readCorrupt("keyed archive: \"NS.string\" is not a string"));
        return nullptr;
    }
    return std::make_shared<StringObject>(std::move(*text));
}

ObjectPtr makeNumber(KeyedUnarchiver& coder) {
    coder.failWithError(readCorrupt("keyed archive: number object that is not a plain number"));
    return nullptr;
}

ObjectPtr makeData(KeyedUnarchiver& coder) {
    const Value* stored = coder.storedValue("NS.bytes");
    if (!stored || !stored->isData()) {
        coder.failWithError(readCorrupt("keyed archive: data object without data under \"NS.bytes\""));
        return nullptr;
    }
    return std::make_shared<DataObject>(*stored->asData());
}

ObjectPtr makeDate(KeyedUnarchiver& coder) {
    const Value* stored = coder.storedValue("NS.time");
    std::optional<double> seconds = stored ? stored->asNumber() : std::nullopt;
    if (!seconds) {
        coder.failWithError(readCorrupt("keyed archive: date object without a number under \"NS.time\""));
        return nullptr;
    }
    return std::make_shared<DateObject>(Date{*seconds});
}

ObjectPtr makeArray(KeyedUnarchiver& coder) {
    std::vector<ObjectPtr> elements;
    if (coder.containsValue("NS.objects")) {
        std::optional<std::vector<ObjectPtr>> decoded = coder.decodeObjects("NS.objects");
        if (!decoded) return nullptr;
        elements = std::move(*decoded);
    }
    return std::make_shared<ArrayObject>(std::move(elements));
}

ObjectPtr makeDictionary(KeyedUnarchiver& coder) {
    std::vector<ObjectPtr> keys;
    std::vector<ObjectPtr> values;
    if (coder.containsValue("NS.keys")) {
        std::optional<std::vector<ObjectPtr>> decoded = coder.decodeObjects("NS.keys");
        if (!decoded) return nullptr;
        keys = std::move(*decoded);
    }
    if (coder.containsValue("NS.objects")) {
        std::optional<std::vector<ObjectPtr>> decoded = coder.decodeObjects("NS.objects");
        if (!decoded) return nullptr;
        values = std::move(*decoded);
    }
    if (keys.size() != values.size()) {
        coder.failWithError(readCorrupt("keyed archive: dictionary with " + std::to_string(keys.size()) +
                                        " keys and " + std::to_string(values.size()) + " objects"));
        return nullptr;
    }
    std::vector<DictionaryObject::Entry> entries;
    entries.reserve(keys.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto* key = dynamic_cast<const StringObject*>(keys[i].get());
        if (!key) {
            coder.failWithError(
                readCorrupt("keyed archive: dictionary key of class " + keys[i]->className()));
            return nullptr;
        }
        if (!seen.insert(key->value()).second) {
            coder.failWithError(readCorrupt("keyed archive: dictionary key \"" + key->value() + "\" twice"));
            return nullptr;
        }
        entries.emplace_back(key->value(), std::move(values[i]));
    }
    return std::make_shared<DictionaryObject>(std::move(entries));
}

ObjectPtr makeNull(KeyedUnarchiver&) {
    return std::make_shared<NullObject>();
}

ObjectPtr makeUrl(KeyedUnarchiver& coder) {
    std::shared_ptr<UrlObject> base;
    if (coder.containsValue("NS.base")) {
        static const ClassSet urlClasses{"NSURL"};
        ObjectPtr decoded = coder.decodeObject(urlClasses, "NS.base");
        if (coder.error()) return nullptr;
        if (decoded) {
            base = std::dynamic_pointer_cast<UrlObject>(decoded);
            if (!base) {
                coder.failWithError(readCorrupt("keyed archive: URL base of class " + decoded->className()));
                return nullptr;
            }
        }
    }
    std::optional<std::string> relative = coder.decodeString("NS.relative");
    if (!relative) {
        if (!coder.error()) coder.failWithError(readCorrupt("keyed archive: URL without \"NS.relative\""));
        return nullptr;
    }
    return std::make_shared<UrlObject>(std::move(*relative), std::move(base));
}

ObjectPtr makeError(KeyedUnarchiver& coder) {
    const Value* code = coder.storedValue("NSCode");
    if (!code || !code->asInt64()) {
        coder.failWithError(readCorrupt("keyed archive: error without an integer under \"NSCode\""));
        return nullptr;
    }
    std::optional<std::string> domain = coder.decodeString("NSDomain");
    if (!domain) {
        if (!coder.error()) coder.failWithError(readCorrupt("keyed archive: error without \"NSDomain\""));
        return nullptr;
    }
    Error error(std::move(*domain), *code->asInt64());
    if (coder.containsValue("NSUserInfo")) {
        static const ClassSet infoClasses{"NSDictionary", "NSArray", "NSString", "NSNumber",
                                          "NSData",       "NSDate",  "NSURL",    "NSError"};
        ObjectPtr decoded = coder.decodeObject(infoClasses, "NSUserInfo");
        if (coder.error()) return nullptr;
        if (decoded) {
            const auto* info = dynamic_cast<const DictionaryObject*>(decoded.get());
            if (!info) {
                coder.failWithError(
                    readCorrupt("keyed archive: error user info of class " + decoded->className()));
                return nullptr;
            }
            if (const auto* text =
                    dynamic_cast<const StringObject*>(info->find("NSLocalizedDescription").get()))
                error.description = text->value();
            if (const auto* inner = dynamic_cast<const ErrorObject*>(info->find("NSUnderlyingError").get()))
                error.underlying = std::make_shared<const Error>(inner->error());
        }
    }
    return std::make_shared<ErrorObject>(std::move(error));
}

} // namespace

ClassPtr foundationClass(std::string_view name) {
    static const std::array<ClassPtr, 13> classes{
        std::make_shared<FoundationClass>("NSString", std::vector<std::string>{"NSObject"}, makeString),
        std::make_shared<FoundationClass>("NSMutableString", std::vector<std::string>{"NSString", "NSObject"},
                                          makeString),
        std::make_shared<FoundationClass>("NSNumber", std::vector<std::string>{"NSValue", "NSObject"},
                                          makeNumber),
        std::make_shared<FoundationClass>("NSData", std::vector<std::string>{"NSObject"}, makeData),
        std::make_shared<FoundationClass>("NSMutableData", std::vector<std::string>{"NSData", "NSObject"},
                                          makeData),
        std::make_shared<FoundationClass>("NSDate", std::vector<std::string>{"NSObject"}, makeDate),
        std::make_shared<FoundationClass>("NSArray", std::vector<std::string>{"NSObject"}, makeArray),
        std::make_shared<FoundationClass>("NSMutableArray", std::vector<std::string>{"NSArray", "NSObject"},
                                          makeArray),
        std::make_shared<FoundationClass>("NSDictionary", std::vector<std::string>{"NSObject"},
                                          makeDictionary),
        std::make_shared<FoundationClass>(
            "NSMutableDictionary", std::vector<std::string>{"NSDictionary", "NSObject"}, makeDictionary),
        std::make_shared<FoundationClass>("NSNull", std::vector<std::string>{"NSObject"}, makeNull),
        std::make_shared<FoundationClass>("NSURL", std::vector<std::string>{"NSObject"}, makeUrl),
        std::make_shared<FoundationClass>("NSError", std::vector<std::string>{"NSObject"}, makeError),
    };
    for (const ClassPtr& cls : classes)
        if (cls->name() == name) return cls;
    return nullptr;
}

const ClassSet& propertyListClasses() {
    static const ClassSet classes{"NSDictionary", "NSArray", "NSString", "NSNumber", "NSData", "NSDate"};
    return classes;
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

Result<ObjectPtr> toObject(const Value& value, std::size_t depth, std::size_t maxDepth) {
    if (depth > maxDepth)
        return invalidValue("value nested deeper than " + std::to_string(maxDepth) + " levels");
    switch (value.type()) {
    case Value::Type::boolean:
    case Value::Type::integer:
    case Value::Type::real:
        return ObjectPtr(NumberObject::make(value));
    case Value::Type::string:
        return ObjectPtr(std::make_shared<StringObject>(*value.asString()));
    case Value::Type::data:
        return ObjectPtr(std::make_shared<DataObject>(*value.asData()));
    case Value::Type::date:
        return ObjectPtr(std::make_shared<DateObject>(*value.asDate()));
    case Value::Type::uid:
        return invalidValue("a UID is not an encodable value");
    case Value::Type::array: {
        std::vector<ObjectPtr> elements;
        elements.reserve(value.asArray()->size());
        for (const Value& element : *value.asArray()) {
            Result<ObjectPtr> object = toObject(element, depth + 1, maxDepth);
            if (!object) return object.error();
            elements.push_back(std::move(*object));
        }
        return ObjectPtr(std::make_shared<ArrayObject>(std::move(elements)));
    }
    case Value::Type::dictionary: {
        std::vector<DictionaryObject::Entry> entries;
        entries.reserve(value.asDictionary()->size());
        for (const auto& [key, member] : *value.asDictionary()) {
            Result<ObjectPtr> object = toObject(member, depth + 1, maxDepth);
            if (!object) return object.error();
            entries.emplace_back(key, std::move(*object));
        }
        return ObjectPtr(std::make_shared<DictionaryObject>(std::move(entries)));
    }
    }
    return invalidValue("unknown value type");
}

} // namespace

Result<ObjectPtr> objectFromValue(const Value& value, std::size_t maxDepth) {
    return toObject(value, 1, maxDepth);
}

namespace keyed {

Result<Value> toValue(const Object& object, std::size_t depth, Budget& budget) {
    if (depth > budget.maxDepth)
        return readCorrupt("objects nested deeper than " + std::to_string(budget.maxDepth) + " levels");
    if (++budget.nodes > budget.maxNodes)
        return readCorrupt("more than " + std::to_string(budget.maxNodes) + " values");
    auto spend = [&](std::size_t n) { return (budget.bytes += n) <= budget.maxBytes; };
    auto tooLarge = [&] {
        return readCorrupt("more than " + std::to_string(budget.maxBytes) + " bytes of values");
    };
    if (const auto* s = dynamic_cast<const StringObject*>(&object)) {
        if (!spend(s->value().size())) return tooLarge();
        return Value(s->value());
    }
    if (const auto* n = dynamic_cast<const NumberObject*>(&object)) return n->value();
    if (const auto* d = dynamic_cast<const DataObject*>(&object)) {
        if (!spend(d->value().size())) return tooLarge();
        return Value(d->value());
    }
    if (const auto* t = dynamic_cast<const DateObject*>(&object)) return Value(t->value());
    if (const auto* a = dynamic_cast<const ArrayObject*>(&object)) {
        Array out;
        out.reserve(a->elements().size());
        for (const ObjectPtr& element : a->elements()) {
            if (!element) return readCorrupt("an array holds nil");
            Result<Value> v = toValue(*element, depth + 1, budget);
            if (!v) return v.error();
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }
    if (const auto* d = dynamic_cast<const DictionaryObject*>(&object)) {
        Dictionary out;
        out.reserve(d->entries().size());
        std::set<std::string_view> seen;
        for (const auto& [key, member] : d->entries()) {
            if (!member) return readCorrupt("a dictionary holds nil for \"" + key + "\"");
            if (!seen.insert(key).second) return readCorrupt("dictionary key \"" + key + "\" twice");
            if (!spend(key.size())) return tooLarge();
            Result<Value> v = toValue(*member, depth + 1, budget);
            if (!v) return v.error();
            out.appendUnchecked(key, std::move(*v));
        }
        return Value(std::move(out));
    }
    return readCorrupt("object of class " + object.className() + " has no property-list form");
}

} // namespace keyed

Result<Value> valueFromObject(const Object& object, const ValueLimits& limits) {
    keyed::Budget budget{limits.maxDepth, 0, limits.maxNodes, 0, limits.maxBytes};
    return keyed::toValue(object, 1, budget);
}

} // namespace plat::plist
