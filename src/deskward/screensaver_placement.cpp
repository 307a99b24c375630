// ScreensaverManager: placing a screen-saver choice in the "Idle" slot of
// the wallpaper index's entries. Each placement edits its own copy of the
// index and builds every stored slot value anew.
#include "deskward/screensaver_manager.hpp"

#include <utility>

#include "deskward/errors.hpp"
#include "deskward/spaces_manager.hpp"

namespace deskward {

namespace pl = plat::plist;

namespace {

// Every choice built by makeScreensaverEntry stores this provider text.
constexpr std::string_view kScreensaverProvider = "com.apple.wallpaper.choice.screen-saver";

// The dictionary under key, moved out of d (the key stays, holding an empty
// value until it is set again); nothing when absent or not a dictionary.
std::optional<pl::Dictionary> takeDictionary(pl::Dictionary& d, std::string_view key) {
    pl::Value* value = d.find(key);
    if (!value) return std::nullopt;
    pl::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return std::nullopt;
    // Moving the dictionary out empties the value that stays in d. Every caller writes a
    // dictionary back under the same key afterwards.
    return std::move(*dictionary);
}

// The entry under key (an individual entry when there is none) with "Idle"
// set to slot.
pl::Dictionary entryWithIdle(pl::Dictionary& d, std::string_view key, pl::Dictionary slot) {
    // Other keys of an existing entry, such as its desktop choice, are kept; only "Idle" is
    // replaced. Because the entry is taken out of d, the caller must store the result back under
    // key.
    pl::Dictionary entry = takeDictionary(d, key).value_or(individualEntry());
    entry.set("Idle", pl::Value(std::move(slot)));
    return entry;
}

} // namespace

// Builds one idle-slot value: a single choice holding the configuration, an empty "Files" list and
// the provider. "LastSet" and "LastUse" share one reading of runtime_.now(), so they are always
// equal. Each call reads the clock again.
pl::Dictionary ScreensaverManager::makeScreensaverEntry(const plat::Bytes& configuration) const {
    const pl::Date now = runtime_.now();
    pl::Dictionary choice{{"Configuration", pl::Value(configuration)},
                          {"Files", pl::Value(pl::Array{})},
                          {"Provider", pl::Value(kScreensaverProvider)}};
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}},
                          {"LastSet", pl::Value(now)},
                          {"LastUse", pl::Value(now)}};
}

// True when "Spaces" is missing, is not a dictionary, or is an empty dictionary.
bool ScreensaverManager::spacesAreEmpty(const pl::Dictionary& index) {
    const pl::Value* spaces = index.find("Spaces");
    if (!spaces) return true;
    const pl::Dictionary* dictionary = spaces->asDictionary();
    return !dictionary || dictionary->empty();
}

// "Desktop" wins over "Linked". The first one that holds a dictionary is returned as a copy, and
// an entry where neither key holds a dictionary gives nothing.
std::optional<pl::Dictionary> ScreensaverManager::existingDesktopChoice(const pl::Dictionary& entry) {
    for (std::string_view key : {"Desktop", "Linked"})
        if (const pl::Value* value = entry.find(key); value && value->isDictionary())
            return *value->asDictionary();
    return std::nullopt;
}

namespace {

// The whole-index placement without spaces: "AllSpacesAndDisplays" and
// "SystemDefault" become one individual entry that keeps the old desktop
// choice.
pl::Dictionary placeWithoutSpaces(pl::Dictionary index, pl::Dictionary slot) {
    // The entry is built fresh, so only the old desktop choice survives from the previous entry. A
    // choice found under "Linked" is stored under "Desktop".
    pl::Dictionary all = individualEntry();
    if (const pl::Value* old = index.find("AllSpacesAndDisplays"); old && old->isDictionary())
        if (auto desktop = ScreensaverManager::existingDesktopChoice(*old->asDictionary()))
            all.set("Desktop", pl::Value(std::move(*desktop)));
    all.set("Idle", pl::Value(std::move(slot)));
    // This stores a copy; the original is then moved into "SystemDefault", so both keys hold
    // identical entries.
    index.set("AllSpacesAndDisplays", pl::Value(all));
    index.set("SystemDefault", pl::Value(std::move(all)));
    return index;
}

// Unlike the individual entries, this entry carries only the type and the idle slot, with no
// desktop choice.
pl::Dictionary idleEntry(pl::Dictionary slot) {
    return pl::Dictionary{{"Type", pl::Value("idle")}, {"Idle", pl::Value(std::move(slot))}};
}

// Each screen with a display UUID gets a new individual entry under it,
// replacing what was there.
void placeOnConnectedDisplays(const ScreensaverManager& manager, pl::Dictionary& displays,
                              const plat::Bytes& configuration) {
    // Screens without a display UUID are skipped. Keys of displays that are not connected stay as
    // they were. A connected display's entry is replaced whole, which drops any desktop choice it
    // had.
    for (const Screen& screen : allScreens()) {
        const auto uuid = manager.getDisplayUUID(screen);
        if (!uuid) continue;
        pl::Dictionary entry = individualEntry();
        entry.set("Idle", pl::Value(manager.makeScreensaverEntry(configuration)));
        displays.set(*uuid, pl::Value(std::move(entry)));
    }
}

} // namespace

