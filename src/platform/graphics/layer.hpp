#pragma once
// The layer tree: shared layer objects with Core Animation's geometry and
// drawing properties. Coordinates are points, y grows upwards.
//
// Geometry: a point p of a layer's own coordinate space (its bounds) appears
// in its superlayer at
//     position + transform(p - (bounds.origin + anchorPoint * bounds.size))
// so the transform acts about the anchor point; `frame` is the bounding box of
// the bounds mapped this way.
//
// Threads and transactions (see transaction.hpp):
// - A tree's layers are read and changed by one thread at a time (the owner,
//   e.g. a serial queue); the owner may change over time when the hand-over
//   is synchronised (as a serial queue does).
// - Changes become visible to compositors at the outermost transaction commit
//   (or a flush) on the owning thread; the commit publishes every tree it
//   touched as one immutable snapshot (`LayerNode`).
// - Any thread may take a published snapshot (`committedTree()`) and render
//   it; snapshots are never modified, so a compositor never sees half a frame.
// No property is animated: there are no implicit actions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/path.hpp"
#include "platform/graphics/text.hpp"

typedef struct _cairo cairo_t;

namespace plat::gpu {
class Drawable; // defined by the GPU module; only passed along here
}

namespace plat {

class Layer;
struct LayerNode;

using LayerRef = std::shared_ptr<Layer>;
using LayerNodeRef = std::shared_ptr<const LayerNode>;

enum class ContentsGravity : std::uint8_t { resize, resizeAspect, resizeAspectFill, center };
enum class ContentsFilter : std::uint8_t { linear, nearest, trilinear };
enum class TruncationMode : std::uint8_t { none, end };
enum class LineCap : std::uint8_t { butt, round, square };
enum class LineJoin : std::uint8_t { miter, round, bevel };
enum class FillRule : std::uint8_t { nonZero, evenOdd };
enum class LayerKind : std::uint8_t { plain, text, shape, gradient, metal, frameSlot };

// The drawing properties every layer has (not its sublayers or mask).
struct LayerProperties {
    Rect bounds{0, 0, 0, 0};
    Point position{0, 0};
    Point anchorPoint{0.5, 0.5};
    AffineTransform transform{};
    double contentsScale = 1;
    bool hidden = false;
    float opacity = 1;
    std::optional<Color> backgroundColor;
    double cornerRadius = 0;
    bool masksToBounds = false;
    bool allowsGroupOpacity = true;
    ImageRef contents;
    ContentsGravity contentsGravity = ContentsGravity::resize;
    ContentsFilter minificationFilter = ContentsFilter::linear;
    ContentsFilter magnificationFilter = ContentsFilter::linear;
    std::optional<Color> shadowColor = Color::black();
    float shadowOpacity = 0;
    double shadowRadius = 3;
    Size shadowOffset{0, -3};
    std::optional<Path> shadowPath;

    // Maps a point of the layer's own space into its superlayer.
    AffineTransform toSuperlayer() const;
    // Bounding box of the bounds in the superlayer.
    Rect frame() const;
};

// What a layer kind draws itself (text, shape, gradient), as an immutable
// value made at commit time. Drawing is in the layer's own coordinates on a
// cairo context whose user space is already y-up layer space.
class LayerContent {
  public:
    virtual ~LayerContent() = default;
    // The region drawing may touch, in layer coordinates (null for nothing).
    virtual Rect extent(const LayerProperties& p) const = 0;
    virtual void draw(cairo_t* cr, const LayerProperties& p) const = 0;
};

// One layer of a published tree. Immutable once made; shared between
// successive snapshots while the layer and its subtree are unchanged.
struct LayerNode {
    std::uint64_t layerId = 0;        // identity of the layer (stable for its life)
    std::uint64_t generation = 0;     // unique per node: a new node means a changed subtree
    std::uint64_t contentVersion = 0; // changes when the layer's own raster content changes
    LayerKind kind = LayerKind::plain;
    LayerProperties props;
    std::shared_ptr<const LayerContent> content; // kind-specific drawing, or null
    LayerNodeRef mask;
    std::vector<LayerNodeRef> sublayers;
};

class Layer : public std::enable_shared_from_this<Layer> {
  public:
    // Layers live in shared pointers; create them with make().
    static LayerRef make();
    Layer();
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    LayerKind kind() const { return kind_; }
    // Process-unique, never reused.
    std::uint64_t layerId() const { return id_; }
    // Grows with every change of a property, the sublayers or the mask.
    std::uint64_t changeCount() const { return changeCount_; }

