/*
 * Reads the system wallpaper store, a nested property-list dictionary. It finds which entry is in
 * force for a display and Space, decides whether the extension is its provider, and builds the
 * entries that select the extension. Lookups follow a fixed precedence: a Space record's display
 * entry, the record's Default, the top-level display entry, AllSpacesAndDisplays, then
 * SystemDefault; an undetermined state lets a later source decide. currentSpaces maps each display
 * to its current Space from the managed Spaces list, and sameSpaces and sameActiveDesktops compare
 * saved with live state through it. Display and Space keys match ignoring case, by ICU when it
 * loads and by ASCII rules otherwise.
 */
#include "host-tool/commands/wallpaper_selection.hpp"

#include <optional>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "cantovela/signing_identities.hpp"
#include "common/wallpaper_option_values.hpp"
#include "platform/core/icu_filled.hpp"
#include "platform/core/unicode.hpp"
#include "platform/lazy/lazy.hpp"

namespace cantovela::host_tool {

namespace pl = plat::plist;

namespace {

using Dictionary = WallpaperSelection::Dictionary;

constexpr std::string_view kDesktop = "Desktop";
constexpr std::string_view kIdle = "Idle";
constexpr std::string_view kLinked = "Linked";
constexpr std::string_view kSystemDefault = "SystemDefault";
constexpr std::string_view kAllSpacesAndDisplays = "AllSpacesAndDisplays";
constexpr std::string_view kDisplays = "Displays";
constexpr std::string_view kSpaces = "Spaces";
constexpr std::string_view kDefault = "Default";
constexpr std::string_view kContent = "Content";
constexpr std::string_view kChoices = "Choices";
constexpr std::string_view kProvider = "Provider";
constexpr std::string_view kShuffle = "Shuffle";
constexpr std::string_view kNoShuffle = "$null";

// The managed Spaces list is refused beyond this many displays.
constexpr std::size_t kMaxManagedDisplays = 64;

// Its bytes become the Configuration data of the extension's choice.
constexpr std::string_view kPlanConfiguration = "cantovela-live-wallpaper";

const Dictionary* dictionaryAt(const Dictionary& in, std::string_view key) {
    const pl::Value* value = in.find(key);
    return value ? value->asDictionary() : nullptr;
}

// A dictionary all of whose values are dictionaries; nullptr otherwise.
const Dictionary* dictionaryOfDictionaries(const Dictionary& in, std::string_view key) {
    const Dictionary* d = dictionaryAt(in, key);
    if (!d) return nullptr;
    // One non-dictionary value rejects the whole table, so lookups through it give undetermined.
    for (const auto& [k, v] : *d)
        if (!v.isDictionary()) return nullptr;
    return d;
}

// The value of the first key equal to `key` ignoring case, in file order.
const pl::Value* findIgnoringCase(const Dictionary& in, std::string_view key) {
    for (const auto& [k, v] : in)
        if (WallpaperSelection::equalIgnoringCase(k, key)) return &v;
    return nullptr;
}

// "Choices" as a non-empty array of dictionaries, then element 0's
// "Provider" string.
const std::string* providerString(const Dictionary& content) {
    const pl::Value* choices = content.find(kChoices);
    const pl::Array* list = choices ? choices->asArray() : nullptr;
    if (!list || list->empty()) return nullptr;
    // Any non-dictionary element rejects the list, even one after the first.
    for (const pl::Value& c : *list)
        if (!c.isDictionary()) return nullptr;
    const pl::Value* provider = list->front().find(kProvider);
    return provider ? provider->asString() : nullptr;
}

// Returns the first state that is yes or no, so argument order is the precedence; all undetermined
// gives undetermined.
ProviderState firstDetermined(std::initializer_list<ProviderState> states) {
    for (ProviderState s : states)
        if (s != ProviderState::undetermined) return s;
    return ProviderState::undetermined;
}

ProviderState entryState(std::string_view slot, const Dictionary& in, std::string_view key) {
    return WallpaperSelection::extensionProviderState(slot, dictionaryAt(in, key));
}

// The store's answer for a display when no Space decides.
ProviderState storeState(std::string_view slot, const Dictionary& store, std::string_view display) {
    // Order: the display's own entry under Displays, then AllSpacesAndDisplays, then
    // SystemDefault.
    return firstDetermined({WallpaperSelection::displayEntryState(slot, store, display),
                            entryState(slot, store, kAllSpacesAndDisplays),
                            entryState(slot, store, kSystemDefault)});
}

// The deep search of a dictionary. Depth is bounded by the property-list
// reader's nesting cap.
ProviderState deepSearch(std::string_view slot, const Dictionary& d) {
    // Starts from d's own slot (or Linked) entry, then folds in each child: any yes makes yes,
    // otherwise a determined child makes no. E.g. own no plus a child yes gives yes; own
    // undetermined with children no and undetermined gives no.
    ProviderState state = WallpaperSelection::extensionProviderState(slot, &d);
    for (const auto& [key, value] : d) {
        // Slot keys were already read by the own-entry check; SystemDefault serves only as the
        // fallback below.
        if (key == kDesktop || key == kIdle || key == kLinked || key == kSystemDefault) continue;
        const Dictionary* child = value.asDictionary();
        const ProviderState found = child ? deepSearch(slot, *child) : ProviderState::undetermined;
        if (found == ProviderState::undetermined) continue;
        state = (found == ProviderState::yes || state == ProviderState::yes) ? ProviderState::yes
                                                                             : ProviderState::no;
    }
    // SystemDefault is searched only when nothing else in d decided.
    if (state == ProviderState::undetermined)
        if (const Dictionary* fallback = dictionaryAt(d, kSystemDefault)) return deepSearch(slot, *fallback);
    return state;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The case mapping of s by one of ICU's u_str... functions, ill-formed UTF-8
// read as U+FFFD; nothing when ICU fails.
template <class Mapping> std::optional<std::string> caseMapped(std::string_view s, Mapping mapping) {
    using plat::unicode::icuFilled;
    // Three ICU passes: UTF-8 to UTF-16, the mapping, back to UTF-8; a failure in any pass gives
    // nothing.
    const auto source = icuFilled<UChar>([&](UChar* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        // Ill-formed input is replaced by U+FFFD instead of failing the conversion.
        u_strFromUTF8WithSub(dest, capacity, &length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr,
                             status);
        return length;
    });
    if (!source) return std::nullopt;
    const auto mapped = icuFilled<UChar>([&](UChar* dest, int32_t capacity, UErrorCode* status) {
        return mapping(dest, capacity, source->data(), static_cast<int32_t>(source->size()), status);
    });
    if (!mapped) return std::nullopt;
    return icuFilled<char>([&](char* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u_strToUTF8WithSub(dest, capacity, &length, mapped->data(), static_cast<int32_t>(mapped->size()), 0xFFFD,
                           nullptr, status);
        return length;
    });
}

std::optional<std::string> foldedCase(std::string_view s) {
    return caseMapped(s, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* status) {
        // Default folding, which uses no locale.
        return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
    });
}

// Upper case by the root locale's rules.
std::optional<std::string> upperCase(std::string_view s) {
    return caseMapped(s, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* status) {
        return u_strToUpper(dest, capacity, src, length, "", status);
    });
}

// Byte by byte; non-ASCII bytes must match exactly.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string asciiUpperCased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiUpper(c);
    return out;
}

