/*
 * Implements the model side of the layer tree and its publication. Setters store a value only when
 * it differs, then bump the change count (and for content changes the content version) and report
 * the layer to Transaction. At commit, LayerPublisher climbs from each touched layer to its root
 * and rebuilds the snapshot bottom up, reusing a layer's previous node when neither the layer nor
 * its children's nodes changed, and stores the result under gCommittedMutex for compositors.
 * MetalLayer keeps a small drawable pool in a shared state object: an epoch bumped on every device
 * change tells leases, frame targets and nextDrawable() whether their device is still the current
 * one.
 */
#include "platform/graphics/layer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/graphics/layer_content.hpp"
#include "platform/graphics/transaction.hpp"

namespace plat {

namespace {

// Both counters start at 1 and only need to be unique, so relaxed ordering is enough.
std::atomic<std::uint64_t> gNextLayerId{1};
std::atomic<std::uint64_t> gNextGeneration{1};
// Guards every layer's committed_ pointer (swapped at commit, read by
// compositors).
std::mutex gCommittedMutex;

} // namespace

// ---------------------------------------------------------------------------
// Geometry

AffineTransform LayerProperties::toSuperlayer() const {
    const Rect b = bounds;
    // Anchor point in bounds coordinates: bounds (0, 0, 100, 50) with anchor (0.5, 0.5) gives (50,
    // 25).
    const double ax = b.origin.x + anchorPoint.x * b.size.width;
    const double ay = b.origin.y + anchorPoint.y * b.size.height;
    // p -> position + transform(p - anchor)
    return AffineTransform::translation(-ax, -ay).concatenating(transform).concatenating(
        AffineTransform::translation(position.x, position.y));
}

// Example: those bounds at position (200, 100) with the identity transform map (0, 0) to (150,
// 75), so the frame is (150, 75, 100, 50).
Rect LayerProperties::frame() const {
    return bounds.applying(toSuperlayer());
}

// ---------------------------------------------------------------------------
// Publication

struct LayerPublisher {
    // Builds (store: and publishes) the node of `l`'s subtree.
    static LayerNodeRef build(const Layer& l, bool store) {
        // Children are built first: the reuse test below compares their resulting node pointers
        // with the old node's.
        std::vector<LayerNodeRef> subs;
        subs.reserve(l.sublayers_.size());
        for (const auto& s : l.sublayers_)
            subs.push_back(build(*s, store));
        LayerNodeRef mask = l.mask_ ? build(*l.mask_, store) : nullptr;

        LayerNodeRef result;
        const LayerNodeRef& old = l.published_;
        // An unchanged child returns its old node, so pointer equality of all sublayer nodes and
        // the mask node means the whole subtree is unchanged and the old node can be shared.
        if (old && l.publishedChangeCount_ == l.changeCount_ && old->mask == mask && old->sublayers == subs) {
            result = old;
        } else {
            auto node = std::make_shared<LayerNode>();
            node->layerId = l.id_;
            // Every new node gets a fresh generation, so a compositor can tell a changed subtree
            // from the number alone.
            node->generation = gNextGeneration.fetch_add(1, std::memory_order_relaxed);
            node->contentVersion = l.contentVersion_;
            node->kind = l.kind_;
            node->props = l.p_;
            // contentMadeAt_ starts at 0 and contentVersion_ at 1, so the first build always makes
            // content; later builds remake it only after a Change::content. This happens in
            // modelTree() builds too, because the cache fields are mutable.
            if (l.contentMadeAt_ != l.contentVersion_) {
                l.content_ = l.makeContent();
                l.contentMadeAt_ = l.contentVersion_;
            }
            node->content = l.content_;
            node->mask = std::move(mask);
            node->sublayers = std::move(subs);
            result = std::move(node);
        }
        // Only a storing build updates the reuse state, so modelTree() never changes what the next
        // commit compares against. committed_ is set for reused nodes too, under the mutex that
        // committedTree() takes.
        if (store) {
            l.published_ = result;
            l.publishedChangeCount_ = l.changeCount_;
            std::lock_guard lock(gCommittedMutex);
            l.committed_ = result;
        }
        return result;
    }

