#pragma once
// The bytes of a text, for files written from literals.

#include <string_view>

#include "platform/core/encoding.hpp"

namespace cantovela::testing {

inline plat::Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace cantovela::testing
