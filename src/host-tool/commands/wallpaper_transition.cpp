/*
 * Shows one borderless overlay window per requested display with that display's staged poster,
 * then fades the windows out and closes them when asked. The constructor reads the folder's
 * manifest and filters the system's screens by display key and manifest entry. For each remaining
 * screen it loads a poster through posterImage and builds a window and layer tree through
 * addWindow, then flushes and waits in waitUntilOnScreen. windows_ and roots_ grow together, so
 * index i of each belongs to the same display, and finish() empties both. Every window operation
 * goes through the injected UserInterface, which runRunLoop drives in short slices.
 */
#include "host-tool/commands/wallpaper_transition.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/background/wallpaper_asset_lease.hpp"
#include "common/background/wallpaper_poster_image.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::host_tool {

namespace {

using background::WallpaperBackground;
using Clock = std::chrono::steady_clock;

// Centre also maps to plain resize, because addWindow then sets the poster layer's frame to the
// picture's own point size, so stretching fills exactly that frame. The return after the switch
// only catches values outside the enum.
plat::ContentsGravity gravityFor(WallpaperBackground::Scaling scaling) {
    switch (scaling) {
    case WallpaperBackground::Scaling::fit:
        return plat::ContentsGravity::resizeAspect;
    case WallpaperBackground::Scaling::stretch:
        return plat::ContentsGravity::resize;
    case WallpaperBackground::Scaling::fill:
        return plat::ContentsGravity::resizeAspectFill;
    case WallpaperBackground::Scaling::center:
        return plat::ContentsGravity::resize;
    }
    return plat::ContentsGravity::resizeAspectFill;
}

// The window covers the screen's frame at its scale, has no border, lets mouse events through,
// joins every Space and is skipped by window cycling. Its level is one above the desktop window
// level.
plat::ui::WindowSettings overlaySettings(const plat::machine::Display& screen) {
    plat::ui::WindowSettings settings;
    settings.contentRect =
        plat::Rect(screen.frame.x, screen.frame.y, screen.frame.width, screen.frame.height);
    settings.backingScaleFactor = screen.scale;
    settings.styleMask = 0;
    settings.buffered = true;
    settings.deferred = false;
    settings.releasedWhenClosed = false;
    settings.ignoresMouseEvents = true;
    settings.hidesOnDeactivate = false;
    settings.animationBehavior = plat::ui::AnimationBehavior::none;
    settings.collectionBehavior =
        plat::ui::kCanJoinAllSpaces | plat::ui::kStationary | plat::ui::kIgnoresCycle;
    settings.level = plat::ui::kDesktopWindowLevel + 1;
    settings.backgroundColor = kTransitionBackgroundColor;
    return settings;
}

// Listed windows with a zero or negative width or height do not count as on screen.
bool hasPositiveSize(const plat::Rect& bounds) {
    return bounds.size.width > 0 && bounds.size.height > 0;
}

} // namespace

WallpaperTransition::WallpaperTransition(const std::set<std::string>& displays,
                                         const std::optional<plat::machine::Url>& directory)
    : WallpaperTransition(displays, directory, plat::ui::current()) {}

WallpaperTransition::WallpaperTransition(const std::set<std::string>& displays,
                                         const std::optional<plat::machine::Url>& directory,
                                         plat::ui::UserInterface& ui)
    : ui_(ui) {
    // Without a folder or a readable manifest, the constructor returns before the activation
    // policy is changed or launching is finished.
    if (!directory) return;
    // Read whole and bounded, decoded, version 1; anything else: no windows.
    const auto manifest = background::readManifest(*directory);
    if (!manifest) return;

    ui_.setActivationPolicy(plat::ui::ActivationPolicy::prohibited);
    ui_.finishLaunching();

    auto screens = plat::machine::screens();
    if (screens) {
        for (const plat::machine::Display& screen : *screens) {
            // A screen is skipped when it has no id, no display key, is not among the requested
            // displays, has no manifest entry, or yields no poster.
            if (!screen.id) continue;
            const auto key = background::displayKey(*screen.id);
            if (!key) continue;
            if (!displays.contains(*key)) continue;
            const auto entry = manifest->displays.find(*key);
            if (entry == manifest->displays.end()) continue;
            // The global appearance is read again for each screen, not once before the loop.
            const bool light = background::globalLightAppearance();
            const auto poster =
                posterImage(entry->second, *directory, light,
                            plat::Size(screen.frame.width, screen.frame.height), screen.scale);
            if (!poster) continue;
            addWindow(screen, entry->second, *poster);
        }
    }
    // The flush runs even when no window was made; waitUntilOnScreen then returns at once.
    plat::Transaction::flush();
    waitUntilOnScreen();
}

WallpaperTransition::~WallpaperTransition() = default;

void WallpaperTransition::addWindow(const plat::machine::Display& screen, const WallpaperBackground& entry,
                                    const Poster& poster) {
    auto window = ui_.makeWindow(overlaySettings(screen));
    if (!window) return;
    const double scale = screen.scale;
    const double width = screen.frame.width, height = screen.frame.height;

    auto root = plat::Layer::make();
    root->setFrame(plat::Rect(0, 0, width, height));
    root->setMasksToBounds(true);
    root->setContentsScale(scale);

    auto posterLayer = plat::Layer::make();
    posterLayer->setFrame(root->bounds());
    posterLayer->setContentsScale(scale);
    posterLayer->setContents(poster.image);
    posterLayer->setContentsGravity(gravityFor(entry.scaling));
    // Example: a 3000 × 2000 pixel poster at scale 2 is 1500 × 1000 points. On a 1440 × 900 screen
    // the frame origin is (-30, -50), and the root's masksToBounds clips the overflow.
    if (entry.scaling == WallpaperBackground::Scaling::center) {
        const plat::Rect bounds = root->bounds();
        const plat::Size size(static_cast<double>(poster.pixelWidth) / scale,
                              static_cast<double>(poster.pixelHeight) / scale);
        posterLayer->setFrame(plat::Rect((bounds.size.width - size.width) * 0.5,
                                         (bounds.size.height - size.height) * 0.5, size.width, size.height));
    }
    root->addSublayer(posterLayer);

    window->setContentLayer(root);
    window->orderFrontRegardless();
    // The tree is published before the window draws it, so the first
    // drawing already shows the poster.
    plat::Transaction::flush();
    window->display();
    // A window whose creation failed is dropped together with its layers, which keeps windows_ and
    // roots_ the same length.
    windows_.push_back(std::move(window));
    roots_.push_back(std::move(root));
}