    static void publishTrees(const std::vector<std::weak_ptr<Layer>>& touched) {
        std::vector<LayerRef> roots;
        for (const auto& w : touched) {
            // Layers destroyed since they were noted are skipped.
            LayerRef l = w.lock();
            if (!l) continue;
            LayerRef root = l;
            // Climbs through superlayers and, for masks, their owners; a layer taken out of its
            // tree is its own root and is published alone.
            for (;;) {
                LayerRef up = root->superlayer();
                if (!up) up = root->maskOwner_.lock();
                if (!up) break;
                root = std::move(up);
            }
            // Two touched layers of one tree lead to the same root, which is then rebuilt only
            // once.
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
        }
        for (const auto& r : roots)
            LayerPublisher::build(*r, true);
    }
};

namespace detail {
// Gives the transaction code a way into the publisher defined in this file.
void publishTrees(const std::vector<std::weak_ptr<Layer>>& touched) {
    LayerPublisher::publishTrees(touched);
}
} // namespace detail

LayerNodeRef Layer::committedTree() const {
    // committed_ is replaced at commit on the owning thread while compositors may read it here
    // from any thread.
    std::lock_guard lock(gCommittedMutex);
    return committed_;
}

// store false: nothing is recorded as published and committed_ is left as it was.
LayerNodeRef Layer::modelTree() const {
    return LayerPublisher::build(*this, false);
}

// ---------------------------------------------------------------------------
// Layer

namespace {
// A new layer counts as changed, so the next publication on this thread
// includes it even when nothing is set on it.
template <class T> std::shared_ptr<T> noted(std::shared_ptr<T> l) {
    // changeCount_ starts at 1 and publishedChangeCount_ at 0, so the first build that reaches a
    // new layer makes a node for it.
    Transaction::noteChange(*l);
    return l;
}
} // namespace

LayerRef Layer::make() {
    return noted(std::make_shared<Layer>());
}

Layer::Layer() : Layer(LayerKind::plain) {}

// The id is fixed at construction and never reused within the process.
Layer::Layer(LayerKind kind) : id_(gNextLayerId.fetch_add(1, std::memory_order_relaxed)), kind_(kind) {}

Layer::~Layer() {
    // Sublayers held elsewhere outlive this layer and are left without a superlayer; a mask held
    // elsewhere is left without an owner.
    for (auto& s : sublayers_)
        s->superlayer_.reset();
    if (mask_) mask_->maskOwner_.reset();
}

// Every change advances changeCount_, which defeats node reuse in the next build; only
// Change::content also advances contentVersion_ and so forces makeContent() again.
void Layer::changed(Change c) {
    ++changeCount_;
    if (c == Change::content) ++contentVersion_;
    Transaction::noteChange(*this);
}

template <class T> void Layer::set(T& field, const T& value, Change c) {
    // An equal value records nothing, so repeated sets publish no new node.
    if (field == value) return;
    field = value;
    changed(c);
}

void Layer::setBounds(Rect r) {
    // A null rect is stored as the zero rect. A bounds change counts as a content change, so
    // makeContent() runs again at the next build.
    if (r.isNull()) r = Rect::zero();
    if (p_.bounds.origin == r.origin && p_.bounds.size == r.size) return;
    p_.bounds = r;
    changed(Change::content);
}
void Layer::setPosition(Point p) {
    set(p_.position, p, Change::geometry);
}
void Layer::setAnchorPoint(Point p) {
    set(p_.anchorPoint, p, Change::geometry);
}
void Layer::setAffineTransform(const AffineTransform& t) {
    set(p_.transform, t, Change::geometry);
}

void Layer::setFrame(Rect r) {
    // A null rect leaves the layer untouched.
    if (r.isNull()) return;
    r = r.standardized();
    Rect b = p_.bounds;
    // Bounds go first so the size is known; the position then places the anchor inside the frame.
    // Example: anchor (0.5, 0.5), frame (10, 20, 100, 40) gives bounds size 100x40 and position
    // (60, 40).
    b.size = r.size;
    setBounds(b);
    setPosition(
        {r.origin.x + p_.anchorPoint.x * r.size.width, r.origin.y + p_.anchorPoint.y * r.size.height});
}

void Layer::setContentsScale(double s) {
    set(p_.contentsScale, s, Change::content);
}
void Layer::setHidden(bool h) {
    set(p_.hidden, h, Change::other);
}
void Layer::setOpacity(float o) {
    set(p_.opacity, o, Change::other);
}
void Layer::setBackgroundColor(std::optional<Color> c) {
    set(p_.backgroundColor, c, Change::other);
}
void Layer::setCornerRadius(double r) {
    set(p_.cornerRadius, r, Change::other);
}
void Layer::setMasksToBounds(bool m) {
    set(p_.masksToBounds, m, Change::other);
}
void Layer::setAllowsGroupOpacity(bool g) {
    set(p_.allowsGroupOpacity, g, Change::other);
}
void Layer::setContents(ImageRef image) {
    set(p_.contents, image, Change::content);
}
void Layer::setContentsGravity(ContentsGravity g) {
    set(p_.contentsGravity, g, Change::content);
}
void Layer::setMinificationFilter(ContentsFilter f) {
    set(p_.minificationFilter, f, Change::content);
}
void Layer::setMagnificationFilter(ContentsFilter f) {
    set(p_.magnificationFilter, f, Change::content);
}
void Layer::setShadowColor(std::optional<Color> c) {
    set(p_.shadowColor, c, Change::other);
}
void Layer::setShadowOpacity(float o) {
    set(p_.shadowOpacity, o, Change::other);
}
void Layer::setShadowRadius(double r) {
    set(p_.shadowRadius, r, Change::other);
}
void Layer::setShadowOffset(Size s) {
    set(p_.shadowOffset, s, Change::other);
}
void Layer::setShadowPath(std::optional<Path> p) {
    set(p_.shadowPath, p, Change::other);
}

// True when `candidate` is this layer or contains it (through sublayers or
// masks): making it a sublayer or mask here would close a cycle.
bool Layer::hasInTreeAbove(const Layer* candidate) const {
    // Walks from this layer up through superlayers or mask owners; finding `candidate` means it is
    // this layer or an ancestor of it.
    for (const Layer* cur = this; cur;) {
        if (cur == candidate) return true;
        auto up = cur->superlayer_.lock();
        if (!up) up = cur->maskOwner_.lock();
        cur = up.get();
    }
    return false;
}

void Layer::setMask(LayerRef m) {
    // Setting the current mask again records no change.
    if (m == mask_) return;
    // A mask that would close a cycle is ignored silently, with no change recorded.
    if (m && hasInTreeAbove(m.get())) return;
    if (mask_) mask_->maskOwner_.reset();
    if (m) {
        // A layer is either a sublayer or a mask, never both, and masks at most one owner. Taking
        // it from a previous owner goes through that owner's setMask(nullptr), which records a
        // change there too.
        m->removeFromSuperlayer();
        if (auto owner = m->maskOwner_.lock()) owner->setMask(nullptr);
        m->maskOwner_ = weak_from_this();
    }
    mask_ = std::move(m);
    changed(Change::other);
}

void Layer::detachChild(const Layer* child) {
    // Matched by pointer; a layer that is not a child leaves the list and the change count as they
    // were.
    auto it = std::find_if(sublayers_.begin(), sublayers_.end(),
                           [&](const LayerRef& l) { return l.get() == child; });
    if (it == sublayers_.end()) return;
    (*it)->superlayer_.reset();
    sublayers_.erase(it);
    changed(Change::other);
}

// Takes `l` out of wherever it is and makes this its superlayer.
void Layer::adopt(const LayerRef& l) {
    // Only links `l` upward; the caller inserts it into sublayers_. A layer already under this
    // layer is detached first, so re-adding it moves it.
    if (auto parent = l->superlayer_.lock()) parent->detachChild(l.get());
    if (auto owner = l->maskOwner_.lock()) owner->setMask(nullptr);
    l->superlayer_ = weak_from_this();
}

void Layer::addSublayer(const LayerRef& l) {
    // SIZE_MAX is clamped to the end by insertSublayer.
    insertSublayer(l, SIZE_MAX);
}

void Layer::insertSublayer(const LayerRef& l, std::size_t index) {
    // A layer cannot become a sublayer of its own descendant.
    if (!l || hasInTreeAbove(l.get())) return;
    adopt(l);
    // Example: with 3 sublayers, index 10 becomes 3, the front. When `l` was already a child,
    // adopt() has removed it, so the index counts the list without it.
    index = std::min(index, sublayers_.size());
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), l);
    changed(Change::other);
}

