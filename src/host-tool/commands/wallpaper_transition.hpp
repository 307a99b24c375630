#pragma once
// The transition overlay: one borderless window per covered display, just
// above the desktop, showing the display's staged poster while the
// wallpaper service restarts; faded out by finish().
//
// Creation never fails: no folder, an unreadable, oversized (over
// MANIFEST_MAX_BYTES), undecodable or wrong-version manifest, a screen
// without id or UUID, a display not asked for or without an entry, or no
// poster only means fewer windows. The constructor returns once every
// window is listed on screen by the window server, or after 0.5 s, plus
// 0.1 s to settle. Main thread only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/ui/ui.hpp"

namespace cantovela::host_tool {

// The overlay's window background: sRGB (0.025, 0.035, 0.075).
inline constexpr plat::Color kTransitionBackgroundColor = plat::Color::rgb(0.025, 0.035, 0.075, 1);
// How long creation waits for the windows to be on screen, and the settling
// time after.
inline constexpr std::chrono::milliseconds kTransitionOnScreenWait{500};
inline constexpr std::chrono::milliseconds kTransitionSettleTime{100};
// The fade (0 with Reduce Motion) and the time run after it.
inline constexpr double kTransitionFadeDuration = 0.18;
inline constexpr std::chrono::milliseconds kTransitionFadeTail{20};
// Longest run-loop slice.
inline constexpr std::chrono::milliseconds kRunLoopSlice{10};

class WallpaperTransition final {
  public:
    // Windows through the current user interface (plat::ui::current()).
    WallpaperTransition(const std::set<std::string>& displays,
                        const std::optional<plat::machine::Url>& directory);
    WallpaperTransition(const std::set<std::string>& displays,
                        const std::optional<plat::machine::Url>& directory, plat::ui::UserInterface& ui);
    ~WallpaperTransition();
    WallpaperTransition(const WallpaperTransition&) = delete;
    WallpaperTransition& operator=(const WallpaperTransition&) = delete;

    // Fades every window out in one group (0.18 s, 0 with Reduce Motion),
    // runs the run loop 0.02 s past the fade, closes the windows and empties
    // the list. Nothing to do without windows.
    void finish();

    struct Poster {
        plat::ImageRef image;
        // The picture's size as shown: from the source's header, width and
        // height swapped for orientations 5 to 8.
        std::size_t pixelWidth = 0;
        std::size_t pixelHeight = 0;
    };
    // The poster of a display's entry: the video's "previewFile" or the
    // image's "file" inside directory (by resolvedURL's rule), the image for
    // the entry's appearance (automatic: `light`), loaded through the shared
    // poster cache no larger than scale x the larger side of size (points).
    // Nothing when any step fails.
    static std::optional<Poster> posterImage(const background::WallpaperBackground& background,
                                             const plat::machine::Url& directory, bool light, plat::Size size,
                                             double scale);

    // The overlay windows in creation order.
    const std::vector<std::unique_ptr<plat::ui::Window>>& windows() const { return windows_; }
    // Each window's root layer (same order): the poster layer is its only
    // sublayer.
    const std::vector<plat::LayerRef>& rootLayers() const { return roots_; }

  private:
    void addWindow(const plat::machine::Display& screen, const background::WallpaperBackground& entry,
                   const Poster& poster);
    void waitUntilOnScreen();

    plat::ui::UserInterface& ui_;
    std::vector<std::unique_ptr<plat::ui::Window>> windows_;
    std::vector<plat::LayerRef> roots_;
};

// Runs the run loop until the deadline in slices of at most 10 ms.
void runRunLoop(plat::ui::UserInterface& ui, plat::ui::Deadline until);

} // namespace cantovela::host_tool
