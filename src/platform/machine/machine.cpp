#include "platform/machine/machine.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"

namespace plat::machine {
namespace {

constexpr std::string_view kDefaultUser = "user";

Error machineError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

std::optional<std::string_view> rootVariable() {
    const char* value = std::getenv(std::string(kRootVariable).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
}

// Resolves "." and ".." of an absolute macOS path by text; ".." at the top
// stays at "/". Returns the components.
std::vector<std::string_view> normalComponents(std::string_view macPath) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < macPath.size()) {
        std::size_t j = macPath.find('/', i);
        if (j == std::string_view::npos) j = macPath.size();
        std::string_view part = macPath.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    return parts;
}

// Places an absolute macOS path under the root.
std::filesystem::path underRoot(const std::filesystem::path& base, std::string_view macPath) {
    std::filesystem::path out = base;
    for (std::string_view part : normalComponents(macPath))
        out /= std::string(part);
    return out;
}

// The home folder as a macOS path (under a machine root) or as the real path
// $HOME (without one). nullopt when the machine has no home folder.
Result<std::optional<std::string>> macHome(const json::Value& desc) {
    if (!rootVariable()) {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return std::optional<std::string>();
        return std::optional<std::string>(home);
    }
    if (const json::Value* h = json::member(desc, "home")) {
        if (h->is_null()) return std::optional<std::string>();
        const std::string* text = json::asString(*h);
        if (!text || text->empty() || (*text)[0] != '/' || text->find('\0') != std::string::npos)
            return machineError(ErrorCode::invalidDescription, "\"home\" is not an absolute path");
        return std::optional<std::string>(*text);
    }
    std::string user(kDefaultUser);
    if (const json::Value* u = json::member(desc, "user")) {
        const std::string* text = json::asString(*u);
        if (!text || !isPathComponent(*text))
            return machineError(ErrorCode::invalidDescription, "\"user\" is not a user name");
        user = *text;
    }
    return std::optional<std::string>("/Users/" + user);
}

Result<std::filesystem::path> homeFrom(const json::Value& desc) {
    auto home = macHome(desc);
    if (!home) return home.error();
    if (!*home) return machineError(ErrorCode::noHomeDirectory, "The machine has no home folder");
    return underRoot(root(), **home);
}

} // namespace

bool isPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::filesystem::path root() {
    auto value = rootVariable();
    if (!value) return "/";
    return std::filesystem::path(std::string(*value));
}

Result<json::Value> description() {
    if (!rootVariable()) return json::Value::object();
    auto text = readFile(root() / std::string(kDescriptionFile), kMaxDescriptionBytes);
    if (!text) {
        if (text.error().root().is(kPosixErrorDomain, ENOENT)) return json::Value::object();
        return machineError(ErrorCode::invalidDescription, "machine.json cannot be read")
            .withUnderlying(text.error());
    }
    auto value = json::parse(*text, kMaxDescriptionDepth);
    if (!value)
        return machineError(ErrorCode::invalidDescription, "machine.json is not valid JSON")
            .withUnderlying(value.error());
    if (!value->is_object())
        return machineError(ErrorCode::invalidDescription, "machine.json is not an object");
    return std::move(value).value();
}

Result<std::filesystem::path> homeDirectory() {
    auto desc = description();
    if (!desc) return desc.error();
    return homeFrom(*desc);
}

Result<std::filesystem::path> resolve(std::string_view macPath) {
    if (macPath.find('\0') != std::string_view::npos)
        return machineError(ErrorCode::invalidPath, "The path contains a NUL byte");
    if (!macPath.empty() && macPath[0] == '/') return underRoot(root(), macPath);
    if (macPath == "~" || macPath.starts_with("~/")) {
        auto desc = description();
        if (!desc) return desc.error();
        auto home = macHome(*desc);
        if (!home) return home.error();
        if (!*home) return machineError(ErrorCode::noHomeDirectory, "The machine has no home folder");
        // Expand as a macOS path first so ".." stays within the machine.
        std::string full = **home;
        full += macPath.substr(1);
        return underRoot(root(), full);
    }
    return machineError(ErrorCode::invalidPath, "Not an absolute path: " + std::string(macPath));
}

std::optional<Url> appGroupContainerUrl(std::string_view group) {
    if (!isPathComponent(group)) return std::nullopt;
    // A malformed description counts as absent.
    json::Value desc = description().valueOr(json::Value::object());
    if (const json::Value* overrides = json::member(desc, "groupContainers")) {
        if (const json::Value* entry = json::member(*overrides, group)) {
            if (const std::string* text = json::asString(*entry)) return Url::parse(*text);
        }
    }
    auto home = homeFrom(desc);
    if (!home) {
        if (home.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::noHomeDirectory)))
            return std::nullopt;
        // A malformed home entry: the default home.
        home = homeFrom(json::Value::object());
        if (!home) return std::nullopt;
    }
    return Url::fromFileSystemPath(*home / "Library" / "Group Containers" / std::string(group));
}

} // namespace plat::machine
