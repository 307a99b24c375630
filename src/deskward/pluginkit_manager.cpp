/*
 * Runs the plug-in registry tool and turns its text into results. run launches the tool with the
 * output cap and the optional deadline, and turns every failure into an error; the public
 * operations only build argument lists around it. Discovery parses the output through
 * parseExtensions and parseLine. The lookups by name and by bundle identifier each rerun discovery
 * and scan the fresh list, so two calls can see different registries. The manager holds nothing
 * but its options, so the shared instance never changes.
 */
#include "deskward/pluginkit_manager.hpp"

#include "platform/core/unicode.hpp"
#include "platform/process/spawn.hpp"

namespace deskward {

namespace process = plat::process;

namespace {

// Trims only spaces and tabs. An all-blank text gives the empty view, which the caller drops. For
// example, "  ab " has first 2 and last 3, which gives "ab".
std::string_view trimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<PluginkitExtension> parseLine(std::string_view rawLine) {
    const std::string_view line = trimBlanks(rawLine);
    if (line.empty()) return std::nullopt;
    // The first '(' and the first ')' enclose the version. A line where either is missing, or
    // where ')' comes before '(', is not an extension line.
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;

    std::vector<std::string_view> fields;
    // The text after ')' is split on tabs and blank fields are dropped, so doubled tabs never add
    // empty fields.
    std::string_view rest = line.substr(close + 1);
    while (true) {
        const std::size_t tab = rest.find('\t');
        const std::string_view field = trimBlanks(rest.substr(0, tab));
        if (!field.empty()) fields.push_back(field);
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    // At least three fields are needed, with the UUID first and an absolute path last. For
    // example, "a.b(1)<TAB>U<TAB>X<TAB>/p/B.appex" gives the fields U, X and /p/B.appex, the
    // bundle identifier "a.b" and the version "1".
    if (fields.size() < 3) return std::nullopt;
    const std::string_view path = fields.back();
    if (!path.starts_with('/')) return std::nullopt;

    PluginkitExtension extension;
    // The line is already trimmed, so leading blanks are not part of the identifier. The
    // identifier is empty when '(' is the first character.
    extension.bundleIdentifier = std::string(line.substr(0, open));
    extension.version = std::string(line.substr(open + 1, close - open - 1));
    extension.uuid = std::string(fields.front());
    extension.path = Url::fromFileSystemPath(std::string(path));
    return extension;
}

std::string terminationText(const process::Termination& termination) {
    if (termination.exited()) return "exit status " + std::to_string(termination.exitStatus);
    return "terminated by signal " + std::to_string(termination.signal);
}

} // namespace

const PluginkitManager& PluginkitManager::shared() {
    static const PluginkitManager instance;
    return instance;
}

plat::Result<std::string> PluginkitManager::run(const std::vector<std::string>& arguments) const {
    process::RunOptions options;
    options.outputLimit = kMaxOutputBytes;
    options.timeout = options_.timeout;
    auto result = process::run(process::Command{std::string(kToolPath), arguments, std::nullopt}, options);
    if (!result) return result.error();
    // Truncated output is an error even when the tool succeeded, because parsing a cut listing
    // could drop extensions.
    if (result->outputTruncated())
        return PluginkitError::commandFailed("output of " + std::to_string(result->outputBytes) +
                                             " bytes exceeds " + std::to_string(kMaxOutputBytes) + " bytes")
            .toError();
    std::string text = std::move(result->output);
    // Output that is not UTF-8 never becomes an error message. A failing run then reports its exit
    // status or signal instead.
    if (!plat::unicode::isValidUtf8(text)) text.clear();
    if (!result->termination.succeeded())
        return PluginkitError::commandFailed(text.empty() ? terminationText(result->termination)
                                                          : std::move(text))
            .toError();
    return text;
}

std::vector<PluginkitExtension> PluginkitManager::parseExtensions(std::string_view output) {
    std::vector<PluginkitExtension> out;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        if (auto extension = parseLine(output.substr(0, end))) out.push_back(std::move(*extension));
        // A last line without a line feed is still parsed.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return out;
}

plat::Result<std::vector<PluginkitExtension>> PluginkitManager::discoverScreensaverExtensions() const {
    auto output = run({"-m", "-v", "-p", std::string(kScreensaverExtensionPoint)});
    if (!output) return output.error();
    return parseExtensions(*output);
}

plat::Result<void> PluginkitManager::registerExtension(const Url& bundle) const {
    // On success the output is ignored; only the run's outcome matters.
    auto output = run({"-a", urlPath(bundle)});
    if (!output) return output.error();
    return plat::success();
}

plat::Result<void> PluginkitManager::unregisterExtension(const Url& bundle) const {
    auto output = run({"-r", urlPath(bundle)});
    if (!output) return output.error();
    return plat::success();
}

// A discovery failure is passed on as an error rather than read as "not registered".
plat::Result<bool> PluginkitManager::isExtensionRegistered(std::string_view bundleIdentifier) const {
    auto found = findExtensionByBundleIdentifier(bundleIdentifier);
    if (!found) return found.error();
    return found->has_value();
}

plat::Result<std::optional<PluginkitExtension>>
PluginkitManager::findExtensionByName(std::string_view name) const {
    auto extensions = discoverScreensaverExtensions();
    if (!extensions) return extensions.error();
    for (auto& extension : *extensions)
        if (extension.displayName() == name) return std::optional<PluginkitExtension>(std::move(extension));
    return std::optional<PluginkitExtension>();
}

plat::Result<std::optional<PluginkitExtension>>
PluginkitManager::findExtensionByBundleIdentifier(std::string_view bundleIdentifier) const {
    auto extensions = discoverScreensaverExtensions();
    if (!extensions) return extensions.error();
    for (auto& extension : *extensions)
        if (extension.bundleIdentifier == bundleIdentifier)
            return std::optional<PluginkitExtension>(std::move(extension));
    return std::optional<PluginkitExtension>();
}

} // namespace deskward
