#pragma once
// Reading and writing property lists in the binary ("bplist00") and XML
// formats, both by our own code. The format of input is found from its
// content: "bplist00" is binary; text starting (after an optional UTF-8 BOM
// and whitespace) with "<?xml", "<!DOCTYPE plist" or "<plist" is XML.
// Anything else, the old ASCII format and UTF-16 XML included, is refused.
//
// Bad input fails whole, with the Cocoa error 3840 and a description of what
// is wrong and where: input over the size cap (refused before parsing),
// nesting deeper than the depth cap, reference cycles, a dictionary with a
// duplicate key or a non-string key, and any trailer field, offset, object
// reference, length or UTF-16 unit out of place. Shared references (one
// object referenced twice) are allowed; they are expanded into separate
// values, and the expanded tree is measured before it is built (values and
// bytes of strings and data, ReadOptions) so that a small file cannot expand
// into an enormous tree.
//
// Binary: integers of 1, 2 and 4 bytes are unsigned, of 8 bytes signed, of
// 16 bytes a signed 128-bit value that must fit 64 bits (an unsigned value
// above INT64_MAX, or a negative one); 4-byte reals are read as their double.
// Null, fill, sets and any other marker are refused. The writer
// numbers objects depth first, shares equal strings (keys included) and
// equal scalars (not data), uses the narrowest integer, reference and offset
// widths, 1-byte strings for ASCII and UTF-16 for the rest, 8-byte reals and
// dates (bit for bit), and 16 bytes for unsigned integers above INT64_MAX.
//
// XML (UTF-8 only): well-formed XML with a <plist> root holding one value
// (or a bare value element); entities, character references, CDATA and
// comments are read, line ends become "\n". Integers are decimal or "0x" hex
// within the 64-bit range; reals are decimal, "nan" or "[+-]inf[inity]";
// dates are "YYYY-MM-DDTHH:MM:SS[.fraction]Z" for years 1 to 9999 (a
// fraction is read to the nearest double); data is strict base64 with
// whitespace anywhere. A dictionary whose only key is "CF$UID" holding a
// non-negative integer is a UID. A DOCTYPE with an internal subset is
// refused. The writer writes dates to the whole second (rounded down), reals
// in the shortest form that reads back to the same double (NaN as "nan", so
// a NaN's sign and payload are not kept), UIDs as {"CF$UID": n}, CR as
// "&#13;"; it refuses (kWriteInvalidError) strings with control characters
// other than tab, LF and CR (XML cannot hold them, NUL included) and dates
// outside the years 1 to 9999.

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
inline constexpr std::int64_t kReadCorruptError = cocoa::kPropertyListReadCorrupt;
inline constexpr std::int64_t kWriteInvalidError = 3852;

enum class Format { xml, binary };

struct ReadOptions {
    std::size_t maxBytes = std::size_t{64} << 20;
    // Nesting of arrays and dictionaries: a top-level array of scalars is
    // one level. At most 4096 whatever is asked.
    std::size_t maxDepth = 256;
    // Values in the expanded tree, shared references counted each time.
    std::size_t maxNodes = std::size_t{1} << 22;
    // Bytes of string and data content (keys included) in the expanded tree,
    // shared references counted each time: a small binary file whose large
    // string is referenced many times is refused before it is expanded.
    // Counted as stored (UTF-16 strings two bytes a unit). At most 4 GiB.
    // Binary only: XML has no shared references, so maxBytes bounds it.
    std::size_t maxValueBytes = std::size_t{256} << 20;
};

// Parses a binary or XML property list. format, when given, receives the
// format that was read.
Result<Value> read(std::span<const std::uint8_t> bytes, const ReadOptions& options = {},
                   Format* format = nullptr);
inline Result<Value> read(std::string_view bytes, const ReadOptions& options = {}, Format* format = nullptr) {
    return read(asBytes(bytes), options, format);
}

// Reads the regular file at path (at most options.maxBytes) and parses it.
// File errors are those of plat::readFileBytes; content that does not parse
// is fileFormatError naming the file, with the parser's error beneath.
Result<Value> readFile(const std::filesystem::path& path, const ReadOptions& options = {},
                       Format* format = nullptr);

// Serializes a value. Fails with kWriteInvalidError for a string or key that
// is not valid UTF-8, a tree deeper than 256 levels, and in XML what the
// format cannot hold (above).
Result<Bytes> write(const Value& value, Format format);

} // namespace plat::plist
