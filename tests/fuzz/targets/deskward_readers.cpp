// The screen saver a wallpaper index names, over one property list as the
// index: the container and places for a few spaces, with the library's own
// configuration decoder, and the order display keys are tried in.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "deskward/plist_manager.hpp"
#include "deskward/screensaver_index_names.hpp"
#include "deskward/space_queries.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;
namespace dw = deskward;

namespace {

using cantovela::fuzz::require;

const std::vector<std::string>& connectedDisplays() {
    static const std::vector<std::string> displays = {"0A8C43B1-5E2F-4B6A-9C1D-2E3F4A5B6C7D",
                                                      "11111111-1111-4111-8111-111111111111", "Main"};
    return displays;
}

void checkKeyOrder(const pl::Dictionary& displays) {
    const auto order = dw::displayKeyOrder(displays, connectedDisplays());
    std::size_t uuidKeys = 0;
    for (const auto& [key, value] : displays)
        if (dw::isUUID(key)) ++uuidKeys;
    require(order.size() == uuidKeys, "every UUID key once, no other key");
    const auto isConnected = [](const std::string& key) {
        return std::find(connectedDisplays().begin(), connectedDisplays().end(), key) !=
               connectedDisplays().end();
    };
    const auto others = std::partition_point(order.begin(), order.end(), isConnected);
    require(std::none_of(others, order.end(), isConnected), "connected displays first");
    require(std::is_sorted(others, order.end()), "the other displays ascending");
}

void visitDisplays(const pl::Value& value, int depth) {
    const pl::Dictionary* dictionary = value.asDictionary();
    if (!dictionary || depth > 3) return;
    if (const pl::Value* displays = dictionary->find("Displays"); displays && displays->asDictionary())
        checkKeyOrder(*displays->asDictionary());
    for (const auto& [key, child] : *dictionary)
        visitDisplays(child, depth + 1);
}

} // namespace

void cantovela::fuzz::deskward_readers(Input data) {
    pl::ReadOptions options;
    options.maxBytes = std::size_t{1} << 20;
    options.maxNodes = std::size_t{1} << 16;
    const auto value = pl::read(data, options);
    if (!value || !value->asDictionary()) return;
    const pl::Dictionary& index = *value->asDictionary();

    const auto& manager = dw::PlistManager::shared();
    const dw::ConfigurationNamer name = [&manager](std::span<const std::uint8_t> bytes) {
        auto decoded = manager.decodeScreensaverConfiguration(bytes);
        return decoded ? *decoded : std::nullopt;
    };
    int asked = 0;
    const dw::ConnectedDisplayUUIDs connected = [&asked] {
        ++asked;
        return connectedDisplays();
    };

    std::vector<std::string> spaces = {"", "SystemDefault", "6F1C2B3A-0000-4000-8000-000000000001"};
    if (const pl::Value* indexSpaces = index.find("Spaces"); indexSpaces && indexSpaces->asDictionary())
        for (const auto& [key, record] : *indexSpaces->asDictionary())
            if (spaces.size() < 8) spaces.push_back(key);

    const pl::Dictionary* allSpaces = nullptr;
    std::optional<std::optional<std::string>> first;
    for (const std::string& space : spaces) {
        asked = 0;
        const auto found = dw::screensaverNameInIndex(index, space, name, connected);
        require(asked <= 1, "the displays are asked once at most");
        require(found == dw::screensaverNameInIndex(index, space, name, connected), "the same answer again");
        const pl::Dictionary* container = dw::screensaverContainer(index, space);
        require(found ==
                    (container ? dw::screensaverNameInContainer(*container, name, connected) : std::nullopt),
                "the name is the container's");
        if (const pl::Value* all = index.find("AllSpacesAndDisplays");
            all && container == all->asDictionary())
            allSpaces = container;
        if (allSpaces) {
            require(container == allSpaces, "a usable entry for all spaces serves every space");
            if (first) require(found == *first, "one name for every space");
            first = found;
        }
    }
    visitDisplays(*value, 0);
}