plat::Result<pl::Dictionary>
ScreensaverManager::placeScreensaverEverywhere(pl::Dictionary index, const plat::Bytes& configuration) const {
    // An index without spaces never consults the space tree.
    if (spacesAreEmpty(index))
        return placeWithoutSpaces(std::move(index), makeScreensaverEntry(configuration));

    // This is written before the tree is read, so the default-space branch below writes it again
    // with the same content.
    index.set("AllSpacesAndDisplays", pl::Value(idleEntry(makeScreensaverEntry(configuration))));
    // A tree that offers no monitor (none listed, or no list of them) gives
    // the default-space placement.
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Array* monitors = arrayOfDictionaries(tree.find("monitors"));
    if (!monitors || monitors->empty())
        return placeScreensaverOnDefaultSpace(std::move(index), configuration);

    // The display numbers are collected first. Monitors without an integer "display_number" are
    // skipped.
    std::vector<std::int64_t> displayNumbers;
    for (const pl::Value& monitor : *monitors)
        if (const auto number = integerValue(monitor.find("display_number")))
            displayNumbers.push_back(*number);
    // The index is threaded through each display's placement. The first failure returns that error
    // and discards all work done so far. Each call reads the space tree again.
    for (const std::int64_t number : displayNumbers) {
        auto placed = placeScreensaverOnDisplay(std::move(index), number, configuration);
        if (!placed) return placed.error();
        index = std::move(*placed);
    }
    // "SystemDefault" gets the new idle slot and keeps its other keys; an individual entry is
    // created when it is missing.
    index.set("SystemDefault",
              pl::Value(entryWithIdle(index, "SystemDefault", makeScreensaverEntry(configuration))));
    return index;
}

// Places on the space stored under the empty key. That key is also used for the connected
// displays, and the whole-index keys are updated too.
pl::Dictionary ScreensaverManager::placeScreensaverOnDefaultSpace(pl::Dictionary index,
                                                                  const plat::Bytes& configuration) const {
    if (spacesAreEmpty(index))
        return placeWithoutSpaces(std::move(index), makeScreensaverEntry(configuration));

    index.set("AllSpacesAndDisplays", pl::Value(idleEntry(makeScreensaverEntry(configuration))));
    // A missing "Spaces" dictionary, or a missing "" entry inside it, starts out empty rather than
    // failing.
    pl::Dictionary spaces = takeDictionary(index, "Spaces").value_or(pl::Dictionary{});
    pl::Dictionary space = takeDictionary(spaces, "").value_or(pl::Dictionary{});
    space.set("Default", pl::Value(entryWithIdle(space, "Default", makeScreensaverEntry(configuration))));
    // The existing display entries pass through uuidEntries before the connected displays are
    // written over them.
    pl::Dictionary displays = uuidEntries(takeDictionary(space, "Displays").value_or(pl::Dictionary{}));
    placeOnConnectedDisplays(*this, displays, configuration);
    space.set("Displays", pl::Value(std::move(displays)));
    // The containers are put back innermost first. This replaces the emptied values that
    // takeDictionary left behind.
    spaces.set("", pl::Value(std::move(space)));
    index.set("Spaces", pl::Value(std::move(spaces)));
    index.set("SystemDefault",
              pl::Value(entryWithIdle(index, "SystemDefault", makeScreensaverEntry(configuration))));
    return index;
}