    // Geometry.
    Rect bounds() const { return p_.bounds; }
    void setBounds(Rect r);
    Point position() const { return p_.position; }
    void setPosition(Point p);
    Point anchorPoint() const { return p_.anchorPoint; }
    void setAnchorPoint(Point p);
    AffineTransform affineTransform() const { return p_.transform; }
    void setAffineTransform(const AffineTransform& t);
    Rect frame() const { return p_.frame(); }
    // Sets the bounds size and the position so that, with the identity
    // transform, frame() == r (bounds origin kept). With another transform the
    // size and position are set the same way, ignoring the transform.
    void setFrame(Rect r);
    double contentsScale() const { return p_.contentsScale; }
    void setContentsScale(double s);

    // Appearance.
    bool isHidden() const { return p_.hidden; }
    void setHidden(bool h);
    float opacity() const { return p_.opacity; }
    void setOpacity(float o);
    std::optional<Color> backgroundColor() const { return p_.backgroundColor; }
    void setBackgroundColor(std::optional<Color> c);
    double cornerRadius() const { return p_.cornerRadius; }
    void setCornerRadius(double r);
    bool masksToBounds() const { return p_.masksToBounds; }
    void setMasksToBounds(bool m);
    bool allowsGroupOpacity() const { return p_.allowsGroupOpacity; }
    void setAllowsGroupOpacity(bool g);

    // Contents image, drawn into the bounds by the gravity (top row at maxY).
    const ImageRef& contents() const { return p_.contents; }
    void setContents(ImageRef image);
    ContentsGravity contentsGravity() const { return p_.contentsGravity; }
    void setContentsGravity(ContentsGravity g);
    ContentsFilter minificationFilter() const { return p_.minificationFilter; }
    void setMinificationFilter(ContentsFilter f);
    ContentsFilter magnificationFilter() const { return p_.magnificationFilter; }
    void setMagnificationFilter(ContentsFilter f);

    // Shadow. Positive offset y moves the shadow up.
    std::optional<Color> shadowColor() const { return p_.shadowColor; }
    void setShadowColor(std::optional<Color> c);
    float shadowOpacity() const { return p_.shadowOpacity; }
    void setShadowOpacity(float o);
    double shadowRadius() const { return p_.shadowRadius; }
    void setShadowRadius(double r);
    Size shadowOffset() const { return p_.shadowOffset; }
    void setShadowOffset(Size s);
    const std::optional<Path>& shadowPath() const { return p_.shadowPath; }
    void setShadowPath(std::optional<Path> p);

    // The mask: the alpha of its subtree, in this layer's coordinates. A layer
    // is the mask of at most one layer and then has no superlayer.
    const LayerRef& mask() const { return mask_; }
    void setMask(LayerRef m);

    // Sublayers, back to front.
    const std::vector<LayerRef>& sublayers() const { return sublayers_; }
    LayerRef superlayer() const { return superlayer_.lock(); }
    void addSublayer(const LayerRef& l);
    void insertSublayer(const LayerRef& l, std::size_t index);
    // Below `sibling`, or at the back when `sibling` is not a sublayer.
    void insertSublayerBelow(const LayerRef& l, const Layer* sibling);
    // Above `sibling`, or at the front when `sibling` is not a sublayer.
    void insertSublayerAbove(const LayerRef& l, const Layer* sibling);
    void setSublayers(std::vector<LayerRef> layers);
    void removeFromSuperlayer();

    // Conversions between this layer's space and another layer's of the same
    // tree (model values); `other` null means the tree's root space.
    AffineTransform transformTo(const Layer* other) const;
    Point convertPoint(Point p, const Layer* to) const;
    Rect convertRect(Rect r, const Layer* to) const;

    // The last published snapshot of this layer's subtree (null before the
    // first commit that included it). Any thread.
    LayerNodeRef committedTree() const;
    // A snapshot of the current model state, reusing published nodes where
    // nothing changed; publishes nothing. Owning thread only.
    LayerNodeRef modelTree() const;

    // All properties at once (model state).
    const LayerProperties& properties() const { return p_; }

  protected:
    explicit Layer(LayerKind kind);
    // What a change touches: `content` makes the next commit call
    // makeContent() again.
    enum class Change { geometry, content, other };
    // Stores `value` and records the change when it differs.
    template <class T> void set(T& field, const T& value, Change c);
    virtual std::shared_ptr<const LayerContent> makeContent() const { return nullptr; }

  private:
    friend struct LayerPublisher;
    friend class Transaction;
    void changed(Change c);
    void detachChild(const Layer* child);
    void adopt(const LayerRef& l);
    bool hasInTreeAbove(const Layer* candidate) const;