// Strings longer than this are compared and upper-cased byte by byte (ASCII
// rules); store keys and identifiers are far shorter.
constexpr std::size_t kUnicodeCaseLimit = 1 << 20;

} // namespace

// Path and content must both match, so the same content reached through another entry counts as
// different.
bool operator==(const WallpaperSelection::ActiveDesktop& a, const WallpaperSelection::ActiveDesktop& b) {
    return a.path == b.path && a.content == b.content;
}

bool WallpaperSelection::equalIgnoringCase(std::string_view a, std::string_view b) {
    // ASCII rules for ASCII, for long strings and when ICU cannot be loaded.
    if ((plat::unicode::isAscii(a) && plat::unicode::isAscii(b)) || a.size() > kUnicodeCaseLimit ||
        b.size() > kUnicodeCaseLimit || !plat::lazy::load(plat::lazy::Library::icu))
        return asciiEqualIgnoringCase(a, b);
    // Each side is decomposed, folded and decomposed again before comparing, so a precomposed
    // letter and its base-plus-mark form match, as do case variants. If folding fails on either
    // side, the ASCII rule decides.
    const auto fa = foldedCase(plat::unicode::toNFD(a));
    const auto fb = foldedCase(plat::unicode::toNFD(b));
    if (!fa || !fb) return asciiEqualIgnoringCase(a, b);
    return plat::unicode::toNFD(*fa) == plat::unicode::toNFD(*fb);
}

