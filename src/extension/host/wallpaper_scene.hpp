#pragma once
// What a wallpaper surface drives: its scene, the scene's card and the
// scene's background, seen through the operations the surface calls. Every
// operation runs on the owning surface's queue (construction excepted, which
// runs where the surface is created).
//
// PlainScene is the scene surfaces get until the music scene exists: a root
// layer in the base colour; rendering only publishes the tree, and the card
// and the background do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "extension/card/layout.hpp"
#include "extension/card/now_playing.hpp"
#include "extension/host/wallpaper_presentation.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/machine/url.hpp"

typedef struct _cairo cairo_t;

namespace cantovela::host {

// The base colour of every surface: the root layer's background and the
// snapshot fill (generic RGB, which the calibrated RGB space stands for).
inline constexpr plat::Color BASE_COLOR =
    plat::Color::rgb(0.025, 0.035, 0.075, 1.0, plat::ColorSpace::calibratedRGB);

class WallpaperScene {
  public:
    virtual ~WallpaperScene() = default;

    // ---- The scene ----

    // The layer the surface's remote context shows.
    virtual plat::LayerRef rootLayer() const = 0;
    // Whether the native Metal renderer was made (the surface logs which).
    virtual bool hasMetalSurface() const = 0;
    // The surface's activity.
    virtual void setActive(bool active) = 0;
    // The routing's decision for this display, and the one last given.
    virtual void setSpectrumVisible(bool visible) = 0;
    virtual bool spectrumVisible() const = 0;
    // One frame. No snapshot: the scene takes the live music receiver's.
    // now: wall clock, seconds since 1970; mediaTime: media clock seconds.
    virtual void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                        double mediaTime) = 0;
    // Layouts for a new presentation mode.
    virtual void relayout(WallpaperPresentationMode mode) = 0;
    // Where the card's media controls are; none unless the scene is active on
    // the desktop with a card showing controls.
    virtual std::optional<card::MediaControlPlacement> mediaControlPlacement() = 0;
    // Draws the scene for a still image into a bitmap context of that size.
    virtual void drawSnapshot(cairo_t* context, plat::Size size) = 0;

    // ---- The card layer ----

    virtual void setCardActive(bool active) = 0;
    // The placement the main application asked for (none: the default).
    virtual void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) = 0;

    // ---- The background layer ----

    // Written before each background update.
    virtual void setBackgroundActive(bool active) = 0;
    // now: wall clock, seconds since 1970.
    virtual void updateBackground(double now) = 0;
    // Revision of the background manifest last applied; 0 when none.
    virtual std::uint64_t appliedManifestRevision() const = 0;
    // Drops the contrast data: no contrast poster, no contrast samples.
    virtual void clearBackgroundContrast() = 0;
    // Detaches the background video; nothing when none is attached.
    virtual void stopBackgroundVideo() = 0;
};

// What a new scene is made from: the surface's creation parameters.
struct SceneParameters {
    std::optional<std::uint32_t> displayID;
    // Size of the display's default mode; none without a display or mode.
    std::optional<plat::Size> desktopReferenceSize;
    // The display's size in points (CGDisplayBounds), asked again when needed.
    std::function<std::optional<plat::Size>()> desktopBounds;
    // Which display is primary (CGMainDisplayID).
    std::function<std::uint32_t()> primaryDisplayID;
    // The scene's own layout: size, mode, role, spectrum scale 1, no
    // reference size.
    card::MusicWallpaperLayout layout;
    // The card's: the same with the desktop reference size.
    card::MusicWallpaperLayout cardLayout;
    plat::Size size;
    double scale = 1;
    WallpaperPresentationMode mode = WallpaperPresentationMode::unknown;
    WallpaperDisplayRole role = WallpaperDisplayRole::unknown;
    // The background folder; none without an app-group container.
    std::optional<plat::machine::Url> backgroundDirectory;
};

using SceneFactory = std::function<std::unique_ptr<WallpaperScene>(const SceneParameters&)>;

// A root layer framed (0, 0, width, height) at the surface's scale in the
// base colour; render commits and flushes a transaction, drawSnapshot fills
// the base colour; the rest does nothing.
class PlainScene final : public WallpaperScene {
  public:
    explicit PlainScene(const SceneParameters& parameters);
    static std::unique_ptr<WallpaperScene> make(const SceneParameters& parameters);

    plat::LayerRef rootLayer() const override { return root_; }
    bool hasMetalSurface() const override { return false; }
    void setActive(bool active) override { active_ = active; }
    void setSpectrumVisible(bool visible) override { spectrumVisible_ = visible; }
    bool spectrumVisible() const override { return spectrumVisible_; }
    void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                double mediaTime) override;
    void relayout(WallpaperPresentationMode mode) override { mode_ = mode; }
    std::optional<card::MediaControlPlacement> mediaControlPlacement() override { return std::nullopt; }
    void drawSnapshot(cairo_t* context, plat::Size size) override;

    void setCardActive(bool) override {}
    void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>&) override {}

    void setBackgroundActive(bool) override {}
    void updateBackground(double) override {}
    std::uint64_t appliedManifestRevision() const override { return 0; }
    void clearBackgroundContrast() override {}
    void stopBackgroundVideo() override {}

  private:
    plat::LayerRef root_;
    bool active_ = true;
    bool spectrumVisible_ = true;
    WallpaperPresentationMode mode_;
};

} // namespace cantovela::host
