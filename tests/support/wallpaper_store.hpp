#pragma once
// Wallpaper stores ("Index.plist") and store snapshots made by code: the
// store's entries, Spaces and displays in the layout the system keeps,
// written as binary or XML property lists. Tests and benchmarks build their
// index files with it; none is checked in.
//
//   cantovela::testing::WallpaperStore store;
//   store.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/A.heic")))
//        .space("", {}, {{displayUuid, store::entry(...)}})
//        .space(spaceUuid);
//   store.install();  // the machine's index path, folders made
//
// Entries naming a provider per slot come from store::entryWith; Space
// records from space(), or part by part from spaceDefault() and
// spaceDisplay(). Slot values of any shape come from store::slotOf (choices
// of any provider, "Shuffle", "EncodedOptionValues" with a placement id,
// "LastSet" and "LastUse" dates); image-file and image-folder configurations
// from store::imageFileConfiguration and store::imageFolderConfiguration. Display
// keys are stored as given; store::lowerCaseKey gives the lower-case form the
// system sometimes writes.
//
// No GoogleTest here, so benchmarks use it too: failures come back as
// plat::Result values.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::testing {

namespace store {

namespace pl = plat::plist;

// A fixed moment (seconds since 2001) so stores are alike on every run.
inline constexpr double kSetAt = 7.5e8;

// Bytes of a property list; empty when it cannot be written.
inline plat::Bytes plistBytes(pl::Value value, pl::Format format = pl::Format::binary) {
    auto bytes = pl::write(value, format);
    return bytes ? std::move(*bytes) : plat::Bytes{};
}

// A display key in lower case ("0a8c43b1-5e2f-...").
inline std::string lowerCaseKey(std::string_view uuidText) {
    std::string out(uuidText);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
inline std::string lowerCaseKey(const plat::Uuid& uuid) {
    return lowerCaseKey(uuid.string());
}

// A date from seconds since 2001 (the property-list epoch).
inline pl::Value date(double secondsSince2001) {
    return pl::Value(pl::Date{secondsSince2001});
}

// The option values of a slot: {"values": values}.
inline plat::Bytes optionValuesWith(pl::Dictionary values, pl::Format format = pl::Format::binary) {
    return plistBytes(pl::Value(pl::Dictionary{{"values", pl::Value(std::move(values))}}), format);
}

// The option values naming a placement: {"values": {"placement": {"picker":
// {"_0": {"id": placementId}}}}}.
inline plat::Bytes optionValues(std::string_view placementId, pl::Format format = pl::Format::binary) {
    pl::Dictionary picker{{"_0", pl::Value(pl::Dictionary{{"id", pl::Value(placementId)}})}};
    pl::Dictionary placement{{"picker", pl::Value(std::move(picker))}};
    return optionValuesWith(pl::Dictionary{{"placement", pl::Value(std::move(placement))}}, format);
}

// The image provider's configuration of a URL text: {"type": type, "url":
// {"relative": urlText}}.
inline plat::Bytes imageConfiguration(std::string_view type, std::string_view urlText,
                                      pl::Format format = pl::Format::binary) {
    pl::Dictionary configuration{{"type", pl::Value(type)},
                                 {"url", pl::Value(pl::Dictionary{{"relative", pl::Value(urlText)}})}};
    return plistBytes(pl::Value(std::move(configuration)), format);
}

// An image-file configuration for a picture's macOS path.
inline plat::Bytes imageFileConfiguration(const std::string& macPath,
                                          pl::Format format = pl::Format::binary) {
    return imageConfiguration("imageFile", plat::machine::Url::fromFileSystemPath(macPath).absoluteString(),
                              format);
}

// An image-folder (shuffling) configuration for a folder's macOS path.
inline plat::Bytes imageFolderConfiguration(const std::string& macPath,
                                            pl::Format format = pl::Format::binary) {
    return imageConfiguration("imageFolder",
                              plat::machine::Url::fromFileSystemPath(macPath, true).absoluteString(), format);
}

// A choice: {"Provider", "Configuration", "Files": []}.
inline pl::Dictionary choice(std::string provider, plat::Bytes configuration = {}) {
    return pl::Dictionary{{"Provider", pl::Value(std::move(provider))},
                          {"Configuration", pl::Value(std::move(configuration))},
                          {"Files", pl::Value(pl::Array{})}};
}

struct SlotOptions {
    // "Shuffle"; absent leaves the key out.
    std::optional<pl::Value> shuffle = pl::Value("$null");
    // "EncodedOptionValues"; absent leaves the key out.
    std::optional<plat::Bytes> optionValues = std::nullopt;
    // "LastSet" and "LastUse" in seconds since 2001; absent leaves the key out.
    std::optional<double> lastSet = kSetAt;
    std::optional<double> lastUse = kSetAt;
};

// A slot value: {"Content": {"Choices": choices, "Shuffle",
// "EncodedOptionValues"}, "LastSet", "LastUse"}.
inline pl::Dictionary slotOf(std::vector<pl::Dictionary> choices, SlotOptions options = {}) {
    pl::Array list;
    for (auto& c : choices)
        list.push_back(pl::Value(std::move(c)));
    pl::Dictionary content{{"Choices", pl::Value(std::move(list))}};
    if (options.shuffle) content.set("Shuffle", std::move(*options.shuffle));
    if (options.optionValues) content.set("EncodedOptionValues", pl::Value(std::move(*options.optionValues)));
    pl::Dictionary slot{{"Content", pl::Value(std::move(content))}};
    if (options.lastSet) slot.set("LastSet", date(*options.lastSet));
    if (options.lastUse) slot.set("LastUse", date(*options.lastUse));
    return slot;
}

// A slot value: {"Content": {"Choices": [{"Provider", "Configuration",
// "Files": []}], "Shuffle": "$null"}, "LastSet", "LastUse"}.
inline pl::Dictionary slot(std::string provider, plat::Bytes configuration = {},
                           std::optional<plat::Bytes> optionValues = std::nullopt) {
    SlotOptions options;
    options.optionValues = std::move(optionValues);
    return slotOf({choice(std::move(provider), std::move(configuration))}, std::move(options));
}

// The image provider's slot for a picture: {"type": "imageFile", "url":
// {"relative": file URL}} as its configuration.
inline pl::Dictionary imageSlot(const std::string& macPath,
                                std::optional<plat::Bytes> optionValues = std::nullopt) {
    return slot("com.apple.wallpaper.choice.image", imageFileConfiguration(macPath), std::move(optionValues));
}

// The image provider's slot for a shuffling picture folder.
inline pl::Dictionary imageFolderSlot(const std::string& macPath) {
    return slot("com.apple.wallpaper.choice.image", imageFolderConfiguration(macPath));
}

// An entry: its "Desktop", "Idle" and "Linked" slots, those given.
inline pl::Dictionary entry(std::optional<pl::Dictionary> desktop,
                            std::optional<pl::Dictionary> idle = std::nullopt,
                            std::optional<pl::Dictionary> linked = std::nullopt) {
    pl::Dictionary out;
    if (desktop) out.set("Desktop", pl::Value(std::move(*desktop)));
    if (idle) out.set("Idle", pl::Value(std::move(*idle)));
    if (linked) out.set("Linked", pl::Value(std::move(*linked)));
    return out;
}

// An entry with one slot ("Desktop", "Idle" or "Linked") naming a provider.
inline pl::Dictionary entryWith(std::string_view slotKey, std::string provider) {
    pl::Dictionary out;
    out.set(std::string(slotKey), pl::Value(slot(std::move(provider))));
    return out;
}

// An entry with a slot per (slot key, provider) pair, in the order given.
inline pl::Dictionary entryWith(std::vector<std::pair<std::string, std::string>> slotProviders) {
    pl::Dictionary out;
    for (auto& [slotKey, provider] : slotProviders)
        out.set(slotKey, pl::Value(slot(std::move(provider))));
    return out;
}

} // namespace store

class WallpaperStore {
  public:
    using Dictionary = plat::plist::Dictionary;
    using Value = plat::plist::Value;