std::string WallpaperSelection::upperCased(std::string_view s) {
    // Same fallbacks as equalIgnoringCase; otherwise root-locale ICU upper case, with ASCII upper
    // case if ICU fails.
    if (plat::unicode::isAscii(s) || s.size() > kUnicodeCaseLimit || !plat::lazy::load(plat::lazy::Library::icu))
        return asciiUpperCased(s);
    return upperCase(s).value_or(asciiUpperCased(s));
}

// Uses the slot entry, or Linked when the slot key is absent; a slot present but not a dictionary
// gives undetermined without trying Linked. Yes only when the first choice's provider equals the
// build's extension identifier.
ProviderState WallpaperSelection::extensionProviderState(std::string_view slot, const Dictionary* entry) {
    if (!entry) return ProviderState::undetermined;
    const pl::Value* slotValue = entry->find(slot);
    if (!slotValue) slotValue = entry->find(kLinked);
    if (!slotValue || !slotValue->isDictionary()) return ProviderState::undetermined;
    const Dictionary* content = dictionaryAt(*slotValue->asDictionary(), kContent);
    if (!content) return ProviderState::undetermined;
    const std::string* provider = providerString(*content);
    if (!provider) return ProviderState::undetermined;
    return *provider == cantovela::build::EXTENSION_ID ? ProviderState::yes : ProviderState::no;
}

ProviderState WallpaperSelection::displayEntryState(std::string_view slot, const Dictionary& in,
                                                    std::string_view display) {
    // The whole Displays table must hold only dictionaries; the display key matches ignoring case.
    const Dictionary* displays = dictionaryOfDictionaries(in, kDisplays);
    if (!displays) return ProviderState::undetermined;
    const pl::Value* entry = findIgnoringCase(*displays, display);
    if (!entry) return ProviderState::undetermined;
    return extensionProviderState(slot, entry->asDictionary());
}

ProviderState WallpaperSelection::displayUsesExtension(std::string_view slot, const Dictionary& store,
                                                       std::string_view display,
                                                       std::optional<std::string_view> space) {
    // Computed first because both branches fall back to it.
    const ProviderState fromStore = storeState(slot, store, display);

    // With a Space, that Space's record decides through its display entry, then its Default, then
    // the store's answer; a missing record or Spaces table leaves the store's answer.
    if (space) {
        const Dictionary* spaces = dictionaryOfDictionaries(store, kSpaces);
        const pl::Value* record = spaces ? findIgnoringCase(*spaces, *space) : nullptr;
        if (!record) return fromStore;
        // The record is a dictionary because dictionaryOfDictionaries accepted the whole table.
        const Dictionary& r = *record->asDictionary();
        return firstDetermined(
            {displayEntryState(slot, r, display), entryState(slot, r, kDefault), fromStore});
    }

    // The deep state counts only where the store state is undetermined.
    const ProviderState fallback =
        fromStore != ProviderState::undetermined ? fromStore : deepSearch(slot, store);
    // Without a Space, every dictionary record under Spaces is tried; non-dictionary records are
    // skipped here, whereas the single-Space branch rejects such a table.
    std::vector<const Dictionary*> records;
    if (const Dictionary* spaces = dictionaryAt(store, kSpaces))
        for (const auto& [key, value] : *spaces)
            if (const Dictionary* r = value.asDictionary()) records.push_back(r);
    if (records.empty()) return fallback;

    bool anyState = false;
    // Any record giving yes answers yes at once; otherwise no if any gave no. E.g. one record
    // whose Default says no and one with nothing, under an undetermined fallback, give no.
    for (const Dictionary* r : records) {
        const ProviderState s =
            firstDetermined({displayEntryState(slot, *r, display), entryState(slot, *r, kDefault), fallback});
        if (s == ProviderState::yes) return ProviderState::yes;
        if (s == ProviderState::no) anyState = true;
    }
    return anyState ? ProviderState::no : ProviderState::undetermined;
}