    const std::uint64_t id_;
    const LayerKind kind_;
    LayerProperties p_;
    std::uint64_t changeCount_ = 1;
    std::uint64_t contentVersion_ = 1;
    std::vector<LayerRef> sublayers_;
    std::weak_ptr<Layer> superlayer_;
    LayerRef mask_;
    std::weak_ptr<Layer> maskOwner_;
    // Publication state (owning thread).
    std::uint64_t notedRound_ = 0;
    mutable LayerNodeRef published_;
    mutable std::uint64_t publishedChangeCount_ = 0;
    mutable std::shared_ptr<const LayerContent> content_;
    mutable std::uint64_t contentMadeAt_ = 0;
    // Read by compositors on any thread.
    mutable LayerNodeRef committed_;
};

class TextLayer final : public Layer {
  public:
    static std::shared_ptr<TextLayer> make();
    TextLayer();

    // Plain text (UTF-8), never markup.
    const std::string& string() const { return string_; }
    void setString(std::string s);
    // The face; drawn at fontSize (the font's own size is not used). Without a
    // font the system font is used.
    const std::shared_ptr<const Font>& font() const { return font_; }
    void setFont(std::shared_ptr<const Font> f);
    double fontSize() const { return fontSize_; }
    void setFontSize(double s);
    Color foregroundColor() const { return foreground_; }
    void setForegroundColor(Color c);
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment a);
    bool isWrapped() const { return wrapped_; }
    void setWrapped(bool w);
    TruncationMode truncationMode() const { return truncation_; }
    void setTruncationMode(TruncationMode m);

  private:
    std::shared_ptr<const LayerContent> makeContent() const override;
    std::string string_;
    std::shared_ptr<const Font> font_;
    double fontSize_ = 36;
    Color foreground_ = Color::white();
    TextAlignment alignment_ = TextAlignment::natural;
    bool wrapped_ = false;
    TruncationMode truncation_ = TruncationMode::none;
};

class ShapeLayer final : public Layer {
  public:
    static std::shared_ptr<ShapeLayer> make();
    ShapeLayer();

    // Drawn in the layer's coordinates, not clipped to the bounds.
    const std::optional<Path>& path() const { return path_; }
    void setPath(std::optional<Path> p);
    // Absent: no fill (resp. no stroke). Defaults: opaque black fill, no stroke.
    std::optional<Color> fillColor() const { return fill_; }
    void setFillColor(std::optional<Color> c);
    FillRule fillRule() const { return fillRule_; }
    void setFillRule(FillRule r);
    std::optional<Color> strokeColor() const { return stroke_; }
    void setStrokeColor(std::optional<Color> c);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double w);
    LineCap lineCap() const { return lineCap_; }
    void setLineCap(LineCap c);
    LineJoin lineJoin() const { return lineJoin_; }
    void setLineJoin(LineJoin j);
    double miterLimit() const { return miterLimit_; }
    void setMiterLimit(double m);

  private:
    std::shared_ptr<const LayerContent> makeContent() const override;
    std::optional<Path> path_;
    std::optional<Color> fill_ = Color::black();
    FillRule fillRule_ = FillRule::nonZero;
    std::optional<Color> stroke_;
    double lineWidth_ = 1;
    LineCap lineCap_ = LineCap::butt;
    LineJoin lineJoin_ = LineJoin::miter;
    double miterLimit_ = 10;
};

// Axial gradient over the bounds. Points are in the unit square of the
// bounds, (0, 0) the lower left and (1, 1) the upper right.
class GradientLayer final : public Layer {
  public:
    static std::shared_ptr<GradientLayer> make();
    GradientLayer();

    const std::vector<Color>& colors() const { return colors_; }
    void setColors(std::vector<Color> c);
    // Stop positions in 0...1, one per colour; empty spreads the colours
    // evenly. A count that differs from the colours is treated as empty.
    const std::vector<double>& locations() const { return locations_; }
    void setLocations(std::vector<double> l);
    Point startPoint() const { return start_; }
    void setStartPoint(Point p);
    Point endPoint() const { return end_; }
    void setEndPoint(Point p);
    // Defaults: from (0.5, 0) to (0.5, 1), bottom to top.

  private:
    std::shared_ptr<const LayerContent> makeContent() const override;
    std::vector<Color> colors_;
    std::vector<double> locations_;
    Point start_{0.5, 0};
    Point end_{0.5, 1};
};

enum class MetalPixelFormat : std::uint8_t {
    bgra8Unorm,
    bgra8UnormSRGB,
    rgba8Unorm,
    rgba16Float,
    rgb10a2Unorm
};

