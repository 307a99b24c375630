// deskward: drives the desktop settings library on the simulated Mac named
// by MACHINE_ROOT. Each command answers with one line of JSON on standard
// output; the library's progress lines (a screen saver's check, rollback and
// --debug lines) come before it on standard output, as they happen.
//
// Queries:
//   deskward displays           the displays the window server knows
//   deskward spaces [--all]     the spaces (--all: historical ones too)
//   deskward active-space       the current space, or null
//   deskward space-tree         the window server's monitors and their spaces
//   deskward space-uuid D S     the UUID of space number S on display number D, or null
//   deskward modules            the installed screen-saver modules
//   deskward extensions         the screen-saver extensions pluginkit lists
//   deskward index-checksum     the wallpaper index's path and SHA-256
//
// Screen savers (MODULE is a module's name; answer: the module and every
// screen saver in force afterwards):
//   deskward screensaver set MODULE [--screen N]      with a screen: the default space and the
//                                                    connected displays; without: everywhere
//   deskward screensaver everywhere MODULE
//   deskward screensaver set-space MODULE UUID [--screen N]
//   deskward screensaver set-space-id MODULE ID [--screen N]
//   deskward screensaver set-display MODULE D
//   deskward screensaver set-display-space MODULE D S
//   deskward screensaver active [--screen N]   the screen saver in force, or null
//   deskward screensaver list                  the installed modules
//   deskward screensaver all-active            every screen saver in force, by name
//     setters take --skip-restart (write only), --debug (the debug lines)
//   deskward idle-time [N]      sets the idle time to N seconds first; answers the idle time
//
// Desktop pictures (IMAGE is an absolute path on the machine; answer: the
// picture and style written):
//   deskward wallpaper set IMAGE [--screen N]
//   deskward wallpaper everywhere IMAGE
//   deskward wallpaper set-space IMAGE UUID [--screen N]
//   deskward wallpaper set-space-id IMAGE ID [--screen N]
//   deskward wallpaper set-display IMAGE D
//   deskward wallpaper set-display-space IMAGE D S
//   deskward wallpaper current [--screen N]    the picture in force, or null
//     setters take --style fill|fit|stretch|center|tile|dynamic (default fill)
//
// Wallpaper extensions (answer: the providers of both slots afterwards):
//   deskward extension set BUNDLE_ID [--slot desktop|screensaver|both] [--configuration FILE]
//                          [--options PLIST_FILE] [--skip-restart]
//       slot desktop unless given; FILE: the choice's configuration data (default:
//       none); PLIST_FILE: a property list whose top dictionary is the desktop's
//       option values (default: the standard ones)
//   deskward extension current  the providers of the desktop and the screen saver
//
// Backup of the wallpaper index:
//   deskward backup             copies the index to "<index>.backup" (never over one)
//   deskward backup-info        whether "<index>.backup" exists, its date (seconds since 2001) and size
//   deskward restore            puts "<index>.backup" in place of the index (no agent restart)
//
// Screens are numbered from 1 in the machine's screen order. --settle
// SECONDS (for tests) replaces every settle wait of the screen-saver and
// extension setters by that real wait, followed by the end of the agent
// restarts launched so far.
//
// "deskward --help" prints the usage.
//
// Exit status: 0 answered; 1 the library failed (its message on standard
// error); 2 bad arguments.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "deskward/deskward.hpp"
#include "deskward/errors.hpp"
#include "deskward/models.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/runtime.hpp"
#include "deskward/screens.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/spawn.hpp"

namespace dw = deskward;
namespace json = plat::json;
namespace pl = plat::plist;