void Layer::insertSublayerBelow(const LayerRef& l, const Layer* sibling) {
    if (!l || l.get() == sibling) return;
    // Detaching first makes the sibling's index refer to the list without `l`; otherwise moving a
    // child down would land one place off.
    if (l->superlayer_.lock().get() == this) detachChild(l.get());
    auto it = std::find_if(sublayers_.begin(), sublayers_.end(),
                           [&](const LayerRef& s) { return s.get() == sibling; });
    insertSublayer(l, it == sublayers_.end() ? 0 : static_cast<std::size_t>(it - sublayers_.begin()));
}

void Layer::insertSublayerAbove(const LayerRef& l, const Layer* sibling) {
    if (!l || l.get() == sibling) return;
    // Example: sublayers [A, B, C], insert C above A: C is detached giving [A, B], A is at 0, so C
    // goes to 1, giving [A, C, B].
    if (l->superlayer_.lock().get() == this) detachChild(l.get());
    auto it = std::find_if(sublayers_.begin(), sublayers_.end(),
                           [&](const LayerRef& s) { return s.get() == sibling; });
    insertSublayer(l,
                   it == sublayers_.end() ? SIZE_MAX : static_cast<std::size_t>(it - sublayers_.begin()) + 1);
}

void Layer::setSublayers(std::vector<LayerRef> layers) {
    // Drop nulls, self and duplicates.
    std::vector<LayerRef> clean;
    for (auto& l : layers)
        if (l && std::find(clean.begin(), clean.end(), l) == clean.end()) clean.push_back(l);
    // Old children are unlinked without a change each; one change is recorded at the end for the
    // whole replacement.
    for (auto& s : sublayers_)
        s->superlayer_.reset();
    sublayers_.clear();
    for (auto& l : clean) {
        // Skips this layer itself and any ancestor, which would close a cycle.
        if (hasInTreeAbove(l.get())) continue;
        adopt(l);
        sublayers_.push_back(l);
    }
    changed(Change::other);
}

