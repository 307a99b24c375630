#pragma once
// Source identity of a wallpaper choice: the lower-case hex SHA-256 of a
// canonical JSON text of a property-list value, so that a later run can tell
// whether a display's choice changed.
//
// The text only has to match the identities this program wrote before: it is
// deterministic and blind to dictionary key order and to the store's file
// format, and it does not try to be byte-equal to any other JSON writer.
// Compact (no white space); object keys sorted by their UTF-16 code units;
// integers exact in all 64 bits, signed or unsigned; reals in the shortest
// form that reads back to the same double ("0.1", "1e+300", "5e-324", "-0",
// whole values without a fraction: "2"); booleans true and false; strings
// as UTF-8 with '"', '\' and the control characters U+0000 to U+001F escaped
// (\b \f \n \r \t, else \u00XX), nothing else escaped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

// Nesting the canonical text and jsonSafe accept; deeper values have no text.
inline constexpr std::size_t kMaxIdentityDepth = 1024;

// The value with data and dates replaced: data becomes {"data": standard
// base64 without line breaks}, a date {"date": seconds since 1970 as a real}
// (its seconds since 2001 plus 978307200, in double arithmetic); dictionaries
// and arrays are converted element by element; everything else stays.
// Values nested deeper than kMaxIdentityDepth are left as they are (the
// canonical text then refuses them).
plat::plist::Value jsonSafe(const plat::plist::Value& value);

// The canonical JSON text of a value made only of dictionaries, arrays,
// strings, integers, reals and booleans. Nothing for a non-finite real, a
// date, data, a UID, a string or key that is not valid UTF-8, or nesting
// deeper than kMaxIdentityDepth.
std::optional<std::string> canonicalJSON(const plat::plist::Value& value);

// Lower-case hex of the SHA-256 of canonicalJSON(jsonSafe(value)); the empty
// string when there is no such text (a non-finite real or date, a UID, ...).
std::string sourceIdentity(const plat::plist::Value& value);

// One "%02x" text per byte of a digest; callers join them without separator.
std::vector<std::string> hexString(const plat::Sha256Digest& digest);

// Whether two identities name the same source. The empty identity names no
// source at all, so it equals nothing, itself included: two choices that both
// failed to give an identity are never taken as unchanged.
bool sameSourceIdentity(std::string_view a, std::string_view b);

} // namespace cantovela::staging