namespace {

// Longest --settle accepted, in seconds.
constexpr double kMaxSettleSeconds = 600.0;

constexpr const char* kUsage =
    "usage: deskward displays | spaces [--all] | active-space | space-tree | space-uuid D S |\n"
    "                modules | extensions | index-checksum | backup | backup-info | restore |\n"
    "                idle-time [N] |\n"
    "                screensaver set MODULE [--screen N] | screensaver everywhere MODULE |\n"
    "                screensaver set-space MODULE UUID [--screen N] |\n"
    "                screensaver set-space-id MODULE ID [--screen N] |\n"
    "                screensaver set-display MODULE D | screensaver set-display-space MODULE D S |\n"
    "                screensaver active [--screen N] | screensaver list | screensaver all-active |\n"
    "                wallpaper set IMAGE [--screen N] | wallpaper everywhere IMAGE |\n"
    "                wallpaper set-space IMAGE UUID [--screen N] |\n"
    "                wallpaper set-space-id IMAGE ID [--screen N] |\n"
    "                wallpaper set-display IMAGE D | wallpaper set-display-space IMAGE D S |\n"
    "                wallpaper current [--screen N] |\n"
    "                extension set BUNDLE_ID [--slot desktop|screensaver|both]\n"
    "                          [--configuration FILE] [--options PLIST_FILE] | extension current\n"
    "options: screen-saver setters: --skip-restart --debug --settle SECONDS;\n"
    "         wallpaper setters: --style fill|fit|stretch|center|tile|dynamic;\n"
    "         extension set: --skip-restart --settle SECONDS\n";

int usage(std::string_view problem) {
    std::fprintf(stderr, "deskward: %.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fputs(kUsage, stderr);
    return 2;
}

int failed(const plat::Error& error) {
    const std::string message = dw::localizedDescription(error);
    std::fprintf(stderr, "deskward: %s\n", message.c_str());
    return 1;
}

int answer(const json::Value& value) {
    const std::string text = json::write(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> seconds(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0 || value > kMaxSettleSeconds) return std::nullopt;
    return value;
}

// A property-list value as JSON: data as base64, dates as seconds since
// 2001, UIDs as {"CF$UID": n}, non-finite reals as null.
json::Value jsonOf(const pl::Value& value) {
    switch (value.type()) {
    case pl::Value::Type::boolean:
        return *value.asBool();
    case pl::Value::Type::integer:
        if (value.isUnsignedInteger()) return *value.asUInt64();
        return *value.asInt64();
    case pl::Value::Type::real: {
        const double x = *value.asReal();
        return std::isfinite(x) ? json::Value(x) : json::Value(nullptr);
    }
    case pl::Value::Type::string:
        return *value.asString();
    case pl::Value::Type::data:
        return plat::base64Encode(*value.asData());
    case pl::Value::Type::date: {
        const double x = value.asDate()->seconds;
        return std::isfinite(x) ? json::Value(x) : json::Value(nullptr);
    }
    case pl::Value::Type::uid:
        return json::Value{{"CF$UID", value.asUid()->value}};
    case pl::Value::Type::array: {
        json::Value out = json::Value::array();
        for (const pl::Value& element : *value.asArray())
            out.push_back(jsonOf(element));
        return out;
    }
    case pl::Value::Type::dictionary: {
        json::Value out = json::Value::object();
        for (const auto& [key, element] : *value.asDictionary())
            out[key] = jsonOf(element);
        return out;
    }
    }
    return nullptr;
}

json::Value jsonOf(const dw::WallpaperInfo& info) {
    json::Value out{{"imageURL", dw::toJson(info.imageURL)},
                    {"style", std::string(dw::rawValue(info.style))}};
    if (info.screen) out["screen"] = dw::toJson(*info.screen);
    if (info.spaceUUID) out["spaceUUID"] = *info.spaceUUID;
    return out;
}

template <class T> json::Value optionalJson(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else if constexpr (std::is_same_v<T, dw::WallpaperInfo>)
        return jsonOf(*value);
    else
        return dw::toJson(*value);
}

// Every settle wait becomes one real wait of the given length, and then
// lasts until the agent restarts launched so far have ended (at most 10 s
// more), so that what the restart does is in place when the wait ends. A
// stop request still ends it.
class FixedSleeper final : public plat::Sleeper {
  public:
    explicit FixedSleeper(std::chrono::nanoseconds wait) : wait_(wait) {}
    void sleepFor(std::chrono::nanoseconds) override { sleepFor(wait_, std::stop_token{}); }
    bool sleepFor(std::chrono::nanoseconds, std::stop_token stop) override {
        if (!plat::systemSleeper().sleepFor(wait_, stop)) return false;
        for (int polls = 0; polls < 1000 && plat::process::backgroundChildCount() > 0; ++polls)
            if (!plat::systemSleeper().sleepFor(std::chrono::milliseconds(10), stop)) return false;
        return true;
    }

  private:
    std::chrono::nanoseconds wait_;
};

// The command line: positional words and options.
struct Arguments {
    std::vector<std::string_view> words;
    // Each option given, without its "--", to its value ("" for flags).
    std::map<std::string, std::string_view, std::less<>> options;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    std::optional<std::string_view> value(std::string_view name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// Options and whether each takes a value.
const std::map<std::string, bool, std::less<>>& knownOptions() {
    static const std::map<std::string, bool, std::less<>> known = {
        {"all", false},   {"screen", true},        {"style", true},
        {"slot", true},   {"configuration", true}, {"options", true},
        {"settle", true}, {"skip-restart", false}, {"debug", false}};
    return known;
}

// Splits argv; an unknown, repeated or valueless option is an error text.
std::optional<std::string> parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            out.words.push_back(word);
            continue;
        }
        const std::string_view name = word.substr(2);
        const auto known = knownOptions().find(name);
        if (known == knownOptions().end()) return "unknown option " + std::string(word);
        if (out.has(name)) return "option " + std::string(word) + " given twice";
        std::string_view value;
        if (known->second) {
            if (i + 1 >= argc) return "option " + std::string(word) + " needs a value";
            value = argv[++i];
        }
        out.options.emplace(std::string(name), value);
    }
    return std::nullopt;
}

// The options a command accepts; any other given option is an error text.
std::optional<std::string> onlyOptions(const Arguments& arguments, std::set<std::string_view> allowed) {
    for (const auto& [name, value] : arguments.options)
        if (!allowed.contains(name)) return "option --" + name + " does not apply here";
    return std::nullopt;
}

const std::set<std::string_view> kScreensaverSetterOptions = {"skip-restart", "debug", "settle"};

// What a command needs beside its words.
struct Context {
    const Arguments& arguments;
    const dw::Deskward& facade;
};

// The screen chosen by --screen: nothing without the option; exit status
// on a bad number or a screen that does not exist.
struct ScreenChoice {
    std::optional<dw::Screen> screen;
    int status = 0; // not 0: stop with it
};

ScreenChoice chosenScreen(const Arguments& arguments) {
    ScreenChoice choice;
    const auto text = arguments.value("screen");
    if (!text) return choice;
    const auto n = number(*text);
    if (!n || *n < 1) {
        choice.status = usage("--screen needs a screen number from 1");
        return choice;
    }
    const std::vector<dw::Screen> screens = dw::allScreens();
    if (static_cast<std::uint64_t>(*n) > screens.size()) {
        choice.status = failed(dw::DeskwardError::invalidScreenIdentifier().toError());
        return choice;
    }
    choice.screen = screens[static_cast<std::size_t>(*n - 1)];
    return choice;
}

int screensaverCommand(const Context& context) {
    const Arguments& arguments = context.arguments;
    const dw::Deskward& facade = context.facade;
    const auto& words = arguments.words;
    if (words.size() < 2) return usage("screensaver needs a subcommand");
    const std::string_view sub = words[1];
    const std::size_t count = words.size() - 2; // words after the subcommand

    if (sub == "list" || sub == "all-active") {
        if (count != 0) return usage("screensaver " + std::string(sub) + " takes no arguments");
        if (auto problem = onlyOptions(arguments, {})) return usage(*problem);
        if (sub == "list") return answer(dw::toJson(facade.listAvailableScreensavers()));
        json::Value names = json::Value::array();
        for (const std::string& name : facade.getActiveScreensavers())
            names.push_back(name);
        return answer(names);
    }
    if (sub == "active") {
        if (count != 0) return usage("screensaver active takes no arguments");
        if (auto problem = onlyOptions(arguments, {"screen"})) return usage(*problem);
        const ScreenChoice choice = chosenScreen(arguments);
        if (choice.status != 0) return choice.status;
        return answer(optionalJson(facade.getActiveScreensaver(choice.screen)));
    }

    struct Setter {
        std::size_t arity; // words after the module
        bool takesScreen;
    };
    static const std::map<std::string_view, Setter> setters = {
        {"set", {0, true}},          {"everywhere", {0, false}},  {"set-space", {1, true}},
        {"set-space-id", {1, true}}, {"set-display", {1, false}}, {"set-display-space", {2, false}}};
    const auto setter = setters.find(sub);
    if (setter == setters.end()) return usage("unknown screensaver subcommand " + std::string(sub));
    if (count != 1 + setter->second.arity)
        return usage("wrong number of arguments for screensaver " + std::string(sub));
    std::set<std::string_view> allowed = kScreensaverSetterOptions;
    if (setter->second.takesScreen) allowed.insert("screen");
    if (auto problem = onlyOptions(arguments, allowed)) return usage(*problem);

    const std::string module(words[2]);
    const bool skipRestart = arguments.has("skip-restart");
    const bool debug = arguments.has("debug");
    const ScreenChoice choice = chosenScreen(arguments);
    if (choice.status != 0) return choice.status;

    plat::Result<void> result;
    if (sub == "set") {
        result = facade.setScreensaver(module, choice.screen, skipRestart, debug);
    } else if (sub == "everywhere") {
        result = facade.setScreensaverEverywhere(module, skipRestart, debug);
    } else if (sub == "set-space") {
        result =
            facade.setScreensaverForSpace(module, std::string(words[3]), choice.screen, skipRestart, debug);
    } else {
        std::vector<std::int64_t> numbers;
        for (std::size_t i = 3; i < words.size(); ++i) {
            const auto n = number(words[i]);
            if (!n) return usage("screensaver " + std::string(sub) + " needs numbers after the module");
            numbers.push_back(*n);
        }
        if (sub == "set-space-id")
            result = facade.setScreensaverForSpaceID(module, numbers[0], choice.screen, skipRestart, debug);
        else if (sub == "set-display")
            result = facade.setScreensaverForDisplay(module, numbers[0], skipRestart, debug);
        else
            result = facade.setScreensaverForDisplaySpace(module, numbers[0], numbers[1], skipRestart, debug);
    }
    if (!result) return failed(result.error());
    json::Value active = json::Value::array();
    for (const std::string& name : facade.getActiveScreensavers())
        active.push_back(name);
    return answer(json::Value{{"module", module}, {"activeScreensavers", active}});
}

int wallpaperCommand(const Context& context) {
    const Arguments& arguments = context.arguments;
    const dw::Deskward& facade = context.facade;
    const auto& words = arguments.words;
    if (words.size() < 2) return usage("wallpaper needs a subcommand");
    const std::string_view sub = words[1];
    const std::size_t count = words.size() - 2;

    if (sub == "current") {
        if (count != 0) return usage("wallpaper current takes no arguments");
        if (auto problem = onlyOptions(arguments, {"screen"})) return usage(*problem);
        const ScreenChoice choice = chosenScreen(arguments);
        if (choice.status != 0) return choice.status;
        return answer(optionalJson(facade.getCurrentWallpaper(choice.screen)));
    }

    struct Setter {
        std::size_t arity; // words after the image
        bool takesScreen;
    };
    static const std::map<std::string_view, Setter> setters = {
        {"set", {0, true}},          {"everywhere", {0, false}},  {"set-space", {1, true}},
        {"set-space-id", {1, true}}, {"set-display", {1, false}}, {"set-display-space", {2, false}}};
    const auto setter = setters.find(sub);
    if (setter == setters.end()) return usage("unknown wallpaper subcommand " + std::string(sub));
    if (count != 1 + setter->second.arity)
        return usage("wrong number of arguments for wallpaper " + std::string(sub));
    std::set<std::string_view> allowed = {"style"};
    if (setter->second.takesScreen) allowed.insert("screen");
    if (auto problem = onlyOptions(arguments, allowed)) return usage(*problem);

    const std::string_view image = words[2];
    if (!image.starts_with("/") || image.find('\0') != std::string_view::npos)
        return usage("the picture must be an absolute path");
    const dw::Url imageURL = dw::Url::fromFileSystemPath(std::string(image));
    dw::WallpaperOptions options = dw::WallpaperOptions::standard();
    if (const auto style = arguments.value("style")) {
        const auto parsed = dw::wallpaperStyleFromRawValue(*style);
        if (!parsed) return usage("--style is one of fill, fit, stretch, center, tile, dynamic");
        options.style = *parsed;
    }
    const ScreenChoice choice = chosenScreen(arguments);
    if (choice.status != 0) return choice.status;

    plat::Result<void> result;
    if (sub == "set") {
        result = facade.setWallpaper(imageURL, choice.screen, options);
    } else if (sub == "everywhere") {
        result = facade.setWallpaperEverywhere(imageURL, options);
    } else if (sub == "set-space") {
        result = facade.setWallpaperForSpace(imageURL, std::string(words[3]), choice.screen, options);
    } else {
        std::vector<std::int64_t> numbers;
        for (std::size_t i = 3; i < words.size(); ++i) {
            const auto n = number(words[i]);
            if (!n) return usage("wallpaper " + std::string(sub) + " needs numbers after the picture");
            numbers.push_back(*n);
        }
        if (sub == "set-space-id")
            result = facade.setWallpaperForSpaceID(imageURL, numbers[0], choice.screen, options);
        else if (sub == "set-display")
            result = facade.setWallpaperForDisplay(imageURL, numbers[0], options);
        else
            result = facade.setWallpaperForDisplaySpace(imageURL, numbers[0], numbers[1], options);
    }
    if (!result) return failed(result.error());
    return answer(
        json::Value{{"imageURL", dw::toJson(imageURL)}, {"style", std::string(dw::rawValue(options.style))}});
}

json::Value providers(const dw::Deskward& facade) {
    return json::Value{{"desktop", optionalJson(facade.getCurrentWallpaperExtension(std::nullopt))},
                       {"screensaver", optionalJson(facade.getCurrentScreensaverExtension(std::nullopt))}};
}

int extensionCommand(const Context& context) {
    const Arguments& arguments = context.arguments;
    const dw::Deskward& facade = context.facade;
    const auto& words = arguments.words;
    if (words.size() < 2) return usage("extension needs a subcommand");
    const std::string_view sub = words[1];
    if (sub == "current") {
        if (words.size() != 2) return usage("extension current takes no arguments");
        if (auto problem = onlyOptions(arguments, {})) return usage(*problem);
        return answer(providers(facade));
    }
    if (sub != "set") return usage("unknown extension subcommand " + std::string(sub));
    if (words.size() != 3) return usage("extension set needs a bundle identifier");
    if (auto problem = onlyOptions(arguments, {"slot", "configuration", "options", "skip-restart", "settle"}))
        return usage(*problem);

    dw::WallpaperExtensionSlot slot = dw::WallpaperExtensionSlot::desktop;
    if (const auto text = arguments.value("slot")) {
        if (*text == "desktop")
            slot = dw::WallpaperExtensionSlot::desktop;
        else if (*text == "screensaver")
            slot = dw::WallpaperExtensionSlot::screensaver;
        else if (*text == "both")
            slot = dw::WallpaperExtensionSlot::both;
        else
            return usage("--slot is one of desktop, screensaver, both");
    }
    plat::Bytes configuration;
    if (const auto file = arguments.value("configuration")) {
        auto bytes = plat::readFileBytes(std::string(*file), dw::PlistManager::kMaxFileBytes);
        if (!bytes) return failed(bytes.error());
        configuration = std::move(*bytes);
    }
    std::optional<pl::Dictionary> optionValues;
    if (const auto file = arguments.value("options")) {
        pl::ReadOptions limits;
        limits.maxBytes = dw::PlistManager::kMaxFileBytes;
        auto value = pl::readFile(std::string(*file), limits);
        if (!value || !value->asDictionary())
            return failed(dw::DeskwardError::plistReadError(std::string(*file)).toError());
        optionValues = *value->asDictionary();
    }
    const std::string bundleID(words[2]);
    if (auto result = facade.setWallpaperExtension(bundleID, configuration, slot, optionValues,
                                                   arguments.has("skip-restart"));
        !result)
        return failed(result.error());
    json::Value out = providers(facade);
    out["bundleID"] = bundleID;
    return answer(out);
}

int backupCommand(std::string_view command, const dw::Deskward& facade) {
    auto index = dw::SystemPaths::wallpaperIndexPath();
    if (!index) return failed(index.error());
    const std::string indexPath = index->string();
    const std::string backupPath = dw::PlistManager::backupPath(*index).string();
    const dw::PlistManager& plists = dw::PlistManager::shared();
    if (command == "index-checksum") {
        auto checksum = plists.calculateChecksum(*index);
        if (!checksum) return failed(checksum.error());
        return answer(json::Value{{"path", indexPath}, {"checksum", *checksum}});
    }
    if (command == "backup") {
        auto backup = plists.backup(*index);
        if (!backup) return failed(backup.error());
        return answer(json::Value{{"path", indexPath}, {"backup", dw::urlPath(*backup)}});
    }
    if (command == "backup-info") {
        const dw::BackupInfo info = facade.getBackupInfo();
        json::Value out{{"path", backupPath}, {"exists", info.exists}};
        if (info.date && std::isfinite(info.date->seconds)) out["date"] = info.date->seconds;
        if (info.size) out["size"] = *info.size;
        return answer(out);
    }
    if (auto restored = facade.restoreFromBackup(); !restored) return failed(restored.error());
    return answer(json::Value{{"path", indexPath}, {"restoredFrom", backupPath}});
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Arguments arguments;
    if (auto problem = parse(argc, argv, arguments)) return usage(*problem);
    if (arguments.words.empty()) return usage("a command is needed");
    const std::string_view command = arguments.words[0];
    const auto arity = [&arguments](std::size_t n) { return arguments.words.size() == n + 1; };

    std::optional<FixedSleeper> settleSleeper;
    dw::Runtime runtime = dw::Runtime::standard();
    if (const auto text = arguments.value("settle")) {
        const auto wait = seconds(*text);
        if (!wait) return usage("--settle needs seconds from 0 to 600");
        settleSleeper.emplace(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*wait)));
        runtime.sleeper = &*settleSleeper;
    }
    const dw::Deskward facade(runtime);
    const Context context{arguments, facade};