ProviderState WallpaperSelection::anyEntryUsesExtension(std::string_view slot, const pl::Value& in) {
    const Dictionary* d = in.asDictionary();
    return d ? deepSearch(slot, *d) : ProviderState::undetermined;
}

ProviderState WallpaperSelection::anyEntryUsesExtension(std::string_view slot, const Dictionary& in) {
    return deepSearch(slot, in);
}

// Only the Idle (or Linked) entry of AllSpacesAndDisplays counts; per-display or per-Space idle
// entries are not consulted.
bool WallpaperSelection::screensaverUsesExtension(const Dictionary& store) {
    return entryState(kIdle, store, kAllSpacesAndDisplays) == ProviderState::yes;
}

namespace {

// A Space id: an unsigned integer (or a real holding one exactly).
std::optional<std::uint64_t> spaceNumber(const pl::Value* value) {
    if (!value) return std::nullopt;
    // Integers are taken as they are; the caller rejects 0.
    if (auto n = value->asUInt64()) return n;
    if (auto r = value->asReal()) {
        constexpr double kTwoTo64 = 18446744073709551616.0;
        // The range check comes before the cast, which is undefined for out-of-range doubles; e.g.
        // 7.0 gives 7, while 7.5 and -1.0 give nothing.
        if (*r >= 0 && *r < kTwoTo64 && *r == static_cast<double>(static_cast<std::uint64_t>(*r)))
            return static_cast<std::uint64_t>(*r);
    }
    return std::nullopt;
}

} // namespace

std::optional<WallpaperSelection::SpaceTable>
WallpaperSelection::currentSpaces(const DisplaysTable& displays, const pl::Array& managedSpaces) {
    // No displays, or more than 64 managed entries, gives nothing.
    if (displays.empty() || managedSpaces.size() > kMaxManagedDisplays) return std::nullopt;

    std::set<std::string> seen;
    std::map<std::string, std::string> recorded;
    for (const pl::Value& element : managedSpaces) {
        const pl::Value* identifier = element.find("Display Identifier");
        const std::string* text = identifier ? identifier->asString() : nullptr;
        if (!text) return std::nullopt;
        std::string upper = upperCased(*text);
        // Each entry needs a string identifier; one that is empty, or a duplicate after
        // upper-casing (e.g. "main" and "Main"), fails the whole table.
        if (upper.empty() || !seen.insert(upper).second) return std::nullopt;

        const pl::Value* current = element.find("Current Space");
        const Dictionary* space = current ? current->asDictionary() : nullptr;
        // Entries without a usable current Space are skipped rather than failing: no dictionary,
        // an id missing or 0, or no uuid string. ManagedSpaceID wins over id64.
        if (!space) continue;
        std::optional<std::uint64_t> id = spaceNumber(space->find("ManagedSpaceID"));
        if (!id) id = spaceNumber(space->find("id64"));
        const pl::Value* uuid = space->find("uuid");
        if (!id || *id == 0 || !uuid || !uuid->isString()) continue;
        recorded.emplace(std::move(upper), *uuid->asString());
    }

    std::optional<std::string> shared;
    // A single entry recorded as MAIN serves every display. E.g. [{Display Identifier "Main",
    // Current Space {ManagedSpaceID 5, uuid S}}] maps each display to S.
    if (managedSpaces.size() == 1 && recorded.size() == 1 && recorded.begin()->first == "MAIN")
        shared = recorded.begin()->second;

    SpaceTable out;
    for (const auto& [key, uuid] : displays) {
        // Display UUIDs match upper-cased; a display with no recorded Space and no shared one
        // fails the table.
        auto it = recorded.find(upperCased(uuid));
        if (it != recorded.end())
            out.emplace(key, it->second);
        else if (shared)
            out.emplace(key, *shared);
        else
            return std::nullopt;
    }
    return out;
}

