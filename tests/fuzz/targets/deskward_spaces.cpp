// The Spaces and display readers over one property list: as the Mission
// Control preference, the window server's display sets, the managed display
// Spaces and the wallpaper index. Their answers keep the orders they promise.
#include <algorithm>
#include <optional>

#include "deskward/space_queries.hpp"
#include "deskward/spaces_manager.hpp"
#include "deskward/window_server_displays.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;
namespace dw = deskward;

namespace {

using cantovela::fuzz::require;

dw::Screen screen(std::uint32_t id, std::size_t index, bool main) {
    plat::machine::Display d;
    d.id = id;
    d.name = "Screen " + std::to_string(id);
    d.index = index;
    d.isMain = main;
    return dw::Screen(d);
}

// Display ids 0 ... 3 by the UUID's first byte; screens show 1 and 2.
std::uint32_t lookup(std::string_view uuid) {
    const auto parsed = plat::Uuid::parse(uuid);
    return parsed ? parsed->bytes()[0] % 4 : 0;
}

void checkTree(const pl::Dictionary& tree) {
    const pl::Value* monitors = tree.find("monitors");
    require(monitors && monitors->asArray() && tree.size() == 1, "a tree of monitors");
    std::int64_t next = 1;
    for (const pl::Value& monitor : *monitors->asArray()) {
        require(monitor.asDictionary() && monitor.asDictionary()->size() == 4, "four keys a monitor");
        const auto number = monitor.find("display_number")->asInt64();
        require(number && *number >= 0 && *number <= 2, "a display number of a screen or 0");
        for (const pl::Value& space : *monitor.find("spaces")->asArray())
            require(space.find("space_number")->asInt64() == next++, "spaces counted on over monitors");
    }
}

} // namespace

void cantovela::fuzz::deskward_spaces(Input data) {
    pl::ReadOptions options;
    options.maxBytes = std::size_t{1} << 20;
    options.maxNodes = std::size_t{1} << 16;
    const auto value = pl::read(data, options);
    if (!value) return;

    const dw::ScreenSet screens{{screen(1, 0, false), screen(2, 1, true)}, screen(2, 1, true)};
    int asked = 0;
    const auto tree = dw::buildNativeSpaceTree(&*value, screens, lookup, [&asked] {
        ++asked;
        return std::optional<std::string>("22222222-2222-4222-8222-222222222222");
    });
    checkTree(tree);
    require(asked <= 1, "the main display is asked once at most");

    const pl::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return;

    const auto spaces = dw::SpacesManager::parseSpaces(*dictionary);
    require(std::is_sorted(spaces.begin(), spaces.end(),
                           [](const auto& a, const auto& b) { return a.spaceID < b.spaceID; }),
            "Mission Control spaces by id");
    for (const auto& s : spaces)
        require(!(s.isCurrent && s.isCollapsed), "a collapsed space is never current");

    const auto configs = dw::WindowServerDisplayManager::parseDisplayConfigs(*dictionary);
    require(std::is_sorted(configs.begin(), configs.end(),
                           [](const auto& a, const auto& b) {
                               if (a.isInCurrentConfig != b.isInCurrentConfig) return a.isInCurrentConfig;
                               return a.uuid < b.uuid;
                           }),
            "configurations: current first, then by UUID");
    const auto known = dw::WindowServerDisplayManager::knownDisplayUUIDs(*dictionary);
    const auto displays = dw::buildDisplays(configs, known, screens, lookup);
    require(displays.size() == known.size(), "one display per known UUID");
    require(std::is_sorted(displays.begin(), displays.end(),
                           [](const auto& a, const auto& b) {
                               if (a.isConnected != b.isConnected) return a.isConnected;
                               return a.uuid < b.uuid;
                           }),
            "displays: connected first, then by UUID");
    for (const auto& d : displays) {
        (void)d.friendlyName();
        (void)d.displayDescription();
    }

    const pl::Value* indexSpaces = dictionary->find("Spaces");
    const pl::Dictionary& index =
        indexSpaces && indexSpaces->asDictionary() ? *indexSpaces->asDictionary() : *dictionary;
    const auto all = dw::joinSpaces(index, spaces, true);
    const auto active = dw::joinSpaces(index, spaces, false);
    for (const auto* list : {&all, &active})
        require(std::is_sorted(list->begin(), list->end(), dw::spaceBefore), "spaces in their order");
    for (const auto& s : active)
        require(!s.isHistorical, "no historical space among the active ones");
    for (const auto* list : {&all, &active}) {
        std::vector<std::string> uuids;
        for (const auto& s : *list)
            uuids.push_back(s.uuid);
        std::sort(uuids.begin(), uuids.end());
        require(std::adjacent_find(uuids.begin(), uuids.end()) == uuids.end(), "each space listed once");
    }
}
