#pragma once
// A whole simulated Mac in a temporary folder: machine.json with displays,
// managed Spaces, host UUID and settings, and the "com.apple.spaces" and
// "com.apple.windowserver.displays" preference domains that agree with it
// (plat::machine::Layout). MACHINE_ROOT names it while the holder lives.
// Programs that use it link plat_preferences.
//
//   cantovela::testing::TestMachine machine(plat::machine::Layout::standard(2));
//   machine.layout().displays[1].display.isActive = false;
//   machine.write();

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/preferences/machine_layout.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing {

class TestMachine {
  public:
    explicit TestMachine(plat::machine::Layout layout = plat::machine::Layout::standard(1),
                         const std::string& prefix = "machine")
        : root_(prefix), layout_(std::move(layout)) {
        write();
    }

    const std::filesystem::path& path() const { return root_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

    plat::machine::Layout& layout() { return layout_; }
    const plat::machine::Layout& layout() const { return layout_; }

    // Writes the layout again (after changing it); a failure fails the test.
    void write() {
        auto written = layout_.write();
        if (!written)
            ADD_FAILURE() << "laying out the machine failed: " << written.error().debugDescription();
    }

  private:
    TempMachineRoot root_;
    plat::machine::Layout layout_;
};

} // namespace cantovela::testing
