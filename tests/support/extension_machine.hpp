#pragma once
// A simulated Mac to run the wallpaper extension on as a real process: a
// temporary machine root, named by MACHINE_ROOT while the holder lives, with
// machine.json displays and the wallpaper framework library installed where
// the extension loads it from. Free of GoogleTest so that benchmarks can use
// it; check ok() after construction.
//
//   cantovela::testing::ExtensionMachine machine({.framework_library = WALLPAPER_EXTENSION_KIT});
//   ASSERT_TRUE(machine.ok()) << machine.failure();

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/xpc/runtime.hpp"

namespace cantovela::testing {

struct ExtensionDisplay {
    std::uint32_t id = 1;
    // Frame size in points.
    double width = 160;
    double height = 90;
    double scale = 2;
    bool main = false;
    bool active = true;
};

class ExtensionMachine {
  public:
    struct Options {
        // Side by side, left to right.
        std::vector<ExtensionDisplay> displays{{1, 160, 90, 2, true, true}, {2, 120, 80, 1, false, true}};
        // The built framework library (WALLPAPER_EXTENSION_KIT); empty: none
        // is installed.
        std::filesystem::path framework_library;
        std::string prefix = "extmachine";
    };

    explicit ExtensionMachine(Options options) : options_(std::move(options)) {
        std::string pattern = "/tmp/" + options_.prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            failure_ = "mkdtemp failed for " + pattern;
            return;
        }
        root_ = pattern;
        if (const char* old = std::getenv("MACHINE_ROOT")) saved_root_ = old;
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        write_description();
        if (failure_.empty() && !options_.framework_library.empty()) install_framework();
    }

    ~ExtensionMachine() {
        if (saved_root_)
            ::setenv("MACHINE_ROOT", saved_root_->c_str(), 1);
        else
            ::unsetenv("MACHINE_ROOT");
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    ExtensionMachine(const ExtensionMachine&) = delete;
    ExtensionMachine& operator=(const ExtensionMachine&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }
    const std::vector<ExtensionDisplay>& displays() const { return options_.displays; }

    // Where the extension loads the framework from.
    std::filesystem::path framework_path() const {
        return root_ / std::filesystem::path(plat::xpc::kWallpaperFrameworkPath).relative_path();
    }

    // Installs the library (a copy), replacing any installed one.
    bool install_framework() {
        std::error_code ec;
        const auto target = framework_path();
        std::filesystem::create_directories(target.parent_path(), ec);
        if (!ec)
            std::filesystem::copy_file(options_.framework_library, target,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) failure_ = "installing the framework failed: " + ec.message();
        return !ec;
    }
    void remove_framework() {
        std::error_code ignored;
        std::filesystem::remove(framework_path(), ignored);
    }

  private:
    void write_description() {
        auto displays = plat::json::Value::array();
        double x = 0;
        for (const auto& d : options_.displays) {
            char uuid[37];
            std::snprintf(uuid, sizeof uuid, "5A1E0000-0000-4000-8000-%012X", d.id);
            displays.push_back({{"id", d.id},
                                {"uuid", uuid},
                                {"name", "Display " + std::to_string(d.id)},
                                {"frame", {{"x", x}, {"y", 0}, {"width", d.width}, {"height", d.height}}},
                                {"scale", d.scale},
                                {"main", d.main},
                                {"active", d.active}});
            x += d.width;
        }
        const plat::json::Value description = {{"displays", displays}};
        std::ofstream out(root_ / "machine.json", std::ios::trunc);
        out << plat::json::write(description);
        out.flush();
        if (!out) failure_ = "writing machine.json failed";
    }

    Options options_;
    std::filesystem::path root_;
    std::optional<std::string> saved_root_;
    std::string failure_;
};

} // namespace cantovela::testing
