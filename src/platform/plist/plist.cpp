#include "platform/plist/plist.hpp"

#include <cstring>
#include <unordered_set>

#include "platform/core/file_io.hpp"
#include "platform/plist/internal.hpp"

namespace plat::plist {

namespace detail {

Error corrupt(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kReadCorruptError, std::move(description));
}

Error invalid(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kWriteInvalidError, std::move(description));
}

std::optional<std::string_view> duplicateKey(const Dictionary& d) {
    const auto& entries = d.entries();
    if (entries.size() <= 12) {
        for (std::size_t i = 1; i < entries.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (entries[i].first == entries[j].first) return entries[i].first;
        return std::nullopt;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (const auto& e : entries)
        if (!seen.insert(e.first).second) return e.first;
    return std::nullopt;
}

// Civil-calendar conversions after H. Hinnant's days_from_civil and
// civil_from_days, shifted to the 2001 reference date.
namespace {
constexpr std::int64_t kDaysFrom1970To2001 = 11323;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 - kDaysFrom1970To2001;
}

void civilFromDays(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468 + kDaysFrom1970To2001;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

} // namespace detail

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view prefix) {
    return bytes.size() - at >= prefix.size() &&
           std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::optional<Format> detect(std::span<const std::uint8_t> bytes) {
    if (startsWith(bytes, 0, kBinaryMagic)) return Format::binary;
    std::size_t i = 0;
    if (startsWith(bytes, 0, "\xEF\xBB\xBF")) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    if (startsWith(bytes, i, "<?xml") || startsWith(bytes, i, "<!DOCTYPE plist") ||
        startsWith(bytes, i, "<plist"))
        return Format::xml;
    return std::nullopt;
}

} // namespace

Result<Value> read(std::span<const std::uint8_t> bytes, const ReadOptions& options, Format* format) {
    if (bytes.size() > options.maxBytes)
        return detail::corrupt("Property list of " + std::to_string(bytes.size()) +
                               " bytes is over the cap of " + std::to_string(options.maxBytes) + " bytes");
    auto found = detect(bytes);
    if (!found) {
        if (startsWith(bytes, 0, "bplist"))
            return detail::corrupt("Binary property list of an unsupported version");
        return detail::corrupt("Not a binary or XML property list");
    }
    auto value =
        *found == Format::binary ? detail::readBinary(bytes, options) : detail::readXml(bytes, options);
    if (value.ok() && format) *format = *found;
    return value;
}

Result<Value> readFile(const std::filesystem::path& path, const ReadOptions& options, Format* format) {
    auto bytes = readFileBytes(path, options.maxBytes);
    if (!bytes.ok()) return bytes.error();
    auto value = read(std::span<const std::uint8_t>(*bytes), options, format);
    if (!value.ok()) return fileFormatError(path.string(), value.error());
    return value;
}

Result<Bytes> write(const Value& value, Format format) {
    return format == Format::binary ? detail::writeBinary(value) : detail::writeXml(value);
}

} // namespace plat::plist
