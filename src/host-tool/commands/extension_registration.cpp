/*
 * Registers the bundled wallpaper extension with pluginkit and removes the other listed copies.
 * registerBundledExtension first refuses a bundle outside the machine root, resolves the bundle's
 * place and checks the identifier in its Info.plist. It then lists the registered copies and
 * parses the "Path = " lines into at most kMaxRegisteredCopies unique paths. Next it removes each
 * copy that does not resolve to this bundle's macOS path, and finally adds this one. Tool output
 * is captured up to a byte limit and decoded as UTF-8, with replacement characters for invalid
 * bytes. registerBundledProvider turns any failure into a diagnostic line, a message and exit
 * status 1.
 */
#include "host-tool/commands/extension_registration.hpp"

#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "host-tool/commands/answers.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/unicode.hpp"
#include "platform/files/paths.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/spawn.hpp"

namespace cantovela::host_tool {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace process = plat::process;

namespace {

constexpr std::string_view kPathPrefix = "Path = ";

struct ToolOutput {
    std::string text;
    bool truncated = false;
};

// Only spaces and tabs count as blanks; an all-blank line becomes empty, so it cannot match the
// path prefix.
std::string_view trimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decodedText(std::string bytes) {
    // Valid output is returned untouched; otherwise the loop relies on decodeNext to advance i
    // past each sequence it reads.
    if (plat::unicode::isValidUtf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();)
        plat::unicode::appendUtf8(out, plat::unicode::decodeNext(bytes, i));
    return out;
}

plat::Result<ToolOutput> runCapturing(std::string_view path, const std::vector<std::string>& arguments) {
    process::RunOptions options;
    options.outputLimit = kMaxToolOutputBytes;
    auto run = process::run(process::Command{std::string(path), arguments, std::nullopt}, options);
    if (!run) return run.error();
    const bool truncated = run->outputTruncated();
    ToolOutput output{decodedText(std::move(run->output)), truncated};
    const process::Termination& end = run->termination;
    if (end.succeeded()) return output;
    // A process killed by a signal reports the signal number as the code, and one that exits
    // reports its status; the captured text follows the message so the tool's own output is kept.
    const int code = end.exited() ? end.exitStatus : end.signal;
    return plat::Error(std::string(kRegistrationErrorDomain), code,
                       std::string(registration_message::toolFailed) + output.text);
}

// The place a listed path resolves to, as a macOS path; the standardised
// path when its links cannot be resolved.
std::string resolvedListedPath(const std::string& listed) {
    const std::string standard = plat::files::standardizePath(listed);
    auto resolved = plat::files::resolveLinks(plat::machine::root(), standard);
    // The fallback lets a copy whose links cannot be resolved still be compared by its text; if
    // that does not match the bundle, the copy is removed.
    return resolved ? resolved->macPath : standard;
}

plat::Result<void> checkIdentifier(const plat::files::RootedPath& extension) {
    // Errors name the Info.plist asked for, also when it is a link.
    const std::string asked = (extension.realPath / "Contents/Info.plist").string();
    auto info = plat::files::resolveLinks(plat::machine::root(), extension.macPath + "/Contents/Info.plist");
    if (!info) return plat::fileErrorNaming(info.error(), asked);
    pl::ReadOptions options;
    options.maxBytes = kMaxExtensionInfoPlistBytes;
    auto value = pl::readFile(info->realPath, options);
    if (!value) return plat::fileErrorNaming(value.error(), asked);
    // A top level that is not a dictionary, a missing key and a non-string value all end in the
    // wrong-identifier error.
    const pl::Value* identifier = value->asDictionary() ? value->find("CFBundleIdentifier") : nullptr;
    const std::string* text = identifier ? identifier->asString() : nullptr;
    if (!text || *text != kExtensionIdentifier)
        return registrationError(std::string(registration_message::wrongIdentifier));
    return plat::success();
}

// The registry and the wallpaper agent know the extension by its macOS path:
// a host bundle outside the machine root has none. The error that says so
// and how to install it; nothing for a bundle on the machine.
std::optional<plat::Error> notOnTheMachine(const fs::path& extension) {
    // Without a machine root, any path counts as on the machine.
    if (!plat::machine::hasMachineRoot()) return std::nullopt;
    const fs::path root = plat::machine::root();
    if (plat::files::macPathUnderRoot(root, extension)) return std::nullopt;
    // <bundle>/Contents/Extensions/<extension>
    const fs::path bundle = extension.parent_path().parent_path().parent_path();
    return registrationError("This program is not on the simulated Mac at " + root.string() +
                             "; install it by copying " + bundle.string() + " into " +
                             (root / "Applications").string() + " and run the copy");
}

} // namespace

plat::Error registrationError(std::string message) {
    return plat::Error(std::string(kRegistrationErrorDomain), 1, std::move(message));
}

plat::Result<std::vector<fs::path>> registeredExtensionPaths(std::string_view listing) {
    std::vector<fs::path> paths;
    // seen holds views into listing, so duplicates are dropped before they count toward the cap.
    std::unordered_set<std::string_view> seen;
    bool tooMany = false;
    std::string_view rest = listing;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trimBlanks(rest.substr(0, end));
        // When no newline is left, the line is the whole rest and remove_prefix empties it, which
        // ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(kPathPrefix)) continue;
        const std::string_view path = line.substr(kPathPrefix.size());
        // One malformed path line fails the whole listing, even after the cap has been reached.
        if (!path.starts_with('/') || plat::files::pathExtension(path) != "appex")
            return registrationError(std::string(registration_message::unidentifiedPath));
        // Past the cap only the lines' form is still checked.
        if (tooMany || !seen.insert(path).second) continue;
        // The cap trips only when a further distinct path arrives: with a cap of 2, a third
        // distinct path sets tooMany and the result becomes an error.
        if (paths.size() == kMaxRegisteredCopies) {
            tooMany = true;
            continue;
        }
        paths.emplace_back(std::string(path));
    }
    if (tooMany) return registrationError(std::string(registration_message::unreadableCopies));
    // The identifier appears in the text but no path line was read, so this is reported as
    // unreadable copies rather than an empty success.
    if (paths.empty() && listing.find(kExtensionIdentifier) != std::string_view::npos)
        return registrationError(std::string(registration_message::unreadableCopies));
    return paths;
}

