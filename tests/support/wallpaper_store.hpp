#pragma once
// Wallpaper stores ("Index.plist") made by code: the store's entries, Spaces
// and displays in the layout the system keeps, written as binary property
// lists. Tests and benchmarks build their index files with it; none is
// checked in.
//
//   cantovela::testing::WallpaperStore store;
//   store.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/A.heic")))
//        .space("", {}, {{displayUuid, store::entry(...)}})
//        .space(spaceUuid);
//   store.install();  // the machine's index path, folders made
//
// No GoogleTest here, so benchmarks use it too: failures come back as
// plat::Result values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// A slot value: {"Content": {"Choices": [{"Provider", "Configuration",
// "Files": []}], "Shuffle": "$null"}, "LastSet", "LastUse"}.
inline pl::Dictionary slot(std::string provider, plat::Bytes configuration = {},
                           std::optional<plat::Bytes> optionValues = std::nullopt) {
    pl::Dictionary choice{{"Provider", pl::Value(std::move(provider))},
                          {"Configuration", pl::Value(std::move(configuration))},
                          {"Files", pl::Value(pl::Array{})}};
    pl::Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                           {"Shuffle", pl::Value("$null")}};
    if (optionValues) content.set("EncodedOptionValues", pl::Value(std::move(*optionValues)));
    return pl::Dictionary{{"Content", pl::Value(std::move(content))},
                          {"LastSet", pl::Value(pl::Date{kSetAt})},
                          {"LastUse", pl::Value(pl::Date{kSetAt})}};
}

// The image provider's slot for a picture: {"type": "imageFile", "url":
// {"relative": file URL}} as its configuration.
inline pl::Dictionary imageSlot(const std::string& macPath) {
    pl::Dictionary configuration{
        {"type", pl::Value("imageFile")},
        {"url",
         pl::Dictionary{
             {"relative", pl::Value(plat::machine::Url::fromFileSystemPath(macPath).absoluteString())}}}};
    auto bytes = pl::write(pl::Value(std::move(configuration)), pl::Format::binary);
    return slot("com.apple.wallpaper.choice.image", bytes ? std::move(*bytes) : plat::Bytes{});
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

    plat::Result<plat::Bytes> binary() const {
        return plat::plist::write(Value(top_), plat::plist::Format::binary);
    }

    // Writes the binary form to path (folders made).
    plat::Result<void> writeTo(const std::filesystem::path& path) const {
        auto bytes = binary();
        if (!bytes) return bytes.error();
        if (auto made = plat::files::createDirectory(path.parent_path()); !made) return made;
        return plat::files::writeFileAtomically(path, *bytes);
    }

    // The machine's index path (macOS 14 and later) under MACHINE_ROOT.
    static plat::Result<std::filesystem::path> indexPath() { return plat::machine::resolve(kIndexMacPath); }

    // Writes the store to the machine's index path.
    plat::Result<void> install() const {
        auto path = indexPath();
        if (!path) return path.error();
        return writeTo(*path);
    }

  private:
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