void Layer::removeFromSuperlayer() {
    // Without a superlayer nothing happens; a mask stays with its owner.
    if (auto parent = superlayer_.lock()) parent->detachChild(this);
}

namespace {

// Transform from a layer's space to its tree root's space (root's own
// geometry excluded, so the result is in the root's bounds space).
AffineTransform toRootSpace(const Layer* l, const Layer** root) {
    // Only the superlayer chain is followed, not mask owners, so a mask is the root of its own
    // space.
    AffineTransform t;
    const Layer* cur = l;
    for (;;) {
        auto up = cur->superlayer();
        if (!up) break;
        // Each step appends the parent-ward mapping, so the result applies the innermost layer's
        // geometry first.
        t = t.concatenating(cur->properties().toSuperlayer());
        cur = up.get();
    }
    *root = cur;
    return t;
}

} // namespace

AffineTransform Layer::transformTo(const Layer* other) const {
    const Layer* rootA = nullptr;
    AffineTransform a = toRootSpace(this, &rootA);
    if (!other) return a;
    const Layer* rootB = nullptr;
    AffineTransform b = toRootSpace(other, &rootB);
    // Maps into root space and then back out through `other`'s inverse; the two roots are not
    // compared.
    return a.concatenating(b.inverted());
}

Point Layer::convertPoint(Point p, const Layer* to) const {
    return p.applying(transformTo(to));
}

