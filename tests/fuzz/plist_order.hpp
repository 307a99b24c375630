#pragma once
// Property-list helpers of the fuzz targets.

#include <cstddef>

#include "platform/plist/value.hpp"

namespace cantovela::fuzz {

// The value with every dictionary's keys in reverse order, down to maxDepth
// levels (deeper values are kept as they are).
inline plat::plist::Value reversedKeys(const plat::plist::Value& value, std::size_t maxDepth,
                                       std::size_t depth = 0) {
    namespace pl = plat::plist;
    if (depth > maxDepth) return value;
    if (const pl::Array* array = value.asArray()) {
        pl::Array out;
        for (const pl::Value& element : *array)
            out.push_back(reversedKeys(element, maxDepth, depth + 1));
        return pl::Value(std::move(out));
    }
    if (const pl::Dictionary* dictionary = value.asDictionary()) {
        pl::Dictionary out;
        for (auto it = dictionary->entries().rbegin(); it != dictionary->entries().rend(); ++it)
            out.appendUnchecked(it->first, reversedKeys(it->second, maxDepth, depth + 1));
        return pl::Value(std::move(out));
    }
    return value;
}

} // namespace cantovela::fuzz
