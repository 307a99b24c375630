#pragma once
// ICU's C functions that write into the caller's buffer, called once for the
// length and once to fill a string of that length.

#include <cstdint>
#include <optional>
#include <string>

#include <unicode/utypes.h>

namespace plat::unicode {

// fill(dest, capacity, status) returns the length the result needs (or has);
// nothing when ICU fails.
template <class Char, class Fill> std::optional<std::basic_string<Char>> icuFilled(Fill fill) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = fill(nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::basic_string<Char> out(static_cast<std::size_t>(length), Char());
    status = U_ZERO_ERROR;
    fill(out.data(), length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

} // namespace plat::unicode
