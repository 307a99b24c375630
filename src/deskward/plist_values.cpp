/*
 * Null-tolerant typed lookups over property-list values. Each helper returns nullptr or nothing
 * when the pointer is null or the value has another type, so callers can chain lookups without
 * checking each step.
 */
#include "deskward/plist_values.hpp"

namespace deskward {

namespace pl = plat::plist;

std::optional<std::int64_t> integerValue(const pl::Value* value) {
    if (!value || !value->isInteger()) return std::nullopt;
    return value->asInt64();
}

const std::string* textValue(const pl::Value* value) {
    return value ? value->asString() : nullptr;
}

const pl::Array* arrayOfDictionaries(const pl::Value* value) {
    const pl::Array* array = value ? value->asArray() : nullptr;
    if (!array) return nullptr;
    // One element that is not a dictionary rejects the whole array, so a mixed array gives nullptr
    // while an empty array passes.
    for (const pl::Value& element : *array)
        if (!element.isDictionary()) return nullptr;
    return array;
}

const pl::Dictionary* dictionaryAt(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = dictionary.find(key);
    return value ? value->asDictionary() : nullptr;
}

const pl::Dictionary* dictionaryAt(const pl::Dictionary* dictionary, std::string_view key) {
    return dictionary ? dictionaryAt(*dictionary, key) : nullptr;
}

pl::Dictionary individualEntry() {
    return pl::Dictionary{{"Type", pl::Value("individual")}};
}

} // namespace deskward