void WallpaperTransition::waitUntilOnScreen() {
    if (windows_.empty()) return;
    // Each pass collects the numbers of listed windows that are on screen with a positive size and
    // stops once all of ours are among them. Otherwise it updates the windows and runs the run
    // loop for up to 10 ms, but not past the deadline. The 100 ms settle runs even after a
    // timeout.
    const auto deadline = Clock::now() + kTransitionOnScreenWait;
    while (Clock::now() < deadline) {
        const std::vector<plat::ui::WindowInfo> listing = ui_.windowList();
        std::set<std::uint64_t> onScreen;
        for (const plat::ui::WindowInfo& info : listing)
            if (info.onScreen && hasPositiveSize(info.bounds)) onScreen.insert(info.number);
        const bool all = std::all_of(windows_.begin(), windows_.end(), [&](const auto& window) {
            return onScreen.contains(window->windowNumber());
        });
        if (all) break;
        ui_.updateWindows();
        runRunLoop(ui_, std::min(Clock::now() + kRunLoopSlice, deadline));
    }
    runRunLoop(ui_, Clock::now() + kTransitionSettleTime);
}

void WallpaperTransition::finish() {
    if (windows_.empty()) return;
    // An unknown Reduce Motion setting counts as off, which gives the 0.18 s fade.
    const auto reduceMotion = plat::machine::reduceMotion();
    const double duration = reduceMotion && *reduceMotion ? 0.0 : kTransitionFadeDuration;

    std::vector<plat::ui::Window*> group;
    group.reserve(windows_.size());
    for (const auto& window : windows_)
        group.push_back(window.get());
    ui_.animateAlpha(group, 0, duration);
    // The run loop keeps running for the fade plus 20 ms, so the animation has ended before the
    // windows close.
    const auto fade = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    runRunLoop(ui_, Clock::now() + fade + kTransitionFadeTail);

    // Roots are cleared together with the windows, so both accessors return empty lists
    // afterwards.
    for (const auto& window : windows_)
        window->close();
    windows_.clear();
    roots_.clear();
}

std::optional<WallpaperTransition::Poster>
WallpaperTransition::posterImage(const WallpaperBackground& background, const plat::machine::Url& directory,
                                 bool light, plat::Size size, double scale) {
    // The source file by resolvedURL's rule, whatever its kind.
    WallpaperBackground source;
    // The kind is forced to image so that resolvedURL applies the image rule to whichever file was
    // picked. A video without a preview file yields nothing.
    source.kind = WallpaperBackground::Kind::image;
    if (background.kind == WallpaperBackground::Kind::video) {
        if (!background.previewFile) return std::nullopt;
        source.file = *background.previewFile;
    } else {
        source.file = background.file;
    }
    const auto url = source.resolvedURL(directory);
    if (!url) return std::nullopt;

    const auto lease = background::WallpaperAssetLease::make(*url);
    if (!lease) return std::nullopt;
    auto imageSource = lease->imageSource();
    if (!imageSource) return std::nullopt;

    // An explicit light or dark appearance overrides the global one; an automatic or absent
    // appearance keeps `light`.
    bool wanted = light;
    switch (background.appearance.value_or(WallpaperBackground::Appearance::automatic)) {
    case WallpaperBackground::Appearance::light:
        wanted = true;
        break;
    case WallpaperBackground::Appearance::dark:
        wanted = false;
        break;
    case WallpaperBackground::Appearance::automatic:
        break;
    }
    const std::size_t index = imageSource->appearanceImageIndex(wanted);

    // Example: scale 2 on a 1440 × 900 screen gives a limit of 2880 pixels. A non-finite or
    // non-positive limit yields nothing.
    const double maxPixel = scale * std::max(size.width, size.height);
    if (!std::isfinite(maxPixel) || maxPixel <= 0) return std::nullopt;
    plat::ImageRef image = background::WallpaperPosterImage::load(*imageSource, index, *url, maxPixel);
    if (!image) return std::nullopt;

    // The size starts from the decoded image, which may be scaled down. Positive header sizes
    // replace it, swapped when the orientation swaps dimensions, so centring uses the picture's
    // full size as shown.
    Poster poster{image, image->width(), image->height()};
    if (const auto properties = imageSource->source->properties(index)) {
        poster.pixelWidth = properties->pixelWidth > 0 ? properties->pixelWidth : image->width();
        poster.pixelHeight = properties->pixelHeight > 0 ? properties->pixelHeight : image->height();
        if (properties->swapsDimensions()) std::swap(poster.pixelWidth, poster.pixelHeight);
    }
    return poster;
}

// Each slice ends 10 ms after now or at the deadline, whichever comes first. An already-passed
// deadline runs nothing.
void runRunLoop(plat::ui::UserInterface& ui, plat::ui::Deadline until) {
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
        ui.runRunLoop(std::min(now + kRunLoopSlice, until));
}

} // namespace cantovela::host_tool