plat::Result<std::string> runTool(std::string_view path, const std::vector<std::string>& arguments) {
    auto output = runCapturing(path, arguments);
    if (!output) return output.error();
    return std::move(output->text);
}

plat::Result<void> registerBundledExtension(const fs::path& extensionURL) {
    if (auto outside = notOnTheMachine(extensionURL)) return *outside;
    auto extension = staging::resolvedPlaceOf(plat::machine::Url::fromFileSystemPath(extensionURL));
    if (!extension) return extension.error();
    if (auto checked = checkIdentifier(*extension); !checked) return checked;

    // Lists the registered copies matching the extension identifier; the output is captured with
    // the same byte cap as other tool runs.
    auto listing =
        runCapturing(kPluginkitPath, {"-m", "-A", "-D", "-vv", "-i", std::string(kExtensionIdentifier)});
    if (!listing) return listing.error();
    // A cut listing could hide copies past the cut.
    if (listing->truncated) return registrationError(std::string(registration_message::unreadableCopies));
    auto listed = registeredExtensionPaths(listing->text);
    if (!listed) return listed.error();

    // Copies that resolve to this bundle's macOS path are kept, and the first failed removal
    // returns before anything is added.
    for (const fs::path& copy : *listed) {
        if (resolvedListedPath(copy.string()) == extension->macPath) continue;
        if (auto removed = runTool(kPluginkitPath, {"-r", copy.string()}); !removed) return removed.error();
    }
    // The bundle is added after the removals, whether or not it was already listed.
    if (auto added = runTool(kPluginkitPath, {"-a", extension->macPath}); !added) return added.error();
    return plat::success();
}

void registerBundledProvider(const fs::path& bundledExtensionURL) {
    auto registered = registerBundledExtension(bundledExtensionURL);
    if (registered) return;
    emitDiagnostic(registered.error(), phase::registerProvider);
    printErrorLine("Cannot register bundled wallpaper extension: " + registered.error().description);
    // exitProcess never returns, so a failed registration ends the program here.
    exitProcess(1);
}

} // namespace cantovela::host_tool