    static constexpr std::string_view kIndexMacPath =
        "~/Library/Application Support/com.apple.wallpaper/Store/Index.plist";

    WallpaperStore& allSpacesAndDisplays(Dictionary entry) {
        return set("AllSpacesAndDisplays", Value(std::move(entry)));
    }
    WallpaperStore& systemDefault(Dictionary entry) { return set("SystemDefault", Value(std::move(entry))); }
    // "AllSpacesAndDisplays" holding only a "Linked" slot value.
    WallpaperStore& linked(Dictionary slot) {
        return allSpacesAndDisplays(store::entry(std::nullopt, std::nullopt, std::move(slot)));
    }
    // An entry under the store's "Displays".
    WallpaperStore& display(const std::string& uuid, Dictionary entry) {
        child("Displays").set(uuid, Value(std::move(entry)));
        return *this;
    }
    // A Space record: its "Default" entry and its per-display entries (an
    // empty "Displays" dictionary when none are given).
    WallpaperStore& space(const std::string& uuid, std::optional<Dictionary> defaultEntry = std::nullopt,
                          std::vector<std::pair<std::string, Dictionary>> displays = {}) {
        Dictionary record;
        if (defaultEntry) record.set("Default", Value(std::move(*defaultEntry)));
        Dictionary perDisplay;
        for (auto& [display, entry] : displays)
            perDisplay.set(display, Value(std::move(entry)));
        record.set("Displays", Value(std::move(perDisplay)));
        child("Spaces").set(uuid, Value(std::move(record)));
        return *this;
    }
    // The "Default" entry of a Space record (the record made when absent).
    WallpaperStore& spaceDefault(const std::string& space, Dictionary entry) {
        spaceRecord(space).set("Default", Value(std::move(entry)));
        return *this;
    }
    // One per-display entry of a Space record (the record and its "Displays"
    // made when absent).
    WallpaperStore& spaceDisplay(const std::string& space, const std::string& display, Dictionary entry) {
        Dictionary& record = spaceRecord(space);
        Value* displays = record.find("Displays");
        if (!displays || !displays->isDictionary()) displays = &record.set("Displays", Value(Dictionary{}));
        displays->asDictionary()->set(display, Value(std::move(entry)));
        return *this;
    }
    // Any value under "Spaces" (malformed records included).
    WallpaperStore& spaceValue(const std::string& key, Value value) {
        child("Spaces").set(key, std::move(value));
        return *this;
    }
    // Any top-level key.
    WallpaperStore& set(const std::string& key, Value value) {
        top_.set(key, std::move(value));
        return *this;
    }
    WallpaperStore& remove(std::string_view key) {
        top_.erase(key);
        return *this;
    }

