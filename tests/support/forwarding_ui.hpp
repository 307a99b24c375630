#pragma once
// A user interface that passes every call on to another one; tests and
// benchmarks derive from it to watch a few calls.

#include <memory>
#include <vector>

#include "platform/ui/ui.hpp"

namespace cantovela::testing {

class ForwardingUserInterface : public plat::ui::UserInterface {
  public:
    explicit ForwardingUserInterface(plat::ui::UserInterface& inner) : inner_(inner) {}

    void setActivationPolicy(plat::ui::ActivationPolicy policy) override {
        inner_.setActivationPolicy(policy);
    }
    void activate(bool ignoringOtherApps) override { inner_.activate(ignoringOtherApps); }
    plat::ui::OpenPanelAnswer runOpenPanel(const plat::ui::OpenPanelOptions& options) override {
        return inner_.runOpenPanel(options);
    }
    void runAlert(const plat::ui::AlertOptions& options) override { inner_.runAlert(options); }
    void finishLaunching() override { inner_.finishLaunching(); }
    std::unique_ptr<plat::ui::Window> makeWindow(const plat::ui::WindowSettings& settings) override {
        return inner_.makeWindow(settings);
    }
    std::vector<plat::ui::WindowInfo> windowList() override { return inner_.windowList(); }
    void updateWindows() override { inner_.updateWindows(); }
    void runRunLoop(plat::ui::Deadline until) override { inner_.runRunLoop(until); }
    void animateAlpha(const std::vector<plat::ui::Window*>& windows, double alpha, double duration) override {
        inner_.animateAlpha(windows, alpha, duration);
    }

  private:
    plat::ui::UserInterface& inner_;
};

} // namespace cantovela::testing