std::optional<WallpaperSelection::Step>
WallpaperSelection::child(std::string_view key, const std::vector<std::string>& path, const Dictionary& of) {
    // The key matches exactly; the path is copied and extended, so the parent Step stays
    // unchanged.
    const Dictionary* d = dictionaryAt(of, key);
    if (!d) return std::nullopt;
    std::vector<std::string> next = path;
    next.emplace_back(key);
    return Step{std::move(next), d};
}

std::optional<WallpaperSelection::Step> WallpaperSelection::child(std::string_view key, const Step& in) {
    return child(key, in.first, *in.second);
}

std::optional<WallpaperSelection::Step> WallpaperSelection::childMatching(std::string_view key,
                                                                          const Step& in) {
    // The first case-insensitive match decides: if its value is not a dictionary, later matches
    // are not tried. The stored spelling of the key goes into the path.
    for (const auto& [stored, value] : *in.second) {
        if (!equalIgnoringCase(stored, key)) continue;
        const Dictionary* d = value.asDictionary();
        if (!d) return std::nullopt;
        std::vector<std::string> next = in.first;
        next.push_back(stored);
        return Step{std::move(next), d};
    }
    return std::nullopt;
}

std::optional<WallpaperSelection::ActiveDesktop>
WallpaperSelection::activeDesktop(const Dictionary& store, std::string_view display, std::string_view space) {
    const Step root{{}, &store};
    // Once a step fails, every later step of that chain gives nothing.
    const auto then = [](const std::optional<Step>& in, auto&& step) -> std::optional<Step> {
        return in ? step(*in) : std::nullopt;
    };
    const auto exact = [](std::string_view key) { return [key](const Step& s) { return child(key, s); }; };
    const auto matching = [](std::string_view key) {
        return [key](const Step& s) { return childMatching(key, s); };
    };

    const std::optional<Step> spaces = child(kSpaces, root);
    const std::optional<Step> record = then(spaces, matching(space));
    // Precedence from most to least specific: the Space's display entry, the Space's Default, the
    // top-level display entry, AllSpacesAndDisplays, SystemDefault.
    const std::optional<Step> candidates[] = {
        then(then(record, exact(kDisplays)), matching(display)),
        then(record, exact(kDefault)),
        then(child(kDisplays, root), matching(display)),
        child(kAllSpacesAndDisplays, root),
        child(kSystemDefault, root),
    };

    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const Dictionary& entry = *candidate->second;
        // Desktop when present, otherwise Linked; a candidate with neither is skipped.
        std::string_view slot = entry.contains(kDesktop) ? kDesktop : kLinked;
        const pl::Value* slotValue = entry.find(slot);
        if (!slotValue) continue;
        const Dictionary* slotDictionary = slotValue->asDictionary();
        const Dictionary* content = slotDictionary ? dictionaryAt(*slotDictionary, kContent) : nullptr;
        // A slot without a dictionary Content stops the search with nothing instead of falling
        // through to a later candidate.
        if (!content) return std::nullopt;
        // Path example: {"Spaces", S, "Displays", D, "Desktop"}.
        ActiveDesktop out{candidate->first, *content};
        out.path.emplace_back(slot);
        // A Shuffle of "$null" is removed, so such an entry compares equal to one without Shuffle.
        if (const pl::Value* shuffle = out.content.find(kShuffle))
            if (const std::string* s = shuffle->asString(); s && *s == kNoShuffle)
                out.content.erase(kShuffle);
        return out;
    }
    return std::nullopt;
}

// Copies the first choice's provider; gives nothing whenever providerString gives null.
std::optional<std::string> WallpaperSelection::provider(const Dictionary& content) {
    const std::string* p = providerString(content);
    if (!p) return std::nullopt;
    return *p;
}

bool WallpaperSelection::sameSpaces(const SpaceTable& saved, const DisplaysTable& live,
                                    const pl::Array& managedSpaces) {
    // Saved and live need the same display keys; then the Spaces computed now from the live
    // displays must equal the saved table exactly.
    if (saved.empty() || saved.size() != live.size()) return false;
    for (const auto& [key, uuid] : live)
        if (!saved.contains(key)) return false;
    if (managedSpaces.size() > kMaxManagedDisplays) return false;
    const std::optional<SpaceTable> current = currentSpaces(live, managedSpaces);
    return current && *current == saved;
}

