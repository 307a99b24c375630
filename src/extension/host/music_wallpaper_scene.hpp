#pragma once
// Everything one wallpaper surface shows on one display: the display's
// background, the spectrum (the native Metal renderer, or fallback bars once
// it is unavailable) and the now-playing card on a plane scaled onto the
// root. Every operation runs on the owning surface's queue; the scene pulls
// its spectrum frame and now-playing snapshot from its sources at each render.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/background/wallpaper_background_layer.hpp"
#include "extension/card/layout.hpp"
#include "extension/card/music_info_layer.hpp"
#include "extension/host/cantovela_metal_surface.hpp"
#include "extension/host/wallpaper_scene.hpp"
#include "platform/core/clock.hpp"
#include "platform/graphics/layer.hpp"

namespace cantovela::host {

inline constexpr std::string_view METAL_FAILED_MESSAGE =
    "Wallpaper Metal surface failed; switched to fallback bars";
// Easing of dimming and luminances: time constant and the largest step.
inline constexpr double SPECTRUM_EASING_SECONDS = 1.5;
inline constexpr double SPECTRUM_EASING_MAX_STEP = 0.1;
// Seconds between two contrast samplings of an unchanged card.
inline constexpr double CONTRAST_INTERVAL = 1.0;

// The easing factor for `dt` seconds since the previous render.
double spectrumEasing(double dt);

class MusicWallpaperScene final : public WallpaperScene {
  public:
    // Builds the root, the card, the Metal surface (bars without one) and the
    // background. Logs nothing: the surface reports whether Metal is ready.
    explicit MusicWallpaperScene(const SceneParameters& parameters);
    ~MusicWallpaperScene() override;
    MusicWallpaperScene(const MusicWallpaperScene&) = delete;
    MusicWallpaperScene& operator=(const MusicWallpaperScene&) = delete;
    static std::unique_ptr<WallpaperScene> make(const SceneParameters& parameters);

    plat::LayerRef rootLayer() const override { return root_; }
    bool hasMetalSurface() const override { return metal_ != nullptr; }
    void setActive(bool active) override { active_ = active; }
    void setSpectrumVisible(bool visible) override;
    bool spectrumVisible() const override { return spectrumVisible_; }
    void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                double mediaTime) override;
    void relayout(WallpaperPresentationMode mode) override;
    std::optional<card::MediaControlPlacement> mediaControlPlacement() override;
    void drawSnapshot(cairo_t* context, plat::Size size) override;

    void setCardActive(bool active) override;
    void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) override;

    void setBackgroundActive(bool active) override;
    void updateBackground(double now) override;
    std::uint64_t appliedManifestRevision() const override;
    void clearBackgroundContrast() override;
    void stopBackgroundVideo() override;

    // ---- State, for inspection on the surface's queue ----
    const plat::LayerRef& spectrumLayer() const { return spectrumLayer_; }
    const plat::LayerRef& musicPlane() const { return musicPlane_; }
    card::MusicInfoLayer& music() { return *music_; }
    background::WallpaperBackgroundLayer& background() { return *background_; }
    WallpaperMetalSurface* metal() const { return metal_.get(); }
    const card::MusicWallpaperLayout& layout() const { return layout_; }
    const std::vector<plat::LayerRef>& bars() const { return bars_; }
    bool dataFresh() const { return dataFresh_; }
    double contrastCheck() const { return contrastCheck_; }
    std::optional<std::uint64_t> contrastRevision() const { return contrastRevision_; }
    float targetDimming() const { return targetDimming_; }
    float backgroundDimming() const { return backgroundDimming_; }
    const std::vector<float>& spectrumLuminance() const { return spectrumLuminance_; }
    std::optional<double> lastDrawTime() const { return lastDrawTime_; }
    double displayHeight() const { return displayHeight_; }
    double mirrorReserve() const { return mirrorReserve_; }
    // How many contrast samplings ran.
    std::uint64_t contrastSamplings() const { return contrastSamplings_; }

  private:
    WallpaperDisplayRole currentRole() const;
    plat::Size referenceSize(plat::Size size) const;
    void setSpectrumScale(double scale, double mirrorReserve);
    void updateSpectrumHidden();
    void rebuildBars();
    void updateFallbackBars(const std::optional<LiveSpectrumFrame>& frame);
    bool freshness(const std::optional<LiveSpectrumFrame>& frame) const;
    // A card-plane rectangle in root coordinates.
    plat::Rect mapped(const plat::Rect& rect) const;
    void sampleContrast(const card::LiveMusicSnapshot& live, double now);
    void drawSpectrum(const std::optional<LiveSpectrumFrame>& frame, double now);

    const plat::LayerRef root_;
    const plat::LayerRef spectrumLayer_;
    std::unique_ptr<WallpaperMetalSurface> metal_;
    std::unique_ptr<card::MusicInfoLayer> music_;
    const plat::LayerRef musicPlane_;
    card::MusicWallpaperLayout layout_;
    std::unique_ptr<background::WallpaperBackgroundLayer> background_;
    std::vector<plat::LayerRef> bars_;
    std::vector<float> displayedBands_;
    float displayedOpacity_ = 0;
    std::optional<std::uint64_t> contrastRevision_;
    double contrastCheck_ = 0;
    float targetDimming_ = 0;
    float backgroundDimming_ = 0;
    std::optional<std::vector<float>> targetSpectrumLuminance_;
    std::vector<float> spectrumLuminance_;
    std::optional<double> lastDrawTime_;
    std::function<std::optional<LiveSpectrumFrame>()> spectrumFrame_;
    std::function<card::LiveMusicSnapshot()> musicSnapshot_;
    bool dataFresh_ = false;
    bool active_ = true;
    bool spectrumVisible_ = true;
    double displayHeight_ = 1;
    double mirrorReserve_ = 0;
    std::optional<std::string> mediaSource_;
    const std::optional<std::uint32_t> displayID_;
    std::function<std::uint32_t()> primaryDisplayID_;
    const std::optional<plat::Size> desktopReferenceSize_;
    std::function<std::optional<plat::Size>()> desktopBounds_;
    const plat::Clock& wallClock_;
    std::uint64_t contrastSamplings_ = 0;
};

} // namespace cantovela::host
