/*
 * Implements the encodings with hand-written tables and loops, and implements SHA-256 and fallback
 * randomness through libcrypto, which lazy::load loads on demand. The base64 and hex decoders
 * reject malformed input as a whole and return nullopt, never a partial result. Random UUIDs take
 * their bytes from fillRandom, which tries getrandom, then RAND_bytes, then bytes made from the
 * clocks and a counter. Sha256Hasher keeps its OpenSSL context behind a Context whose flags record
 * a load failure, a failed step and whether finish has run, so every failure surfaces only from
 * finish.
 */
#include "platform/core/encoding.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/lazy/lazy.hpp"

namespace plat {
namespace {

// The index of a character is its 6-bit value, and base64Value is the inverse mapping.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Maps 'A'..'Z' to 0..25, 'a'..'z' to 26..51 and digits to 52..61. '=' and every other character
// outside the alphabet give -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error digestError(std::string description) {
    return Error(std::string(kDigestErrorDomain), 1, std::move(description));
}

// getrandom may return short counts, so the loop accumulates them, retries on EINTR and stops on
// any other error or a zero return.
void fillRandom(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Only a fully filled buffer is accepted; otherwise the whole buffer is refilled from
    // libcrypto, overwriting any partial getrandom bytes.
    if (done == size) return;
    if (lazy::load(lazy::Library::crypto) && RAND_bytes(out, static_cast<int>(size)) == 1) return;
    // Last resort: the clocks and a counter keep values distinct in this process.
    static std::atomic<std::uint64_t> counter{0};
    timespec a{}, b{};
    ::clock_gettime(CLOCK_REALTIME, &a);
    ::clock_gettime(CLOCK_MONOTONIC, &b);
    // The three words repeat every 24 bytes: byte i is byte i % 8 of word (i / 8) % 3, so byte 9
    // is bits 8 to 15 of the monotonic reading.
    std::uint64_t words[3] = {static_cast<std::uint64_t>(a.tv_sec) * 1'000'000'000u + a.tv_nsec,
                              static_cast<std::uint64_t>(b.tv_sec) * 1'000'000'000u + b.tv_nsec,
                              counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid())};
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(words[(i / 8) % 3] >> ((i % 8) * 8));
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Every 3 input bytes become 4 characters, and a partial group is padded to 4, so 5 bytes
    // reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full 3-byte group forms a 24-bit word that splits into four 6-bit indices, starting
    // from the top bits.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // rest is 0, 1 or 2. One leftover byte gives two characters plus "==", and two give three
    // characters plus "=": "M" (0x4D) encodes as "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Input without padding is refused, so every group has exactly 4 characters.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is accepted only in the final group.
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only at positions 2 and 3 of the last group. Anywhere else it
            // reaches base64Value and fails, so "x===" is refused.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            // A data character after padding, or padding out of place.
            if (padding > 0) return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Padded positions hold 0. One '=' drops the last byte and two drop the last two, so
        // "TQ==" yields only 0x4D.
        const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(word));
    }
    return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first, so 0xA7 becomes "a7".
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    // Odd lengths are refused up front, which keeps text[i + 1] in range.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

Uuid Uuid::random() {
    Value v{};
    fillRandom(v.data(), v.size());
    // Keeps the low nibble of byte 6 and sets its high nibble to 4, and forces the top two bits of
    // byte 8 to binary 10.
    v[6] = static_cast<std::uint8_t>((v[6] & 0x0F) | 0x40); // version 4
    v[8] = static_cast<std::uint8_t>((v[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(v);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // With exactly 36 characters, the hyphens at 8, 13, 18 and 23 leave 32 hex digits in pairs
    // that never straddle a hyphen, so text[i + 1] stays in range and byte ends at 16.
    if (text.size() != 36) return std::nullopt;
    Value v{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        v[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return Uuid(v);
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 15];
    }
    return out;
}

// Holds the OpenSSL digest context and the flags finish checks. ok is false after any failed step,
// and finished blocks reuse.
struct Sha256Hasher::Context {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    bool finished = false;
    std::optional<Error> unloadable; // libcrypto could not be loaded
    ~Context() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
    // A failed load is stored as the exact error that finish will return. ctx then stays null and
    // ok stays false.
    if (auto loaded = lazy::load(lazy::Library::crypto); !loaded) {
        context_->unloadable = loaded.error();
        return;
    }
    context_->ctx = EVP_MD_CTX_new();
    // ok is false if allocation or initialisation fails. update then does nothing, and finish
    // reports that SHA-256 is unavailable.
    context_->ok = context_->ctx && EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    // Empty input skips the call. After finish or an earlier failure, updates are ignored, and a
    // failed update marks the hasher so that finish fails.
    if (!context_->ok || context_->finished || bytes.empty()) return;
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) context_->ok = false;
}

Result<Sha256Digest> Sha256Hasher::finish() {
    if (context_->finished) return digestError("The digest was already finished");
    // finished is set before the other checks, so a second call reports "already finished" even
    // when the first call failed.
    context_->finished = true;
    if (context_->unloadable) return *context_->unloadable;
    if (!context_->ok) return digestError("SHA-256 is unavailable");
    Sha256Digest digest{};
    unsigned int size = 0;
    // Any length other than 32 bytes counts as a failure.
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &size) != 1 || size != digest.size())
        return digestError("SHA-256 is unavailable");
    return digest;
}

// One-shot form: a fresh hasher with one update, so a libcrypto load failure comes back as the
// lazy loader's error.
Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Result<std::string> sha256Hex(std::span<const std::uint8_t> bytes) {
    auto digest = sha256(bytes);
    // Errors from sha256 pass through unchanged.
    if (!digest) return digest.error();
    return hexEncode(*digest);
}

} // namespace plat
