// deskward: asks the desktop settings library about the simulated Mac named
// by MACHINE_ROOT and prints each answer as one line of JSON.
//
//   deskward displays           the displays the window server knows
//   deskward spaces [--all]     the spaces (--all: historical ones too)
//   deskward active-space       the current space, or null
//   deskward space-tree         the window server's monitors and their spaces
//   deskward space-uuid D S     the UUID of space number S on display number D, or null
//   deskward modules            the installed screen-saver modules
//   deskward extensions         the screen-saver extensions pluginkit lists
//   deskward index-checksum     the wallpaper index's path and SHA-256
//   deskward backup             copies the index to "<index>.backup" (never over one)
//   deskward restore            puts "<index>.backup" in place of the index
//
// Exit status: 0 answered; 1 the library failed (its message on standard
// error); 2 bad arguments.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/errors.hpp"
#include "deskward/models.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/core/encoding.hpp"
#include "platform/json/json.hpp"

namespace dw = deskward;
namespace json = plat::json;
namespace pl = plat::plist;

namespace {

int usage(std::string_view problem) {
    std::fprintf(stderr, "deskward: %.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fprintf(stderr,
                 "usage: deskward displays | spaces [--all] | active-space | space-tree | space-uuid D S |\n"
                 "                modules | extensions | index-checksum | backup | restore\n");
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

template <class T> json::Value optionalJson(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else
        return dw::toJson(*value);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage("a command is needed");
    const std::string_view command = args[0];
    const auto arity = [&args](std::size_t n) { return args.size() == n + 1; };

    const dw::ScreensaverManager manager;
    const dw::PlistManager& plists = dw::PlistManager::shared();

    if (command == "displays" && arity(0)) return answer(dw::toJson(manager.listDisplays()));
    if (command == "spaces" && (arity(0) || (arity(1) && args[1] == "--all")))
        return answer(dw::toJson(manager.getAllSpaces(arity(1))));
    if (command == "active-space" && arity(0)) return answer(optionalJson(manager.getActiveSpace()));
    if (command == "space-tree" && arity(0)) return answer(jsonOf(pl::Value(manager.getNativeSpaceTree())));
    if (command == "space-uuid" && arity(2)) {
        const auto display = number(args[1]);
        const auto space = number(args[2]);
        if (!display || !space) return usage("space-uuid needs two numbers");
        return answer(optionalJson(manager.getSpaceUUID(*display, *space)));
    }
    if (command == "modules" && arity(0)) return answer(dw::toJson(manager.listAvailableScreensavers()));
    if (command == "extensions" && arity(0)) {
        auto extensions = dw::PluginkitManager::shared().discoverScreensaverExtensions();
        if (!extensions) return failed(extensions.error());
        return answer(dw::toJson(*extensions));
    }
    if ((command == "index-checksum" || command == "backup" || command == "restore") && arity(0)) {
        auto index = dw::SystemPaths::wallpaperIndexPath();
        if (!index) return failed(index.error());
        const std::string indexPath = index->string();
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
        const auto backupPath = dw::PlistManager::backupPath(*index);
        if (auto restored = plists.restore(backupPath, *index); !restored) return failed(restored.error());
        return answer(json::Value{{"path", indexPath}, {"restoredFrom", backupPath.string()}});
    }
    return usage("unknown command or wrong arguments: " + std::string(command));
}
