// The keyed archiver: objects into a flat "$objects" table of UIDs.

#include <bit>
#include <cstdio>

#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/keyed_internal.hpp"
#include "platform/plist/plist.hpp"

namespace plat::plist {

using keyed::escapeKey;
using keyed::invalidValue;

namespace {

// Key of a string, number or boolean for sharing equal plain values. Integers
// and reals stay apart (1 and 1.0 are two entries), as do -0.0 and 0.0.
std::string plainKey(const Value& value) {
    switch (value.type()) {
    case Value::Type::boolean:
        return *value.asBool() ? "b1" : "b0";
    case Value::Type::integer:
        if (value.isUnsignedInteger()) return "u" + std::to_string(*value.asUInt64());
        return "i" + std::to_string(*value.asInt64());
    case Value::Type::real: {
        char buf[24];
        std::snprintf(buf, sizeof buf, "r%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*value.asReal())));
        return buf;
    }
    case Value::Type::string:
        return "s" + *value.asString();
    default:
        return {};
    }
}

// Checks that tree holds no UID and nests at most limit levels.
Result<void> checkEncodable(const Value& tree, std::size_t depth, std::size_t limit) {
    if (depth > limit) return invalidValue("value nested deeper than the archiver allows");
    if (tree.isUid()) return invalidValue("a UID is not an encodable value");
    if (const Array* array = tree.asArray()) {
        for (const Value& element : *array)
            if (Result<void> r = checkEncodable(element, depth + 1, limit); !r) return r;
    } else if (const Dictionary* dict = tree.asDictionary()) {
        for (const auto& entry : *dict)
            if (Result<void> r = checkEncodable(entry.second, depth + 1, limit); !r) return r;
    }
    return success();
}

Dictionary classRecordFor(const std::string& name, const std::vector<std::string>& superclasses) {
    Array classes;
    classes.reserve(superclasses.size() + 1);
    classes.emplace_back(name);
    for (const std::string& s : superclasses)
        classes.emplace_back(s);
    Dictionary record;
    record.appendUnchecked("$classname", Value(name));
    record.appendUnchecked("$classes", Value(std::move(classes)));
    return record;
}

} // namespace

KeyedArchiver::KeyedArchiver(bool requiresSecureCoding, ArchiverOptions options)
    : requiresSecureCoding_(requiresSecureCoding), options_(options) {
    objects_.emplace_back("$null");
}

Result<Value> KeyedArchiver::archivedPlist(const ObjectPtr& root, bool requiringSecureCoding,
                                           const ArchiverOptions& options) {
    KeyedArchiver archiver(requiringSecureCoding, options);
    archiver.encodeObject(root, kRootObjectKey);
    return archiver.encodedPlist();
}

Result<Bytes> KeyedArchiver::archivedData(const ObjectPtr& root, bool requiringSecureCoding,
                                          const ArchiverOptions& options) {
    KeyedArchiver archiver(requiringSecureCoding, options);
    archiver.encodeObject(root, kRootObjectKey);
    return archiver.encodedData();
}

Dictionary& KeyedArchiver::current() {
    return frames_.empty() ? top_ : frames_.back();
}

void KeyedArchiver::put(std::string_view key, Value value) {
    current().set(escapeKey(key), std::move(value));
}

std::uint64_t KeyedArchiver::append(Value value) {
    objects_.push_back(std::move(value));
    return objects_.size() - 1;
}

std::uint64_t KeyedArchiver::plainReference(const Value& value) {
    std::string key = plainKey(value);
    if (auto found = plainValues_.find(key); found != plainValues_.end()) return found->second;
    std::uint64_t uid = append(value);
    plainValues_.emplace(std::move(key), uid);
    return uid;
}

std::uint64_t KeyedArchiver::classReference(const std::string& name,
                                            const std::vector<std::string>& superclasses) {
    if (auto found = classes_.find(name); found != classes_.end()) return found->second;
    std::uint64_t uid = append(Value(classRecordFor(name, superclasses)));
    classes_.emplace(name, uid);
    return uid;
}

std::uint64_t KeyedArchiver::reference(const ObjectPtr& object) {
    if (!object || stopped()) return 0;
    if (auto found = identities_.find(object.get()); found != identities_.end()) return found->second;
    if (requiresSecureCoding_ && !object->supportsSecureCoding()) {
        failWithError(invalidValue("class " + object->className() + " does not support secure coding"));
        return 0;
    }
    std::uint64_t uid = 0;
    if (const auto* s = dynamic_cast<const StringObject*>(object.get())) {
        uid = plainReference(Value(s->value()));
    } else if (const auto* n = dynamic_cast<const NumberObject*>(object.get())) {
        uid = plainReference(n->value());
    } else if (const auto* d = dynamic_cast<const DataObject*>(object.get())) {
        uid = append(Value(d->value()));
    } else {
        if (frames_.size() + 1 > options_.maxDepth) {
            failWithError(
                invalidValue("objects nested deeper than " + std::to_string(options_.maxDepth) + " levels"));
            return 0;
        }
        // The UID is taken before the fields are encoded, so the object's own
        // class record and everything it refers to follow it in the table.
        uid = append(Value(Dictionary{}));
        identities_.emplace(object.get(), uid);
        retained_.push_back(object);
        frames_.emplace_back();
        object->encode(*this);
        Dictionary fields = std::move(frames_.back());
        frames_.pop_back();
        std::uint64_t cls = classReference(object->className(), object->superclassNames());
        Dictionary record;
        record.reserve(fields.size() + 1);
        record.appendUnchecked("$class", Value(Uid{cls}));
        for (auto& [key, value] : fields)
            record.appendUnchecked(std::move(key), std::move(value));
        objects_[uid] = Value(std::move(record));
        return uid;
    }
    identities_.emplace(object.get(), uid);
    retained_.push_back(object);
    return uid;
}

std::uint64_t KeyedArchiver::treeReference(const Value& tree) {
    switch (tree.type()) {
    case Value::Type::boolean:
    case Value::Type::integer:
    case Value::Type::real:
    case Value::Type::string:
        return plainReference(tree);
    case Value::Type::data:
        return append(tree);
    case Value::Type::uid: // refused by checkEncodable
        return 0;
    case Value::Type::date: {
        std::uint64_t uid = append(Value(Dictionary{}));
        Dictionary record;
        record.appendUnchecked("$class", Value(Uid{classReference("NSDate", {"NSObject"})}));
        record.appendUnchecked("NS.time", Value(tree.asDate()->seconds));
        objects_[uid] = Value(std::move(record));
        return uid;
    }
    case Value::Type::array: {
        std::uint64_t uid = append(Value(Dictionary{}));
        Array elements;
        elements.reserve(tree.asArray()->size());
        for (const Value& element : *tree.asArray())
            elements.emplace_back(Uid{treeReference(element)});
        Dictionary record;
        record.appendUnchecked("$class", Value(Uid{classReference("NSArray", {"NSObject"})}));
        record.appendUnchecked("NS.objects", Value(std::move(elements)));
        objects_[uid] = Value(std::move(record));
        return uid;
    }
    case Value::Type::dictionary: {
        std::uint64_t uid = append(Value(Dictionary{}));
        const Dictionary& dict = *tree.asDictionary();
        Array keys;
        Array values;
        keys.reserve(dict.size());
        values.reserve(dict.size());
        for (const auto& entry : dict)
            keys.emplace_back(Uid{plainReference(Value(entry.first))});
        for (const auto& entry : dict)
            values.emplace_back(Uid{treeReference(entry.second)});
        Dictionary record;
        record.appendUnchecked("$class", Value(Uid{classReference("NSDictionary", {"NSObject"})}));
        record.appendUnchecked("NS.keys", Value(std::move(keys)));
        record.appendUnchecked("NS.objects", Value(std::move(values)));
        objects_[uid] = Value(std::move(record));
        return uid;
    }
    }
    return 0;
}

void KeyedArchiver::encodeObject(const ObjectPtr& object, std::string_view key) {
    if (stopped()) return;
    std::uint64_t uid = reference(object);
    put(key, Value(Uid{uid}));
}

void KeyedArchiver::encodeObjects(std::span<const ObjectPtr> objects, std::string_view key) {
    if (stopped()) return;
    Array references;
    references.reserve(objects.size());
    for (const ObjectPtr& object : objects)
        references.emplace_back(Uid{reference(object)});
    put(key, Value(std::move(references)));
}

void KeyedArchiver::encodeString(std::string_view value, std::string_view key) {
    if (stopped()) return;
    put(key, Value(Uid{plainReference(Value(value))}));
}

void KeyedArchiver::encodeData(std::span<const std::uint8_t> value, std::string_view key) {
    if (stopped()) return;
    put(key, Value(Uid{append(Value(Bytes(value.begin(), value.end())))}));
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) {
    if (!stopped()) put(key, Value(value));
}

void KeyedArchiver::encodeInt64(std::int64_t value, std::string_view key) {
    if (!stopped()) put(key, Value(value));
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
    if (!stopped()) put(key, Value(value));
}

void KeyedArchiver::encodeBytes(std::span<const std::uint8_t> value, std::string_view key) {
    if (!stopped()) put(key, Value(Bytes(value.begin(), value.end())));
}

Result<void> KeyedArchiver::encodeEncodable(const Value& tree, std::string_view key) {
    if (stopped()) return success();
    // The tree's values are objects nested below the one being encoded.
    std::size_t limit = options_.maxDepth > frames_.size() ? options_.maxDepth - frames_.size() : 0;
    if (Result<void> checked = checkEncodable(tree, 1, limit); !checked) return checked;
    std::uint64_t uid = treeReference(tree);
    put(key, Value(Uid{uid}));
    return success();
}

void KeyedArchiver::failWithError(Error error) {
    if (!error_) error_ = std::move(error);
}

Result<Value> KeyedArchiver::encodedPlist() {
    if (error_) return *error_;
    finished_ = true;
    Dictionary archive;
    archive.appendUnchecked("$archiver", Value(kArchiverName));
    archive.appendUnchecked("$version", Value(kArchiveVersion));
    archive.appendUnchecked("$top", Value(top_));
    archive.appendUnchecked("$objects", Value(objects_));
    return Value(std::move(archive));
}

Result<Bytes> KeyedArchiver::encodedData() {
    Result<Value> archive = encodedPlist();
    if (!archive) return archive.error();
    return write(*archive, Format::binary);
}

} // namespace plat::plist
