#pragma once
// The library's link to the plug-in registry tool "/usr/bin/pluginkit" (a
// program of the machine): lists the screen-saver extensions, finds one by
// name or bundle identifier, registers and unregisters a bundle by path.
// Every operation runs the tool once and waits for it; nothing is cached.
//
// The tool's standard output and standard error arrive mixed in one text,
// read while it runs and capped (kMaxOutputBytes). A run fails when the tool
// cannot be started (the launch error unchanged), when it exits with a
// status other than 0 or is ended by a signal (commandFailed with the whole
// output, or "exit status N" / "terminated by signal N" when it printed
// nothing), when it prints more than the cap (commandFailed), or, with a
// deadline, when it is still running at the deadline (killed; the process
// module's timedOut error). Output that is not UTF-8 reads as the empty
// text.
//
// Discovery output, one extension per line:
//   <blanks>bundle.id(version)<TAB>UUID<TAB>...<TAB>/path/of/Bundle.appex
// A line that does not fit is skipped.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/errors.hpp"
#include "deskward/models.hpp"
#include "platform/core/result.hpp"

namespace deskward {

class PluginkitManager {
  public:
    static constexpr std::string_view kToolPath = "/usr/bin/pluginkit";
    static constexpr std::string_view kScreensaverExtensionPoint = "com.apple.screensaver";
    static constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;

    struct Options {
        // Kill the tool and fail when it runs longer; no deadline when absent.
        std::optional<std::chrono::nanoseconds> timeout;
    };

    PluginkitManager() = default;
    explicit PluginkitManager(Options options) : options_(options) {}

    // The one instance the library uses (no deadline).
    static const PluginkitManager& shared();

    plat::Result<std::vector<PluginkitExtension>> discoverScreensaverExtensions() const;
    plat::Result<void> registerExtension(const Url& bundle) const;
    plat::Result<void> unregisterExtension(const Url& bundle) const;
    plat::Result<bool> isExtensionRegistered(std::string_view bundleIdentifier) const;
    // The first extension whose display name (bundle name without extension)
    // equals the text exactly.
    plat::Result<std::optional<PluginkitExtension>> findExtensionByName(std::string_view name) const;
    plat::Result<std::optional<PluginkitExtension>>
    findExtensionByBundleIdentifier(std::string_view bundleIdentifier) const;

    // Runs the tool with the arguments and gives its output.
    plat::Result<std::string> run(const std::vector<std::string>& arguments) const;

    // The extensions of discovery output, in line order.
    static std::vector<PluginkitExtension> parseExtensions(std::string_view output);

  private:
    Options options_;
};

} // namespace deskward