    if (command == "screensaver") return screensaverCommand(context);
    if (command == "wallpaper") return wallpaperCommand(context);
    if (command == "extension") return extensionCommand(context);

    const bool takesAll = command == "spaces";
    if (auto problem = onlyOptions(arguments, takesAll ? std::set<std::string_view>{"all"}
                                                       : std::set<std::string_view>{}))
        return usage(*problem);

    const dw::ScreensaverManager manager(dw::PlistManager::shared(), dw::PluginkitManager::shared(), runtime);
    if (command == "displays" && arity(0)) return answer(dw::toJson(facade.listDisplays()));
    if (command == "spaces" && arity(0))
        return answer(dw::toJson(manager.getAllSpaces(arguments.has("all"))));
    if (command == "active-space" && arity(0)) return answer(optionalJson(facade.getActiveSpace()));
    if (command == "space-tree" && arity(0)) return answer(jsonOf(pl::Value(facade.getNativeSpaceTree())));
    if (command == "space-uuid" && arity(2)) {
        const auto display = number(arguments.words[1]);
        const auto space = number(arguments.words[2]);
        if (!display || !space) return usage("space-uuid needs two numbers");
        return answer(optionalJson(manager.getSpaceUUID(*display, *space)));
    }
    if (command == "modules" && arity(0)) return answer(dw::toJson(facade.listAvailableScreensavers()));
    if (command == "extensions" && arity(0)) {
        auto extensions = dw::PluginkitManager::shared().discoverScreensaverExtensions();
        if (!extensions) return failed(extensions.error());
        return answer(dw::toJson(*extensions));
    }
    if (command == "idle-time" && (arity(0) || arity(1))) {
        if (arity(1)) {
            const auto value = number(arguments.words[1]);
            if (!value) return usage("idle-time takes a number of seconds");
            if (auto set = facade.setIdleTime(*value); !set) return failed(set.error());
        }
        return answer(json::Value{{"idleTime", facade.getIdleTime()}});
    }
    if ((command == "index-checksum" || command == "backup" || command == "backup-info" ||
         command == "restore") &&
        arity(0))
        return backupCommand(command, facade);
    return usage("unknown command or wrong arguments: " + std::string(command));
}