bool WallpaperSelection::sameActiveDesktops(const Dictionary& snapshot, const Dictionary& live,
                                            const DisplaysTable& displays, const SpaceTable& spaces,
                                            std::string_view provider) {
    // For each display, the snapshot's active desktop must name provider, and the live store's
    // active desktop in the same Space must equal it in path and content; any miss gives false.
    if (displays.empty() || spaces.empty()) return false;
    for (const auto& [key, uuid] : displays) {
        auto space = spaces.find(key);
        if (space == spaces.end()) return false;
        const std::optional<ActiveDesktop> before = activeDesktop(snapshot, uuid, space->second);
        if (!before) return false;
        const std::optional<std::string> named = WallpaperSelection::provider(before->content);
        if (!named || *named != provider) return false;
        const std::optional<ActiveDesktop> now = activeDesktop(live, uuid, space->second);
        if (!now || !(*now == *before)) return false;
    }
    return true;
}

plat::plist::Date WallpaperSelection::storeDate(const plat::Clock& clock) {
    // Shifts the wall clock from 1970 to the 2001 reference of property-list dates, then adds
    // whole seconds and the nanosecond remainder as separate doubles so the seconds stay exact.
    // E.g. 1'500'000'000 ns after the reference gives 1 + 0.5 = 1.5. Truncating division gives
    // both parts the same sign before 2001, so the sum still holds.
    const std::int64_t ns = clock.wallNanoseconds() - pl::kSecondsFrom1970To2001 * 1'000'000'000;
    const std::int64_t seconds = ns / 1'000'000'000;
    const std::int64_t rest = ns % 1'000'000'000;
    return pl::Date{static_cast<double>(seconds) + static_cast<double>(rest) / 1e9};
}

plat::Result<Dictionary> WallpaperSelection::extensionOptionValues() {
    return wallpaper_options::cropOnBlackOptionValues();
}

plat::Result<Dictionary> WallpaperSelection::extensionEntry(const Dictionary& optionValues,
                                                            std::string_view provider,
                                                            const plat::Clock& clock) {
    // Option values are encoded first; an encoding error returns before anything is built.
    auto encoded = wallpaper_options::encodeOptionValues(optionValues);
    if (!encoded) return encoded.error();
    const plat::Bytes configuration(kPlanConfiguration.begin(), kPlanConfiguration.end());
    // One choice: the given provider, the configuration bytes and an empty file list.
    Dictionary choice{{"Provider", pl::Value(provider)},
                      {"Configuration", pl::Value(configuration)},
                      {"Files", pl::Value(pl::Array{})}};
    Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                       {"EncodedOptionValues", pl::Value(std::move(*encoded))},
                       {"Shuffle", pl::Value(kNoShuffle)}};
    // LastSet and LastUse share one reading of the clock.
    const pl::Date now = storeDate(clock);
    return Dictionary{
        {"Content", pl::Value(std::move(content))}, {"LastSet", pl::Value(now)}, {"LastUse", pl::Value(now)}};
}

plat::Result<Dictionary> WallpaperSelection::extensionSelection(std::string_view provider,
                                                                const plat::Clock& clock) {
    // Desktop gets the crop-on-black option values and Idle an empty option dictionary; each entry
    // reads the clock on its own, and both go under AllSpacesAndDisplays only.
    auto options = extensionOptionValues();
    if (!options) return options.error();
    auto desktop = extensionEntry(*options, provider, clock);
    if (!desktop) return desktop.error();
    auto idle = extensionEntry(Dictionary{}, provider, clock);
    if (!idle) return idle.error();
    Dictionary all{{"Desktop", pl::Value(std::move(*desktop))}, {"Idle", pl::Value(std::move(*idle))}};
    return Dictionary{{"AllSpacesAndDisplays", pl::Value(std::move(all))}};
}

} // namespace cantovela::host_tool
