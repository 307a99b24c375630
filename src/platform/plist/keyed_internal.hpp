#pragma once
// Helpers shared by the keyed archiver and unarchiver.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/plist/keyed_archive.hpp"

namespace plat::plist::keyed {

// Keys beginning with "$" are stored with one more "$" in front, so they
// never collide with "$class".
inline std::string escapeKey(std::string_view key) {
    std::string out;
    if (!key.empty() && key.front() == '$') out.reserve(key.size() + 1), out += '$';
    out += key;
    return out;
}

inline Error readCorrupt(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kCoderReadCorruptError, std::move(description));
}

// What a value expansion may still use; counts carry over between calls.
struct Budget {
    std::size_t maxDepth;
    std::size_t nodes;
    std::size_t maxNodes;
    std::size_t bytes;
    std::size_t maxBytes;
};

// valueFromObject with the budget carried in budget.
Result<Value> toValue(const Object& object, std::size_t depth, Budget& budget);

inline Error invalidValue(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kCoderInvalidValueError, std::move(description));
}

} // namespace plat::plist::keyed
