#pragma once
// A simulated Mac for the desktop settings library: TestMachine's displays,
// Spaces and preference domains, the built pluginkit installed as
// "/usr/bin/pluginkit", and helpers that lay out bundles and files under
// the root.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "support/machine_root.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing {

// The real path of a macOS path on the current machine.
inline std::filesystem::path onMachine(std::string_view macPath) {
    auto path = plat::machine::resolve(macPath);
    if (!path) {
        ADD_FAILURE() << "cannot resolve " << macPath << ": " << path.error().debugDescription();
        return {};
    }
    return *path;
}

// Links the built pluginkit in as "/usr/bin/pluginkit".
inline void installPluginkit() {
    const std::filesystem::path tool = onMachine("/usr/bin/pluginkit");
    std::error_code ec;
    std::filesystem::create_directories(tool.parent_path(), ec);
    std::filesystem::create_symlink(PLUGINKIT_TOOL, tool, ec);
    if (ec) ADD_FAILURE() << "cannot install pluginkit: " << ec.message();
}

// A bundle folder at macPath with Contents/Info.plist; the extension point
// goes under NSExtension when given.
inline void makeBundle(std::string_view macPath, const std::string& identifier,
                       const std::string& version = "1.0",
                       const std::string& extensionPoint = "com.apple.screensaver") {
    namespace pl = plat::plist;
    pl::Dictionary info{{"CFBundleIdentifier", pl::Value(identifier)},
                        {"CFBundleShortVersionString", pl::Value(version)}};
    if (!extensionPoint.empty())
        info.set("NSExtension", pl::Dictionary{{"NSExtensionPointIdentifier", pl::Value(extensionPoint)}});
    const std::filesystem::path plist = onMachine(macPath) / "Contents" / "Info.plist";
    auto bytes = pl::write(pl::Value(std::move(info)), pl::Format::xml);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(plat::files::createDirectory(plist.parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(plist, *bytes).ok());
}

// An empty folder (a bundle with nothing in it, or a plain folder).
inline void makeFolder(std::string_view macPath) {
    ASSERT_TRUE(plat::files::createDirectory(onMachine(macPath)).ok()) << macPath;
}

// A machine with pluginkit installed.
class DeskwardMachine {
  public:
    explicit DeskwardMachine(plat::machine::Layout layout = plat::machine::Layout::standard(1))
        : machine_(std::move(layout), "deskward") {
        installPluginkit();
    }

    TestMachine& machine() { return machine_; }
    const std::filesystem::path& root() const { return machine_.path(); }

  private:
    TestMachine machine_;
};

} // namespace cantovela::testing
