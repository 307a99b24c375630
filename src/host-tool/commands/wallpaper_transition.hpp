#pragma once
// The transition overlay: one borderless window per covered display, just
// above the desktop, showing the display's staged poster while the
// wallpaper service restarts; faded out by finish().

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/graphics/image.hpp"
#include "platform/machine/url.hpp"
#include "platform/ui/ui.hpp"

namespace cantovela::host_tool {

class WallpaperTransition final {
  public:
    // Windows through the current user interface (plat::ui::current()).
    WallpaperTransition(const std::set<std::string>& displays, const std::optional<plat::machine::Url>& directory);
    WallpaperTransition(const std::set<std::string>& displays, const std::optional<plat::machine::Url>& directory,
                        plat::ui::UserInterface& ui);
    ~WallpaperTransition();
    WallpaperTransition(const WallpaperTransition&) = delete;
    WallpaperTransition& operator=(const WallpaperTransition&) = delete;

    void finish();

    struct Poster {
        plat::ImageRef image;
        std::size_t pixelWidth = 0;
        std::size_t pixelHeight = 0;
    };
    static std::optional<Poster> posterImage(const background::WallpaperBackground& background, const plat::machine::Url& directory,
                                             bool light, plat::Size size, double scale);

    const std::vector<std::unique_ptr<plat::ui::Window>>& windows() const { return windows_; }

  private:
    plat::ui::UserInterface& ui_;
    std::vector<std::unique_ptr<plat::ui::Window>> windows_;
    std::vector<plat::LayerRef> roots_;
};

// Runs the run loop until the deadline in slices of at most 10 ms.
void runRunLoop(plat::ui::UserInterface& ui, plat::ui::Deadline until);

} // namespace cantovela::host_tool