Rect Layer::convertRect(Rect r, const Layer* to) const {
    return r.applying(transformTo(to));
}

// ---------------------------------------------------------------------------
// Kinds

std::shared_ptr<TextLayer> TextLayer::make() {
    return noted(std::make_shared<TextLayer>());
}
TextLayer::TextLayer() : Layer(LayerKind::text) {}

void TextLayer::setString(std::string s) {
    set(string_, s, Change::content);
}
void TextLayer::setFont(std::shared_ptr<const Font> f) {
    set(font_, f, Change::content);
}
void TextLayer::setFontSize(double s) {
    set(fontSize_, s, Change::content);
}
void TextLayer::setForegroundColor(Color c) {
    set(foreground_, c, Change::content);
}
void TextLayer::setAlignment(TextAlignment a) {
    set(alignment_, a, Change::content);
}
void TextLayer::setWrapped(bool w) {
    set(wrapped_, w, Change::content);
}
void TextLayer::setTruncationMode(TruncationMode m) {
    set(truncation_, m, Change::content);
}

std::shared_ptr<const LayerContent> TextLayer::makeContent() const {
    // An empty string draws nothing, so no content object is made.
    if (string_.empty()) return nullptr;
    return detail::makeTextContent(
        {string_, font_, fontSize_, foreground_, alignment_, wrapped_, truncation_});
}

std::shared_ptr<ShapeLayer> ShapeLayer::make() {
    return noted(std::make_shared<ShapeLayer>());
}
ShapeLayer::ShapeLayer() : Layer(LayerKind::shape) {}

void ShapeLayer::setPath(std::optional<Path> p) {
    set(path_, p, Change::content);
}
void ShapeLayer::setFillColor(std::optional<Color> c) {
    set(fill_, c, Change::content);
}
void ShapeLayer::setFillRule(FillRule r) {
    set(fillRule_, r, Change::content);
}
void ShapeLayer::setStrokeColor(std::optional<Color> c) {
    set(stroke_, c, Change::content);
}
void ShapeLayer::setLineWidth(double w) {
    set(lineWidth_, w, Change::content);
}
void ShapeLayer::setLineCap(LineCap c) {
    set(lineCap_, c, Change::content);
}
void ShapeLayer::setLineJoin(LineJoin j) {
    set(lineJoin_, j, Change::content);
}
void ShapeLayer::setMiterLimit(double m) {
    set(miterLimit_, m, Change::content);
}

std::shared_ptr<const LayerContent> ShapeLayer::makeContent() const {
    // A missing or empty path, or neither fill nor stroke, gives no content.
    if (!path_ || path_->isEmpty()) return nullptr;
    if (!fill_ && !stroke_) return nullptr;
    return detail::makeShapeContent(
        {*path_, fill_, fillRule_, stroke_, lineWidth_, lineCap_, lineJoin_, miterLimit_});
}

std::shared_ptr<GradientLayer> GradientLayer::make() {
    return noted(std::make_shared<GradientLayer>());
}
GradientLayer::GradientLayer() : Layer(LayerKind::gradient) {}

void GradientLayer::setColors(std::vector<Color> c) {
    set(colors_, c, Change::content);
}
void GradientLayer::setLocations(std::vector<double> l) {
    set(locations_, l, Change::content);
}
void GradientLayer::setStartPoint(Point p) {
    set(start_, p, Change::content);
}
void GradientLayer::setEndPoint(Point p) {
    set(end_, p, Change::content);
}

std::shared_ptr<const LayerContent> GradientLayer::makeContent() const {
    // Without colours the gradient draws nothing; the locations alone do not matter.
    if (colors_.empty()) return nullptr;
    return detail::makeGradientContent({colors_, locations_, start_, end_});
}

// ---------------------------------------------------------------------------
// Metal layers

bool MetalFrameTarget::current() const {
    auto state = state_.lock();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    // The epoch moves on at every setDevice(), so a target made before a device change stops being
    // current.
    return state->epoch == epoch_;
}

