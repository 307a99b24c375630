#pragma once
// The vinyl record of the card: the cover as the label of a turning record,
// with a tonearm that swings onto the record while music plays.
//
// Geometry is in the root layer's coordinates, origin at the lower left, y up;
// d is the record's diameter (the width of the frame the card gives). The
// tonearm reaches above the record's square, so the root does not clip.

#include <memory>
#include <optional>

#include "extension/card/now_playing.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"

namespace cantovela::card {

// Turns the record and eases the tonearm. A value record.
struct VinylMotion {
    // Seconds per turn of the record.
    static constexpr double kTurnPeriod = 24;
    // A frame never turns the record by more than this many seconds' worth.
    static constexpr double kMaxStep = 0.1;
    // Length of the tonearm's swing on and off the record.
    static constexpr double kTransitionDuration = 0.24;

    std::optional<NowPlayingSnapshot::TrackIdentity> identity;
    double phase = 0;      // turn angle in radians, 0 to 2π
    double engagement = 1; // 0 tonearm lifted off, 1 on the record
    std::optional<double> previousTime;
    std::optional<bool> playing;
    double transitionAt = 0;
    double transitionFrom = 1;

    // The state of a new track (and the card's initial motion, without one).
    static VinylMotion initial(std::optional<NowPlayingSnapshot::TrackIdentity> identity = std::nullopt);

    // A different track (or none where there was one) resets the motion.
    void reset(const NowPlayingSnapshot* snapshot);
    // One frame at media time `now` (seconds).
    void advance(bool playing, bool animated, double now);

    // What the card shows: the label turned by -phase (radians) and the arm
    // turned about its pivot by (13 x engagement - 5) degrees.
    double labelRotation() const { return -phase; }
    double armRotationDegrees() const { return 13 * engagement - 5; }

    friend bool operator==(const VinylMotion&, const VinylMotion&) = default;
};

class VinylArtworkLayer final {
  public:
    // `image` is the record image (the card passes none; it is then loaded at
    // the first layout); `scale` the contents scale of every layer.
    VinylArtworkLayer(plat::ImageRef image, VinylMotion motion, bool desktop, double scale);

    // Places the record in `frame` with `cover` on its label. Frames and paths
    // are rebuilt only when the width changes; the label's contents only
    // when `cover` is another image object.
    void update(plat::Rect frame, plat::ImageRef cover);
    // Gives the record its image when it has none yet (the card calls it on
    // every frame the record shows: an image that could not be loaded is
    // tried again).
    void loadRecordImage();
    // Keeps the current label as the outgoing one for a fade to a new track.
    void beginLabelCrossfade();
    // Tonearm in grey on the desktop, in warm white elsewhere.
    void applyTonearmColors(bool desktop);
    // Turns the label and the arm as `motion` says.
    void applyMotion();

    // The pivot point of the arm for a diameter.
    static plat::Point pivotPoint(double diameter) { return {0.71 * diameter, 1.09 * diameter}; }

    std::shared_ptr<plat::Layer> layer;
    std::shared_ptr<plat::Layer> disc;
    std::shared_ptr<plat::Layer> material;
    std::shared_ptr<plat::Layer> label;
    std::shared_ptr<plat::Layer> outgoingLabel;
    float outgoingLabelOpacity = 0;
    std::shared_ptr<plat::Layer> arm;
    std::shared_ptr<plat::ShapeLayer> shaft;
    std::shared_ptr<plat::ShapeLayer> shaftHighlight;
    std::shared_ptr<plat::ShapeLayer> pivotHighlight;
    std::shared_ptr<plat::ShapeLayer> pickup;
    std::shared_ptr<plat::ShapeLayer> pivot;
    VinylMotion motion;
    plat::ImageRef image;
    double diameter = 0;
};

// The bundle's "VinylRecord.png", decoded once per process; null while it
// cannot be loaded (tried again a second or more later, BundledImage) and,
// for the life of the process, when the decoder refuses it.
plat::ImageRef loadVinylRecordImage();

} // namespace cantovela::card
