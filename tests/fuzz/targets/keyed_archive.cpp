// Keyed archives: every key of "$top" decoded in every way a class can ask
// for it, under both failure policies, with and without secure coding, and
// the decoded objects turned back into property-list values.
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;

namespace {

using cantovela::fuzz::Input;
using cantovela::fuzz::require;

pl::UnarchiverOptions unarchiverOptions() {
    pl::UnarchiverOptions options;
    options.maxBytes = std::size_t{1} << 20;
    options.maxObjects = std::size_t{1} << 14;
    options.maxValueBytes = std::size_t{1} << 20;
    return options;
}

pl::ValueLimits valueLimits() {
    pl::ValueLimits limits;
    limits.maxNodes = std::size_t{1} << 14;
    limits.maxBytes = std::size_t{1} << 20;
    return limits;
}

void toValue(const pl::ObjectPtr& object) {
    if (object) (void)pl::valueFromObject(*object, valueLimits());
}

// Every way of reading one key.
void decodeKey(pl::KeyedUnarchiver& unarchiver, const std::string& key) {
    (void)unarchiver.containsValue(key);
    (void)unarchiver.storedValue(key);
    toValue(unarchiver.decodeObject(key));
    toValue(unarchiver.decodeObject(pl::propertyListClasses(), key));
    if (const auto objects = unarchiver.decodeObjects(key))
        for (const pl::ObjectPtr& o : *objects)
            toValue(o);
    (void)unarchiver.decodeString(key);
    (void)unarchiver.decodeData(key);
    (void)unarchiver.decodeBool(key);
    (void)unarchiver.decodeInt64(key);
    (void)unarchiver.decodeDouble(key);
    (void)unarchiver.decodeBytes(key);
    (void)unarchiver.decodeDecodable(key);
}

void decodeAll(Input data, const std::vector<std::string>& keys, bool secure,
               pl::DecodingFailurePolicy policy) {
    auto unarchiver = pl::KeyedUnarchiver::forReading(data, unarchiverOptions());
    if (!unarchiver) {
        require(unarchiver.error().code == pl::kCoderReadCorruptError, "unreadable archives are 4864");
        return;
    }
    unarchiver->setRequiresSecureCoding(secure);
    unarchiver->setDecodingFailurePolicy(policy);
    for (const std::string& key : keys) {
        decodeKey(*unarchiver, key);
        if (const auto& error = unarchiver->error())
            require(error->code == pl::kCoderReadCorruptError ||
                        error->code == pl::kCoderValueNotFoundError ||
                        error->code == pl::kCoderInvalidValueError,
                    "decode failures are coder errors");
    }
    unarchiver->finishDecoding();
    require(!unarchiver->decodeObject(pl::kRootObjectKey), "nothing decodes after finishDecoding");
}

} // namespace

void cantovela::fuzz::keyed_archive(Input data) {
    // The keys of "$top", read the way the unarchiver reads the archive.
    pl::ReadOptions readOptions;
    readOptions.maxBytes = std::size_t{1} << 20;
    readOptions.maxNodes = std::size_t{1} << 16;
    const auto archive = pl::read(data, readOptions);
    if (!archive) return;
    std::vector<std::string> keys = {std::string(pl::kRootObjectKey)};
    if (const pl::Value* top = archive->find("$top"); top && top->asDictionary())
        for (const auto& [key, value] : *top->asDictionary())
            if (key != pl::kRootObjectKey) keys.push_back(key);

    for (bool secure : {true, false})
        for (auto policy :
             {pl::DecodingFailurePolicy::raiseException, pl::DecodingFailurePolicy::setErrorAndReturn})
            decodeAll(data, keys, secure, policy);
    if (const auto root =
            pl::KeyedUnarchiver::unarchivedObject(pl::propertyListClasses(), data, unarchiverOptions()))
        toValue(*root);
}
