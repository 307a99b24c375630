#pragma once
// Reading and writing property lists in the binary ("bplist00") and XML
// formats. The format of input is found from its content; the old ASCII
// format is not read.
//
// Bad input fails whole, with the Cocoa error 3840: input over the size cap
// (refused before parsing), nesting deeper than the depth cap, reference
// cycles, a dictionary with a duplicate key or a non-string key, and any
// trailer field, offset, object reference, length or UTF-16 unit out of
// place. Shared references (one object referenced twice) are allowed; they
// are expanded into separate values, and the number of expanded values is
// capped so that a small file cannot expand into an enormous tree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace plat::plist {

// Cocoa property-list error codes.
inline constexpr std::int64_t kReadCorruptError = 3840;
inline constexpr std::int64_t kWriteInvalidError = 3852;

enum class Format { xml, binary };

struct ReadOptions {
    std::size_t maxBytes = std::size_t{64} << 20;
    std::size_t maxDepth = 256;
    // Values in the expanded tree, shared references counted each time.
    std::size_t maxNodes = std::size_t{1} << 22;
};

// Parses a binary or XML property list. format, when given, receives the
// format that was read.
Result<Value> read(std::span<const std::uint8_t> bytes, const ReadOptions& options = {},
                   Format* format = nullptr);
inline Result<Value> read(std::string_view bytes, const ReadOptions& options = {}, Format* format = nullptr) {
    return read(asBytes(bytes), options, format);
}

// Reads the regular file at path (at most options.maxBytes) and parses it.
// File errors are those of plat::readFileBytes.
Result<Value> readFile(const std::filesystem::path& path, const ReadOptions& options = {},
                       Format* format = nullptr);

// Serializes a value. Fails with kWriteInvalidError for a string that is not
// valid UTF-8 or a tree deeper than 256 levels.
Result<Bytes> write(const Value& value, Format format);

} // namespace plat::plist
