#include "platform/process/applications.hpp"

#include <map>

#include "platform/machine/bundle.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/process.hpp"

namespace plat::process {

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    if (executable.filename().empty()) return std::nullopt;
    // Outside a bundle the rule gives the executable's own folder.
    auto bundle = Bundle::bundlePathForExecutable(executable);
    if (bundle == executable.parent_path()) return std::nullopt;
    return bundle;
}

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    plist::ReadOptions options;
    options.maxBytes = kMaxInfoPlistBytes;
    auto info = plist::readFile(bundle / "Contents" / "Info.plist", options);
    if (!info || !info->isDictionary()) return std::nullopt;
    const plist::Value* identifier = info->find("CFBundleIdentifier");
    const std::string* text = identifier ? identifier->asString() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

std::vector<RunningApplication> runningApplications(std::string_view identifier) {
    std::vector<RunningApplication> out;
    // Each bundle's Info.plist is read once per call.
    std::map<std::filesystem::path, std::optional<std::string>> identifiers;
    for (auto& process : machineProcesses()) {
        auto bundle = bundleOfExecutable(process.executable);
        if (!bundle) continue;
        auto known = identifiers.find(*bundle);
        if (known == identifiers.end()) known = identifiers.emplace(*bundle, bundleIdentifier(*bundle)).first;
        if (!known->second || *known->second != identifier) continue;
        out.push_back({process.pid, process.startTime, *known->second, std::move(*bundle),
                       std::move(process.executable)});
    }
    return out;
}

} // namespace plat::process