class MetalLayer;
namespace detail {
struct MetalLayerState;
}

// Where the frames of one drawable go: its layer, for as long as the layer
// keeps the device the drawable was made for. Copyable; any thread.
class MetalFrameTarget {
  public:
    MetalFrameTarget() = default;
    // False once the layer is gone or has changed its device since.
    bool current() const;
    // Makes `frame` (RGBA8 premultiplied, row 0 at the top) the layer's shown
    // frame when current; answers whether it did.
    bool show(ImageRef frame) const;

  private:
    friend class MetalLayer;
    std::weak_ptr<detail::MetalLayerState> state_;
    std::uint64_t epoch_ = 0;
};

// What a Metal layer needs from its GPU device. The GPU module's devices
// (plat::gpu::Device) implement it; graphics never depends on the GPU module.
class MetalLayerDevice {
  public:
    virtual ~MetalLayerDevice() = default;
    // The largest drawable side in pixels.
    virtual std::uint32_t maxTextureSide() const = 0;
    // Asked before every drawable a layer hands out (kept or new): false
    // makes nextDrawable() give nothing, an exception passes through it.
    // Real devices always agree; test devices script failures here.
    virtual bool drawablesAvailable() const { return true; }
    // A new drawable (a B8G8R8A8 image of width x height pixels) whose
    // presented frames go to `target`; nothing when it cannot be made. May
    // throw: the layer then hands out nothing and stays as it was.
    virtual std::shared_ptr<gpu::Drawable> makeDrawable(std::uint32_t width, std::uint32_t height,
                                                        MetalFrameTarget target) = 0;
};

// The frame a Metal layer shows: none, or an RGBA8 premultiplied image.
// `generation` grows with every change (a new frame or none).
struct MetalShownFrame {
    ImageRef image;
    std::uint64_t generation = 0;
};

// A layer whose contents come from a GPU renderer. The renderer asks for a
// drawable, draws into it and presents it on a command buffer; when that
// buffer completes, the drawable's pixels become the layer's shown frame
// and the drawable goes back to the layer.
//
// The device, the drawables and the shown frame live outside transactions:
// a new shown frame reaches compositors at once, without a commit, and the
// compositor redraws the layer for it even in an unchanged tree. It draws
// the shown frame over the bounds (as contents with resize gravity).
//
// Threads: device, nextDrawable() and the properties belong to the owning
// thread; frames are shown and drawables returned from any thread.
class MetalLayer final : public Layer {
  public:
    static std::shared_ptr<MetalLayer> make();
    MetalLayer();
    ~MetalLayer() override;

    MetalPixelFormat pixelFormat() const { return pixelFormat_; }
    void setPixelFormat(MetalPixelFormat f);
    // Pixel size of the drawables; zero until set.
    Size drawableSize() const { return drawableSize_; }
    void setDrawableSize(Size s);
    bool framebufferOnly() const { return framebufferOnly_; }
    void setFramebufferOnly(bool f);
    // Whether the frames are promised to be opaque (kept for the renderer;
    // frames are premultiplied and drawn as they are).
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o);

    // The GPU device, or none. Any change of device drops the drawables not
    // in use (the others are freed once released); setting none also
    // empties the shown frame.
    std::shared_ptr<MetalLayerDevice> device() const;
    void setDevice(std::shared_ptr<MetalLayerDevice> device);

    // How many drawables may exist at once: 1 or 2 (others are clamped);
    // 2 at first.
    std::size_t maximumDrawableCount() const;
    void setMaximumDrawableCount(std::size_t count);

    // A drawable of drawableSize() (each side rounded to the nearest
    // integer). Nothing without a device, for a pixel format other than
    // bgra8Unorm, for a size that is not finite, below 1 or above the
    // device's largest side, or when the maximum count of drawables is in
    // use (it never waits). A drawable is in use until every reference to
    // it is released: the renderer's and the command buffer's that presents
    // it (dropped when the buffer completes). Exceptions from the device
    // pass through.
    std::shared_ptr<gpu::Drawable> nextDrawable();

    // The shown frame. Any thread.
    MetalShownFrame shownFrame() const;
    // Drawables that exist now: in use plus kept for reuse.
    std::size_t drawableCount() const;

  private:
    std::shared_ptr<const LayerContent> makeContent() const override;
    MetalPixelFormat pixelFormat_ = MetalPixelFormat::bgra8Unorm;
    Size drawableSize_{0, 0};
    bool framebufferOnly_ = true;
    bool opaque_ = true;
    std::shared_ptr<detail::MetalLayerState> state_;
};

} // namespace plat
