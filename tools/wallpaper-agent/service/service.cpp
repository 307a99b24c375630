/*
 * Builds the wallpaper service's plan from the user's wallpaper store and the machine's screens,
 * then applies it and finds an extension to run. readStore loads the store, and readPlan hands it
 * with the screen list to planFor. planFor resolves each screen's entry in force through
 * WallpaperSelection and collects providers in first-seen order. applyDesktopImages and
 * registeredProvider then act on that Plan. Read failures go to an optional report callback
 * instead of stopping the plan, so a missing store or screen list yields a plan with fewer screens
 * or providers.
 */
#include "wallpaper-agent/service/service.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/machine/desktop_image.hpp"
#include "pluginkit/registry.hpp"

namespace cantovela::wallpaper_agent::service {

namespace pl = plat::plist;
using host_tool::WallpaperSelection;

namespace {

// A default-constructed report is allowed; the message is then dropped.
void tell(const std::function<void(const std::string&)>& report, const std::string& text) {
    if (report) report(text);
}

// The first dictionary of a "Content"'s "Choices".
const pl::Dictionary* firstChoice(const pl::Dictionary& content) {
    // Yields null when "Choices" is absent, is not an array, is empty, or its first element is not
    // a dictionary.
    const pl::Value* choices = content.find("Choices");
    const pl::Array* array = choices ? choices->asArray() : nullptr;
    if (!array || array->empty()) return nullptr;
    return array->front().asDictionary();
}

// The screen saver's provider: the "Idle" slot of "AllSpacesAndDisplays",
// else of "SystemDefault".
std::optional<std::string> idleProvider(const pl::Dictionary& store) {
    // The order sets precedence: a provider under "AllSpacesAndDisplays" wins, and a place whose
    // Idle content is missing, is not a dictionary or names no provider falls through to
    // "SystemDefault".
    for (const char* place : {"AllSpacesAndDisplays", "SystemDefault"}) {
        const pl::Value* entry = store.find(place);
        const pl::Value* slot = entry ? entry->find("Idle") : nullptr;
        const pl::Value* content = slot ? slot->find("Content") : nullptr;
        const pl::Dictionary* dictionary = content ? content->asDictionary() : nullptr;
        if (!dictionary) continue;
        if (auto provider = WallpaperSelection::provider(*dictionary)) return provider;
    }
    return std::nullopt;
}

} // namespace

plat::Result<pl::Dictionary> readStore() {
    auto path = host_tool::wallpaperStorePath();
    if (!path) return path.error();
    auto store = host_tool::loadWallpaperStore(*path);
    // Only a missing file (ENOENT at the error's root) becomes an empty store; any other read
    // failure goes back to the caller.
    if (!store && store.error().root().is(plat::kPosixErrorDomain, ENOENT)) return pl::Dictionary{};
    return store;
}

Plan planFor(const pl::Dictionary& store, const std::vector<plat::machine::Display>& screens) {
    Plan plan;
    // Display key -> UUID, for the current Spaces.
    WallpaperSelection::DisplaysTable table;
    // Screens lacking an id or a UUID are left out of the table, so no Space can be found for
    // them.
    for (const auto& screen : screens)
        if (screen.id && screen.uuid) table.emplace(std::to_string(*screen.id), screen.uuid->string());
    std::optional<WallpaperSelection::SpaceTable> spaces;
    // Without usable managed Spaces data (absent or not an array), spaces stays empty and each
    // screen is looked up with an empty Space.
    if (const auto managed = plat::machine::managedDisplaySpaces(); managed && managed->asArray())
        spaces = WallpaperSelection::currentSpaces(table, *managed->asArray());

    // Keeps first-seen order and drops duplicates, so a provider named by several screens appears
    // once.
    const auto addProvider = [&plan](const std::string& provider) {
        if (std::find(plan.providers.begin(), plan.providers.end(), provider) == plan.providers.end())
            plan.providers.push_back(provider);
    };
    for (const auto& screen : screens) {
        // Every screen gets an entry, even without a UUID or an active desktop, so plan.screens
        // follows screens one to one and in order.
        ScreenChoice choice{screen, std::nullopt, std::nullopt};
        if (screen.uuid) {
            std::string space;
            if (spaces && screen.id)
                if (auto it = spaces->find(std::to_string(*screen.id)); it != spaces->end())
                    space = it->second;
            const auto active = WallpaperSelection::activeDesktop(store, screen.uuid->string(), space);
            if (active) {
                choice.provider = WallpaperSelection::provider(active->content);
                const pl::Dictionary* first = firstChoice(active->content);
                // Only the image and default providers yield a picture URL, taken from the first
                // choice. A screen with any other provider keeps its provider but no imageUrl, and
                // applyDesktopImages skips it.
                if (choice.provider && first &&
                    (*choice.provider == staging::provider::kImage ||
                     *choice.provider == staging::provider::kDefault))
                    if (auto url = staging::choiceFileURL(*first)) choice.imageUrl = url->absoluteString();
            }
        }
        if (choice.provider) addProvider(*choice.provider);
        plan.screens.push_back(std::move(choice));
    }
    // Added after every desktop provider, so the screen saver's provider is tried last by
    // registeredProvider.
    if (auto idle = idleProvider(store)) addProvider(*idle);
    return plan;
}

Plan readPlan(const std::function<void(const std::string&)>& report) {
    auto store = readStore();
    if (!store) tell(report, "cannot read the wallpaper store: " + store.error().debugDescription());
    auto screens = plat::machine::screens();
    if (!screens) tell(report, "cannot read the screens: " + screens.error().debugDescription());
    // Both fallbacks are empty, so a failed read still yields a Plan, possibly one with no
    // screens.
    return planFor(store ? *store : pl::Dictionary{},
                   screens ? *screens : std::vector<plat::machine::Display>{});
}

std::size_t applyDesktopImages(const Plan& plan, const std::function<void(const std::string&)>& report) {
    std::size_t set = 0;
    for (const auto& choice : plan.screens) {
        if (!choice.imageUrl) continue;
        // A failing screen is reported and skipped; only successful sets are counted.
        if (auto done = plat::machine::setDesktopImage(choice.screen, *choice.imageUrl); !done) {
            tell(report, "cannot set the picture of " + plat::machine::screenKey(choice.screen) + ": " +
                             done.error().debugDescription());
            continue;
        }
        ++set;
    }
    return set;
}

std::optional<Provider> registeredProvider(const Plan& plan) {
    // Skips loading the registry when there is nothing to match.
    if (plan.providers.empty()) return std::nullopt;
    auto registry = pluginkit::registryPath();
    if (!registry) return std::nullopt;
    auto plugins = pluginkit::load(*registry);
    if (!plugins) return std::nullopt;
    // Providers are tried in plan order. For each one the registry is scanned from its end, so the
    // latest registration whose resolved path is an existing directory wins. The error_code
    // overload keeps is_directory from throwing.
    for (const auto& identifier : plan.providers) {
        for (auto it = plugins->rbegin(); it != plugins->rend(); ++it) {
            if (it->identifier != identifier) continue;
            auto place = plat::machine::resolve(it->path);
            std::error_code ec;
            if (!place || !std::filesystem::is_directory(*place, ec)) continue;
            return Provider{identifier, it->path, *place};
        }
    }
    return std::nullopt;
}

} // namespace cantovela::wallpaper_agent::service