pl::Dictionary ScreensaverManager::placeScreensaver(pl::Dictionary index, const std::string& spaceUUID,
                                                    const plat::Bytes& configuration,
                                                    const std::optional<std::string>& displayUUID) const {
    // The empty space UUID delegates to the default-space placement, so only that path rewrites
    // "AllSpacesAndDisplays" and "SystemDefault".
    if (spaceUUID.empty()) return placeScreensaverOnDefaultSpace(std::move(index), configuration);

    pl::Dictionary spaces = takeDictionary(index, "Spaces").value_or(pl::Dictionary{});
    pl::Dictionary space = takeDictionary(spaces, spaceUUID).value_or(pl::Dictionary{});
    space.set("Default", pl::Value(entryWithIdle(space, "Default", makeScreensaverEntry(configuration))));
    pl::Dictionary displays = uuidEntries(takeDictionary(space, "Displays").value_or(pl::Dictionary{}));
    // There are three cases: a given display key gets only its own slot; otherwise every listed
    // display gets one; and with none listed, the connected screens are used.
    if (displayUUID) {
        // The given key is used as it is, UUID or not.
        displays.set(*displayUUID,
                     pl::Value(entryWithIdle(displays, *displayUUID, makeScreensaverEntry(configuration))));
    } else if (!displays.empty()) {
        // Each listed display keeps its entry apart from "Idle". A value that is not a dictionary
        // becomes a new individual entry.
        for (auto& [key, value] : displays) {
            pl::Dictionary entry =
                value.isDictionary() ? std::move(*value.asDictionary()) : individualEntry();
            entry.set("Idle", pl::Value(makeScreensaverEntry(configuration)));
            value = pl::Value(std::move(entry));
        }
    } else {
        placeOnConnectedDisplays(*this, displays, configuration);
    }
    space.set("Displays", pl::Value(std::move(displays)));
    spaces.set(spaceUUID, pl::Value(std::move(space)));
    index.set("Spaces", pl::Value(std::move(spaces)));
    // For a named space, "AllSpacesAndDisplays" and "SystemDefault" are left as they were.
    return index;
}

// The first monitor in the tree whose "display_number" matches is the one used.
plat::Result<pl::Dictionary>
ScreensaverManager::placeScreensaverOnDisplay(pl::Dictionary index, std::int64_t displayNumber,
                                              const plat::Bytes& configuration) const {
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Array* monitors = arrayOfDictionaries(tree.find("monitors"));
    const pl::Value* monitor = nullptr;
    if (monitors)
        for (const pl::Value& candidate : *monitors)
            if (integerValue(candidate.find("display_number")) == displayNumber) {
                monitor = &candidate;
                break;
            }
    const pl::Array* monitorSpaces = monitor ? arrayOfDictionaries(monitor->find("spaces")) : nullptr;
    const std::string* displayUUID = monitor ? textValue(monitor->find("uuid")) : nullptr;
    // A missing monitor, a missing spaces list or a missing UUID all give displayNotFound before
    // the index is touched.
    if (!monitorSpaces || !displayUUID) return DeskwardError::displayNotFound(displayNumber).toError();

    pl::Dictionary spaces = takeDictionary(index, "Spaces").value_or(pl::Dictionary{});
    // Each of the monitor's spaces that has a UUID gets the slot, both as its "Default" and for
    // this display. Spaces of other monitors are left alone.
    for (const pl::Value& monitorSpace : *monitorSpaces) {
        const std::string* spaceUUID = textValue(monitorSpace.find("uuid"));
        if (!spaceUUID) continue;
        pl::Dictionary space = takeDictionary(spaces, *spaceUUID).value_or(pl::Dictionary{});
        space.set("Default", pl::Value(entryWithIdle(space, "Default", makeScreensaverEntry(configuration))));
        // Unlike the other placements, the display entries here do not pass through uuidEntries.
        pl::Dictionary displays = takeDictionary(space, "Displays").value_or(pl::Dictionary{});
        displays.set(*displayUUID,
                     pl::Value(entryWithIdle(displays, *displayUUID, makeScreensaverEntry(configuration))));
        space.set("Displays", pl::Value(std::move(displays)));
        spaces.set(*spaceUUID, pl::Value(std::move(space)));
    }
    // "Spaces" is stored back even when no space matched, because takeDictionary had emptied it.
    index.set("Spaces", pl::Value(std::move(spaces)));
    return index;
}

} // namespace deskward
