#pragma once
// Byte encodings and digests: strict base64, hex, UUIDs and SHA-256.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace plat {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Base64 with the standard alphabet and "=" padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
inline std::string base64Encode(std::string_view text) {
    return base64Encode(asBytes(text));
}
// Strict: nothing for whitespace, characters outside the alphabet, a length
// that is not a multiple of 4, or padding missing or anywhere but in the last
// one or two places.
std::optional<Bytes> base64Decode(std::string_view text);

// Lower-case hex, two digits per byte.
std::string hexEncode(std::span<const std::uint8_t> bytes);
// Even length, digits in either case; nothing otherwise.
std::optional<Bytes> hexDecode(std::string_view text);
// The value of one hex digit in either case; -1 for any other character.
int hexDigitValue(char c);

class Uuid {
  public:
    using Value = std::array<std::uint8_t, 16>;

    Uuid() = default; // all zero
    explicit Uuid(const Value& bytes) : bytes_(bytes) {}

    // A random (version 4) UUID.
    static Uuid random();
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case; nothing otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    const Value& bytes() const { return bytes_; }
    // Upper case, as the system prints UUIDs.
    std::string string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Value bytes_{};
};

inline constexpr std::string_view kDigestErrorDomain = "plat.digest";

using Sha256Digest = std::array<std::uint8_t, 32>;

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
inline Result<Sha256Digest> sha256(std::string_view text) {
    return sha256(asBytes(text));
}
// Lower-case hex of the digest.
Result<std::string> sha256Hex(std::span<const std::uint8_t> bytes);
inline Result<std::string> sha256Hex(std::string_view text) {
    return sha256Hex(asBytes(text));
}

// Incremental SHA-256. finish() may be called once; later calls fail.
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text) { update(asBytes(text)); }
    Result<Sha256Digest> finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace plat
