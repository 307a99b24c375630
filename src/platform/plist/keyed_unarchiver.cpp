// The keyed unarchiver: objects made back from the "$objects" table, every
// reference, class record and value checked before use.

#include <algorithm>

#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/keyed_internal.hpp"
#include "platform/plist/plist.hpp"

namespace plat::plist {

using keyed::escapeKey;
using keyed::readCorrupt;

namespace {

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

std::string joined(const ClassSet& classes) {
    std::string out;
    for (const std::string& name : classes) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

} // namespace

KeyedUnarchiver::KeyedUnarchiver(Dictionary top, Array objects, UnarchiverOptions options)
    : top_(std::move(top)), objects_(std::move(objects)), options_(std::move(options)) {}

Result<KeyedUnarchiver> KeyedUnarchiver::forReading(std::span<const std::uint8_t> data,
                                                    UnarchiverOptions options) {
    if (data.size() > options.maxBytes)
        return readCorrupt("the data is not a keyed archive: " + std::to_string(data.size()) +
                           " bytes exceed the cap");
    ReadOptions readOptions;
    readOptions.maxBytes = options.maxBytes;
    Result<Value> archive = read(data, readOptions);
    if (!archive)
        return readCorrupt("the data is not a keyed archive: no property list")
            .withUnderlying(archive.error());
    return forReadingPlist(std::move(*archive), std::move(options));
}

Result<KeyedUnarchiver> KeyedUnarchiver::forReadingPlist(Value archive, UnarchiverOptions options) {
    Dictionary* root = archive.asDictionary();
    if (!root) return readCorrupt("keyed archive: not a dictionary");
    const Value* archiver = root->find("$archiver");
    if (!archiver || !archiver->asString() || *archiver->asString() != kArchiverName)
        return readCorrupt("keyed archive: \"$archiver\" is not \"NSKeyedArchiver\"");
    const Value* version = root->find("$version");
    if (!version || version->asInt64() != kArchiveVersion)
        return readCorrupt("keyed archive: \"$version\" is not 100000");
    Value* top = root->find("$top");
    if (!top || !top->isDictionary()) return readCorrupt("keyed archive: \"$top\" is not a dictionary");
    Value* objects = root->find("$objects");
    if (!objects || !objects->isArray() || objects->asArray()->empty() ||
        !objects->asArray()->front().asString() || *objects->asArray()->front().asString() != "$null")
        return readCorrupt("keyed archive: \"$objects\" is not an array starting with \"$null\"");
    return KeyedUnarchiver(std::move(*top->asDictionary()), std::move(*objects->asArray()),
                           std::move(options));
}

Result<ObjectPtr> KeyedUnarchiver::unarchivedObject(const ClassSet& classes,
                                                    std::span<const std::uint8_t> data,
                                                    UnarchiverOptions options) {
    Result<KeyedUnarchiver> unarchiver = forReading(data, std::move(options));
    if (!unarchiver) return unarchiver.error();
    unarchiver->setRequiresSecureCoding(true);
    if (!unarchiver->containsValue(kRootObjectKey)) return readCorrupt("keyed archive: no root object");
    ObjectPtr root = unarchiver->decodeObject(classes, kRootObjectKey);
    if (unarchiver->error()) return *unarchiver->error();
    unarchiver->finishDecoding();
    return root;
}

void KeyedUnarchiver::setClass(ClassPtr cls, std::string_view className) {
    if (cls)
        mappings_[std::string(className)] = std::move(cls);
    else
        mappings_.erase(std::string(className));
}

const Dictionary& KeyedUnarchiver::current() const {
    return frames_.empty() ? top_ : *frames_.back().record;
}

const Value* KeyedUnarchiver::lookup(std::string_view key) const {
    return current().find(escapeKey(key));
}

bool KeyedUnarchiver::containsValue(std::string_view key) const {
    return lookup(key) != nullptr;
}

const Value* KeyedUnarchiver::storedValue(std::string_view key) const {
    return lookup(key);
}

void KeyedUnarchiver::fail(std::string description) {
    failWithError(readCorrupt(std::move(description)));
}

void KeyedUnarchiver::failWithError(Error error) {
    if (!error_) error_ = std::move(error);
}

void KeyedUnarchiver::finishDecoding() {
    finished_ = true;
}

bool KeyedUnarchiver::charge() {
    if (++charged_ <= options_.maxObjects) return true;
    fail("keyed archive: more than " + std::to_string(options_.maxObjects) + " objects decoded");
    return false;
}

ClassPtr KeyedUnarchiver::resolve(const std::string& name) const {
    if (auto found = mappings_.find(name); found != mappings_.end()) return found->second;
    if (options_.classes)
        if (ClassPtr cls = options_.classes->lookUp(name)) return cls;
    return foundationClass(name);
}

bool KeyedUnarchiver::allowed(const DecodableClass& cls, const ClassSet* classes) {
    std::string name = cls.name();
    if (requiresSecureCoding_) {
        if (!classes) {
            fail("keyed archive: " + name + " decoded without allowed classes under secure coding");
            return false;
        }
        if (!cls.supportsSecureCoding()) {
            fail("keyed archive: class " + name + " does not support secure coding");
            return false;
        }
    }
    if (!classes) return true;
    auto inSet = [&](const std::string& n) {
        return std::find(classes->begin(), classes->end(), n) != classes->end();
    };
    if (inSet(name)) return true;
    for (const std::string& superclass : cls.superclassNames())
        if (inSet(superclass)) return true;
    fail("keyed archive: object of class " + name + " where only " + joined(*classes) + " are allowed");
    return false;
}

const std::string* KeyedUnarchiver::className(const Dictionary& record, std::uint64_t uid) {
    const Value* classRef = record.find("$class");
    std::optional<Uid> classUid = classRef ? classRef->asUid() : std::nullopt;
    if (!classUid || classUid->value == 0 || classUid->value >= objects_.size()) {
        fail("keyed archive: object " + std::to_string(uid) + " has no valid \"$class\"");
        return nullptr;
    }
    // Each class record is checked once: many objects share one record.
    if (auto found = classNames_.find(classUid->value); found != classNames_.end()) return &found->second;
    const Dictionary* classRecord = objects_[classUid->value].asDictionary();
    const Value* name = classRecord ? classRecord->find("$classname") : nullptr;
    const Value* names = classRecord ? classRecord->find("$classes") : nullptr;
    bool valid = name && name->isString() && names && names->isArray() &&
                 std::all_of(names->asArray()->begin(), names->asArray()->end(),
                             [](const Value& v) { return v.isString(); });
    if (!valid) {
        fail("keyed archive: class record " + std::to_string(classUid->value) + " is malformed");
        return nullptr;
    }
    return &classNames_.emplace(classUid->value, *name->asString()).first->second;
}

ObjectPtr KeyedUnarchiver::decodeAt(std::uint64_t uid, const ClassSet* classes) {
    if (stopped() || !charge() || uid == 0) return nullptr;
    if (uid >= objects_.size()) {
        fail("keyed archive: reference " + std::to_string(uid) + " is out of range");
        return nullptr;
    }
    // An object met before: its class is known; only the allowed classes of
    // this call are checked again.
    if (auto found = slots_.find(uid); found != slots_.end()) {
        if (found->second.state == State::decoding) {
            fail("keyed archive: object " + std::to_string(uid) + " contains itself");
            return nullptr;
        }
        if (!allowed(*found->second.cls, classes)) return nullptr;
        return found->second.object;
    }
    static const ClassPtr stringClass = foundationClass("NSString");
    static const ClassPtr numberClass = foundationClass("NSNumber");
    static const ClassPtr dataClass = foundationClass("NSData");
    const Value& entry = objects_[uid];
    const Dictionary* record = entry.asDictionary();
    ClassPtr cls;
    if (entry.isString()) {
        cls = stringClass;
    } else if (entry.isBool() || entry.isNumber()) {
        cls = numberClass;
    } else if (entry.isData()) {
        cls = dataClass;
    } else if (record) {
        const std::string* name = className(*record, uid);
        if (!name) return nullptr;
        cls = resolve(*name);
        if (!cls) {
            fail("keyed archive: cannot decode object of class (" + *name + ")");
            return nullptr;
        }
    } else {
        fail("keyed archive: entry " + std::to_string(uid) + " is not an object");
        return nullptr;
    }
    if (!allowed(*cls, classes)) return nullptr;

    ObjectPtr object;
    if (entry.isString()) {
        object = std::make_shared<StringObject>(*entry.asString());
    } else if (entry.isBool() || entry.isNumber()) {
        object = NumberObject::make(entry);
    } else if (entry.isData()) {
        object = std::make_shared<DataObject>(*entry.asData());
    } else {
        if (frames_.size() + 1 > options_.maxDepth) {
            fail("keyed archive: objects nested deeper than " + std::to_string(options_.maxDepth) +
                 " levels");
            return nullptr;
        }
        slots_[uid] = Slot{State::decoding, nullptr, cls};
        frames_.push_back(Frame{record, classes});
        object = cls->make(*this);
        frames_.pop_back();
        // Under raiseException the failure unwinds past this object.
        if (error_ && policy_ == DecodingFailurePolicy::raiseException) object = nullptr;
    }
    slots_[uid] = Slot{State::done, object, cls};
    return object;
}

ObjectPtr KeyedUnarchiver::decodeReference(const Value& reference, const ClassSet* classes,
                                           std::string_view key) {
    std::optional<Uid> uid = reference.asUid();
    if (!uid) {
        fail("keyed archive: value for key " + quoted(key) + " is not an object reference");
        return nullptr;
    }
    return decodeAt(uid->value, classes);
}

ObjectPtr KeyedUnarchiver::decodeObject(std::string_view key) {
    if (stopped()) return nullptr;
    const Value* stored = lookup(key);
    if (!stored) return nullptr;
    return decodeReference(*stored, frames_.empty() ? nullptr : frames_.back().classes, key);
}

ObjectPtr KeyedUnarchiver::decodeObject(const ClassSet& classes, std::string_view key) {
    if (stopped()) return nullptr;
    const Value* stored = lookup(key);
    if (!stored) return nullptr;
    return decodeReference(*stored, &classes, key);
}

std::optional<std::vector<ObjectPtr>> KeyedUnarchiver::decodeObjectsWith(const ClassSet* classes,
                                                                         std::string_view key) {
    if (stopped()) return std::nullopt;
    const Value* stored = lookup(key);
    if (!stored) return std::nullopt;
    const Array* references = stored->asArray();
    if (!references) {
        fail("keyed archive: value for key " + quoted(key) + " is not an array of object references");
        return std::nullopt;
    }
    std::vector<ObjectPtr> objects;
    objects.reserve(references->size());
    for (const Value& reference : *references) {
        ObjectPtr object = decodeReference(reference, classes, key);
        if (stopped()) return std::nullopt;
        if (!object) {
            fail("keyed archive: array for key " + quoted(key) + " holds nil");
            return std::nullopt;
        }
        objects.push_back(std::move(object));
    }
    return objects;
}

std::optional<std::vector<ObjectPtr>> KeyedUnarchiver::decodeObjects(std::string_view key) {
    return decodeObjectsWith(frames_.empty() ? nullptr : frames_.back().classes, key);
}

std::optional<std::vector<ObjectPtr>> KeyedUnarchiver::decodeObjects(const ClassSet& classes,
                                                                     std::string_view key) {
    return decodeObjectsWith(&classes, key);
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
    static const ClassSet stringClasses{"NSString"};
    ObjectPtr object = decodeObject(stringClasses, key);
    if (!object) return std::nullopt;
    const auto* string = dynamic_cast<const StringObject*>(object.get());
    if (!string) {
        fail("keyed archive: value for key " + quoted(key) + " is of class " + object->className());
        return std::nullopt;
    }
    return string->value();
}

std::optional<Bytes> KeyedUnarchiver::decodeData(std::string_view key) {
    static const ClassSet dataClasses{"NSData"};
    ObjectPtr object = decodeObject(dataClasses, key);
    if (!object) return std::nullopt;
    const auto* data = dynamic_cast<const DataObject*>(object.get());
    if (!data) {
        fail("keyed archive: value for key " + quoted(key) + " is of class " + object->className());
        return std::nullopt;
    }
    return data->value();
}

bool KeyedUnarchiver::decodeBool(std::string_view key) {
    if (stopped()) return false;
    const Value* stored = lookup(key);
    if (!stored) return false;
    if (std::optional<bool> value = stored->asBool()) return *value;
    fail("keyed archive: value for key " + quoted(key) + " is not a boolean");
    return false;
}

std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
    if (stopped()) return 0;
    const Value* stored = lookup(key);
    if (!stored) return 0;
    if (std::optional<std::int64_t> value = stored->asInt64()) return *value;
    fail("keyed archive: value for key " + quoted(key) + " is not a 64-bit integer");
    return 0;
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
    if (stopped()) return 0;
    const Value* stored = lookup(key);
    if (!stored) return 0;
    if (std::optional<double> value = stored->asNumber()) return *value;
    fail("keyed archive: value for key " + quoted(key) + " is not a number");
    return 0;
}

std::optional<Bytes> KeyedUnarchiver::decodeBytes(std::string_view key) {
    if (stopped()) return std::nullopt;
    const Value* stored = lookup(key);
    if (!stored) return std::nullopt;
    if (const Bytes* value = stored->asData()) return *value;
    fail("keyed archive: value for key " + quoted(key) + " is not data");
    return std::nullopt;
}

std::optional<Value> KeyedUnarchiver::decodeDecodable(std::string_view key) {
    ObjectPtr object = decodeObject(propertyListClasses(), key);
    if (!object || stopped()) return std::nullopt;
    keyed::Budget budget{options_.maxDepth, charged_, options_.maxObjects, valueBytes_,
                         options_.maxValueBytes};
    Result<Value> value = keyed::toValue(*object, frames_.size() + 1, budget);
    charged_ = budget.nodes;
    valueBytes_ = budget.bytes;
    if (!value) {
        failWithError(value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

} // namespace plat::plist