bool MetalFrameTarget::show(ImageRef frame) const {
    auto state = state_.lock();
    if (!state) return false;
    {
        std::lock_guard lock(state->mutex);
        // Checking the epoch and setting the frame under one lock keeps setDevice() from slipping
        // in between and having its cleared frame overwritten.
        if (state->epoch != epoch_) return false;
        state->frame->set(std::move(frame));
    }
    // Called after the lock is released.
    detail::noteFrameShown(*state->frame);
    return true;
}

namespace {

// A drawable handed out by a layer: while any reference to it lives it is in
// use; the last release gives it back to the layer (or frees it when the
// layer has moved on to another device or is gone).
struct DrawableLease {
    std::shared_ptr<gpu::Drawable> drawable;
    // Weak, so a lease outliving its layer simply frees the drawable.
    std::weak_ptr<detail::MetalLayerState> state;
    std::uint64_t epoch = 0;
    std::uint32_t width = 0, height = 0;

    ~DrawableLease() {
        // Moved into a local declared before the lock, so a drawable that is not kept is destroyed
        // after the lock is released.
        std::shared_ptr<gpu::Drawable> dropped = std::move(drawable);
        auto s = state.lock();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        --s->inUse;
        // Kept only for the same device epoch with a device present and room under the maximum.
        // Example: maximum 2, inUse 2 drops to 1, kept empty: 1 + 0 < 2, so it is kept.
        if (s->epoch == epoch && s->device && s->inUse + s->kept.size() < s->maximumCount)
            s->kept.push_back({std::move(dropped), width, height});
        // Otherwise `dropped` is freed after the lock is released.
    }
};

std::size_t clampDrawableCount(std::size_t count) {
    // Example: 0 becomes 1 and 5 becomes 2.
    return std::clamp<std::size_t>(count, 1, 2);
}

} // namespace

std::shared_ptr<MetalLayer> MetalLayer::make() {
    return noted(std::make_shared<MetalLayer>());
}
// The pool lives in its own shared object so leases and frame targets can hold it weakly and see
// when the layer is gone.
MetalLayer::MetalLayer() : Layer(LayerKind::metal), state_(std::make_shared<detail::MetalLayerState>()) {}

MetalLayer::~MetalLayer() {
    // Kept drawables are freed here, outside the state's lock.
    std::vector<detail::MetalLayerState::Kept> kept;
    // Declared before the lock guard, so the swapped-out drawables and device are destroyed after
    // it is released.
    std::shared_ptr<MetalLayerDevice> device;
    std::lock_guard lock(state_->mutex);
    kept.swap(state_->kept);
    device = std::move(state_->device);
}

void MetalLayer::setPixelFormat(MetalPixelFormat f) {
    set(pixelFormat_, f, Change::content);
}
void MetalLayer::setDrawableSize(Size s) {
    set(drawableSize_, s, Change::content);
}
void MetalLayer::setFramebufferOnly(bool f) {
    set(framebufferOnly_, f, Change::content);
}
void MetalLayer::setOpaque(bool o) {
    set(opaque_, o, Change::other);
}

std::shared_ptr<MetalLayerDevice> MetalLayer::device() const {
    std::lock_guard lock(state_->mutex);
    return state_->device;
}

void MetalLayer::setDevice(std::shared_ptr<MetalLayerDevice> device) {
    std::vector<detail::MetalLayerState::Kept> dropped;
    std::shared_ptr<MetalLayerDevice> old;
    std::lock_guard lock(state_->mutex);
    if (state_->device == device) return;
    old = std::move(state_->device);
    state_->device = std::move(device);
    // Bumping the epoch makes outstanding targets stop showing frames and outstanding leases free
    // their drawables instead of returning them.
    ++state_->epoch;
    dropped.swap(state_->kept);
    // Only clearing the device empties the shown frame; switching to another device keeps the last
    // frame.
    if (!state_->device) state_->frame->set(nullptr);
    // `dropped` and `old` go after the lock (declared before it).
}

std::size_t MetalLayer::maximumDrawableCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->maximumCount;
}

