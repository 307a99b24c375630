#include "platform/machine/desktop_image.hpp"

#include <cerrno>

#include "platform/files/files.hpp"
#include "platform/machine/file_lock.hpp"
#include "platform/plist/plist.hpp"

namespace plat::machine {
namespace {

constexpr std::string_view kScreensKey = "Screens";
constexpr std::string_view kUrlKey = "URL";
constexpr std::string_view kOptionsKey = "Options";

std::filesystem::path stateFile() {
    return root() / std::string(kDesktopImageStateFile);
}

Error stateError(std::string text) {
    return machineError(ErrorCode::invalidState, std::move(text));
}

// The state as a dictionary; an empty one when the file does not exist.
Result<plist::Dictionary> readState() {
    const auto file = stateFile();
    plist::ReadOptions options;
    options.maxBytes = kMaxDesktopImageStateBytes;
    auto value = plist::readFile(file, options);
    if (!value) {
        const Error& inner = value.error().root();
        if (inner.is(kPosixErrorDomain, ENOENT)) return plist::Dictionary{};
        if (inner.domain == kPosixErrorDomain && inner.code != EFBIG && inner.code != EINVAL)
            return value.error();
        return stateError(std::string(kDesktopImageStateFile) + " is malformed")
            .withUnderlying(value.error());
    }
    auto* dict = value->asDictionary();
    if (!dict) return stateError(std::string(kDesktopImageStateFile) + " is not a dictionary");
    if (const plist::Value* screens = dict->find(kScreensKey); screens && !screens->isDictionary())
        return stateError(std::string(kDesktopImageStateFile) + ": \"Screens\" is not a dictionary");
    return std::move(*dict);
}

} // namespace

std::string screenKey(const Display& screen) {
    if (screen.uuid) return screen.uuid->string();
    if (screen.id) return "id " + std::to_string(*screen.id);
    return "index " + std::to_string(screen.index);
}

Result<std::optional<DesktopImage>> desktopImage(const Display& screen) {
    if (!hasMachineRoot()) return std::optional<DesktopImage>();
    auto state = readState();
    if (!state) return state.error();
    const plist::Value* screens = state->find(kScreensKey);
    const plist::Value* entry = screens ? screens->find(screenKey(screen)) : nullptr;
    if (!entry) return std::optional<DesktopImage>();
    const plist::Value* url = entry->find(kUrlKey);
    const plist::Value* options = entry->find(kOptionsKey);
    if (!url || !url->asString() || (options && !options->isDictionary()))
        return stateError(std::string(kDesktopImageStateFile) + ": malformed entry for " + screenKey(screen));
    DesktopImage image{*url->asString(), options ? *options->asDictionary() : plist::Dictionary{}};
    return std::optional<DesktopImage>(std::move(image));
}

Result<void> setDesktopImage(const Display& screen, std::string_view url, plist::Dictionary options) {
    if (!hasMachineRoot()) return machineError(ErrorCode::noMachineRoot, "MACHINE_ROOT is not set");
    if (url.empty() || url.size() > kMaxDesktopImageUrlBytes || url.find('\0') != std::string_view::npos ||
        !Url::parse(url).isFile() || !Url::parse(url).fileSystemPath())
        return machineError(ErrorCode::invalidPath, "Not a file URL: " + std::string(url.substr(0, 256)));
    auto list = screens();
    if (!list) return list.error();
    const std::string key = screenKey(screen);
    bool known = false;
    for (const auto& s : *list)
        known = known || screenKey(s) == key;
    if (!known) return machineError(ErrorCode::unknownScreen, "No such screen: " + key);

    auto lock = FileLock::acquire(root() / (std::string(kDesktopImageStateFile) + ".lock"));
    if (!lock) return lock.error();
    auto state = readState();
    if (!state) return state.error();
    plist::Value* screensValue = state->find(kScreensKey);
    if (!screensValue) screensValue = &state->set(std::string(kScreensKey), plist::Dictionary{});
    plist::Dictionary entry{{std::string(kUrlKey), plist::Value(std::string(url))},
                            {std::string(kOptionsKey), plist::Value(std::move(options))}};
    screensValue->asDictionary()->set(key, plist::Value(std::move(entry)));
    auto bytes = plist::write(plist::Value(std::move(*state)), plist::Format::xml);
    if (!bytes) return bytes.error();
    return files::writeFileAtomically(stateFile(), *bytes);
}

} // namespace plat::machine
