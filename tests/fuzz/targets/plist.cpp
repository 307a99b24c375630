// Property lists, binary and XML, read whole and written back in both
// formats.
#include <cmath>
#include <utility>

#include "fuzz/fuzz_target.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;

namespace {

using cantovela::fuzz::require;

// Caps small enough that no input takes long.
pl::ReadOptions readOptions() {
    pl::ReadOptions options;
    options.maxBytes = std::size_t{1} << 20;
    options.maxNodes = std::size_t{1} << 16;
    return options;
}

// NaN reals and dates never compare equal, so trees holding one are only
// checked to read back.
bool holdsNaN(const pl::Value& v) {
    if (const auto real = v.asReal()) return std::isnan(*real);
    if (const auto date = v.asDate()) return std::isnan(date->seconds);
    if (const auto* array = v.asArray()) {
        for (const pl::Value& e : *array)
            if (holdsNaN(e)) return true;
    } else if (const auto* dictionary = v.asDictionary()) {
        for (const auto& [key, e] : *dictionary)
            if (holdsNaN(e)) return true;
    }
    return false;
}

// What XML keeps of a value, as plist.hpp describes the writer and reader:
// dates to the whole second (rounded down), and a dictionary whose only key
// is "CF$UID" holding a non-negative integer reads back as a UID.
pl::Value xmlForm(const pl::Value& v) {
    if (const auto date = v.asDate()) return pl::Value(pl::Date{std::floor(date->seconds)});
    if (const auto* array = v.asArray()) {
        pl::Array out;
        out.reserve(array->size());
        for (const pl::Value& e : *array)
            out.push_back(xmlForm(e));
        return pl::Value(std::move(out));
    }
    if (const auto* dictionary = v.asDictionary()) {
        if (dictionary->size() == 1 && dictionary->entries()[0].first == "CF$UID")
            if (const auto uid = dictionary->entries()[0].second.asUInt64()) return pl::Value(pl::Uid{*uid});
        pl::Dictionary out;
        out.reserve(dictionary->size());
        for (const auto& [key, e] : *dictionary)
            out.appendUnchecked(key, xmlForm(e));
        return pl::Value(std::move(out));
    }
    return v;
}

} // namespace

void cantovela::fuzz::plist(Input data) {
    pl::Format format = pl::Format::xml;
    const auto value = pl::read(data, readOptions(), &format);
    if (!value) {
        require(value.error().code == pl::kReadCorruptError, "read failures are 3840");
        return;
    }
    const bool comparable = !holdsNaN(*value);
    for (pl::Format to : {pl::Format::binary, pl::Format::xml}) {
        const auto written = pl::write(*value, to);
        if (!written) {
            require(written.error().code == pl::kWriteInvalidError, "write failures are 3852");
            continue;
        }
        pl::Format found = to == pl::Format::xml ? pl::Format::binary : pl::Format::xml;
        const auto again = pl::read(*written, {}, &found);
        require(again.ok(), "what is written reads back");
        require(found == to, "what is written reads back in its format");
        if (comparable)
            require(*again == (to == pl::Format::xml ? xmlForm(*value) : *value),
                    "what is written reads back equal");
    }
}