void MetalLayer::setMaximumDrawableCount(std::size_t count) {
    std::vector<detail::MetalLayerState::Kept> dropped;
    std::lock_guard lock(state_->mutex);
    state_->maximumCount = clampDrawableCount(count);
    // Only kept drawables are trimmed; surplus drawables in use are freed when their lease sees no
    // room. Example: maximum 2 to 1 with one in use and one kept: 1 + 1 > 1, so the kept one is
    // dropped.
    while (!state_->kept.empty() && state_->inUse + state_->kept.size() > state_->maximumCount) {
        dropped.push_back(std::move(state_->kept.back()));
        state_->kept.pop_back();
    }
}

std::shared_ptr<gpu::Drawable> MetalLayer::nextDrawable() {
    if (pixelFormat_ != MetalPixelFormat::bgra8Unorm) return nullptr;
    // std::round rounds halves away from zero: 99.5 becomes 100, and 0.4 becomes 0, which is
    // refused below.
    const double w = std::round(drawableSize_.width), h = std::round(drawableSize_.height);
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1) return nullptr;

    std::shared_ptr<MetalLayerDevice> device;
    std::uint64_t epoch = 0;
    {
        // Device and epoch are snapshotted so the device's own calls below run without holding the
        // state lock.
        std::lock_guard lock(state_->mutex);
        device = state_->device;
        epoch = state_->epoch;
    }
    if (!device || !device->drawablesAvailable()) return nullptr;
    const double limit = device->maxTextureSide();
    if (w > limit || h > limit) return nullptr;
    const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);

    std::shared_ptr<gpu::Drawable> drawable;
    std::vector<detail::MetalLayerState::Kept> dropped; // freed after the lock
    {
        std::lock_guard lock(state_->mutex);
        // A device change during those calls makes this request give nothing rather than mix
        // devices.
        if (state_->epoch != epoch) return nullptr;
        auto& kept = state_->kept;
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const auto& k) { return k.width == width && k.height == height; });
        // A kept drawable of the exact pixel size is reused; it was only kept under this same
        // epoch, so its frame target is still current.
        if (same != kept.end()) {
            drawable = std::move(same->drawable);
            kept.erase(same);
        } else {
            // Kept drawables of another size make room for a new one.
            while (!kept.empty() && state_->inUse + kept.size() >= state_->maximumCount) {
                dropped.push_back(std::move(kept.back()));
                kept.pop_back();
            }
            // The drawables in use alone fill the maximum, and they are never waited for.
            if (state_->inUse + kept.size() >= state_->maximumCount) return nullptr;
        }
        // The slot is reserved before makeDrawable runs outside the lock; every failure path below
        // gives it back.
        ++state_->inUse; // reserved while a new one is made
    }
    if (!drawable) {
        MetalFrameTarget target;
        target.state_ = state_;
        target.epoch_ = epoch;
        try {
            drawable = device->makeDrawable(width, height, std::move(target));
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            --state_->inUse;
            throw;
        }
        if (!drawable) {
            std::lock_guard lock(state_->mutex);
            --state_->inUse;
            return nullptr;
        }
    }
    auto lease = std::make_shared<DrawableLease>();
    lease->drawable = std::move(drawable);
    lease->state = state_;
    lease->epoch = epoch;
    lease->width = width;
    lease->height = height;
    gpu::Drawable* raw = lease->drawable.get();
    // Aliasing constructor: callers see the drawable, but the returned pointer owns the lease, so
    // the last release runs ~DrawableLease and returns or frees the drawable.
    return std::shared_ptr<gpu::Drawable>(std::move(lease), raw);
}

MetalShownFrame MetalLayer::shownFrame() const {
    return state_->frame->get();
}

std::size_t MetalLayer::drawableCount() const {
    std::lock_guard lock(state_->mutex);
    // Counts both drawables in use and kept ones.
    return state_->inUse + state_->kept.size();
}

std::shared_ptr<const LayerContent> MetalLayer::makeContent() const {
    // The content shares the layer's frame holder, so a frame shown later reaches compositors
    // through this same object without a new commit.
    return std::make_shared<detail::MetalContent>(state_->frame);
}

} // namespace plat