    // Adds "Padding": records of strings, numbers, dates and data in the
    // shape of the store's own entries, until the binary form holds at least
    // `bytes`, so that a large store costs to parse what a real one does.
    WallpaperStore& paddedTo(std::size_t bytes) {
        plat::plist::Array padding;
        const auto record = [](std::size_t i) {
            plat::Bytes blob(160, static_cast<std::uint8_t>(i));
            Dictionary content{
                {"Choices",
                 plat::plist::Array{Value(Dictionary{{"Provider", Value("com.apple.wallpaper.choice.image")},
                                                     {"Configuration", Value(std::move(blob))},
                                                     {"Files", Value(plat::plist::Array{})}})}},
                {"Shuffle", Value("$null")},
                {"Serial", Value(static_cast<std::int64_t>(i))}};
            return Value(
                Dictionary{{"Content", Value(std::move(content))},
                           {"Name", Value("padding record " + std::to_string(i))},
                           {"LastSet", Value(plat::plist::Date{store::kSetAt + static_cast<double>(i)})},
                           {"LastUse", Value(plat::plist::Date{store::kSetAt})}});
        };
        std::size_t count = 0;
        while (true) {
            const std::size_t size = binarySize();
            if (size >= bytes) break;
            // Grow by an estimate of what is missing (about 300 bytes a record).
            const std::size_t more = std::max<std::size_t>(16, (bytes - size) / 300 + 1);
            for (std::size_t i = 0; i < more; ++i)
                padding.push_back(record(count++));
            top_.set("Padding", Value(padding));
        }
        return *this;
    }

    const Dictionary& dictionary() const { return top_; }

    plat::Result<plat::Bytes> bytes(plat::plist::Format format) const {
        return plat::plist::write(Value(top_), format);
    }
    plat::Result<plat::Bytes> binary() const { return bytes(plat::plist::Format::binary); }
    plat::Result<plat::Bytes> xml() const { return bytes(plat::plist::Format::xml); }

    // Writes the store to path (folders made), binary unless asked otherwise.
    plat::Result<void> writeTo(const std::filesystem::path& path,
                               plat::plist::Format format = plat::plist::Format::binary) const {
        auto bytes = this->bytes(format);
        if (!bytes) return bytes.error();
        if (auto made = plat::files::createDirectory(path.parent_path()); !made) return made;
        return plat::files::writeFileAtomically(path, *bytes);
    }

    // The machine's index path (macOS 14 and later) under MACHINE_ROOT.
    static plat::Result<std::filesystem::path> indexPath() { return plat::machine::resolve(kIndexMacPath); }

    // Writes the store to the machine's index path.
    plat::Result<void> install(plat::plist::Format format = plat::plist::Format::binary) const {
        auto path = indexPath();
        if (!path) return path.error();
        return writeTo(*path, format);
    }

  private:
    Dictionary& spaceRecord(const std::string& space) {
        Dictionary& spaces = child("Spaces");
        Value* record = spaces.find(space);
        if (!record || !record->isDictionary()) record = &spaces.set(space, Value(Dictionary{}));
        return *record->asDictionary();
    }

    Dictionary& child(const std::string& key) {
        Value* existing = top_.find(key);
        if (!existing || !existing->isDictionary()) existing = &top_.set(key, Value(Dictionary{}));
        return *existing->asDictionary();
    }

    std::size_t binarySize() const {
        auto bytes = binary();
        return bytes ? bytes->size() : 0;
    }

    Dictionary top_;
};

} // namespace cantovela::testing
