/*
 * Exercises RemoteContext, which draws a layer tree's published snapshots into a shared file that
 * readers open through RemoteContextView. The file holds a 64-byte header and two pixel buffers.
 * The writer makes the sequence odd while it draws the back buffer and even again once it flips
 * the front index, so a reader accepts a copy only on an even sequence that held across it.
 * Drawing runs asynchronously after each publication, and drain waits for it. The Gate types hold
 * a draw open so tests can see the busy state. The hand-built files feed readers headers that a
 * writer could have broken.
 */
#include "platform/graphics/remote_context.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/transaction.hpp"
#include "render_support.hpp"
#include "support/eventually.hpp"

namespace {

using cantovela::testing::eventually;
using plat::Color;
using plat::Layer;
using plat::LayerRef;
using plat::RemoteContext;
using plat::RemoteContextView;
using plat::Transaction;
using plat::UniqueFd;
using render_support::kBlue;
using render_support::kGreen;
using render_support::kRed;
using render_support::Rgba;

// The header flag bits, named shorter for the checks.
constexpr std::uint32_t kNoLayer = RemoteContext::kFlagNoLayer;
constexpr std::uint32_t kSuperseded = RemoteContext::kFlagSuperseded;
constexpr std::uint32_t kTooLarge = RemoteContext::kFlagTooLarge;

// Pixel (x, y) of a frame, y counted from the top row.
Rgba pixel(const RemoteContextView::Frame& f, std::size_t x, std::size_t y) {
    // Frames are packed at 4 bytes a pixel and width * 4 bytes a row, with row 0 at the top.
    const std::uint8_t* p = f.pixels.data() + (y * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Returns an empty descriptor on failure, so the caller's next step fails as well after the error
// has been reported.
UniqueFd surfaceFile(const RemoteContext& context) {
    auto fd = RemoteContext::surfaceFile(context.contextId());
    EXPECT_TRUE(fd.ok()) << fd.error().debugDescription();
    return fd.ok() ? std::move(*fd) : UniqueFd();
}

std::optional<RemoteContextView> viewOf(const RemoteContext& context) {
    auto view = RemoteContextView::map(surfaceFile(context));
    EXPECT_TRUE(view.ok()) << view.error().debugDescription();
    if (!view.ok()) return std::nullopt;
    return std::move(*view);
}

RemoteContextView::Frame frameOf(const RemoteContextView& view) {
    auto frame = view.copyFrontBuffer();
    EXPECT_TRUE(frame.ok()) << frame.error().debugDescription();
    return frame.ok() ? std::move(*frame) : RemoteContextView::Frame{};
}

// The header of a context's current file as it stands.
plat::RemoteContextHeader headerOf(const RemoteContext& context) {
    // The file size from fstat goes to the parser, which checks the header's dimensions against
    // it.
    UniqueFd fd = surfaceFile(context);
    std::uint8_t bytes[plat::kRemoteContextHeaderSize] = {};
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(::pread(fd.get(), bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
    auto parsed = plat::parseRemoteContextHeader(bytes, sizeof bytes, static_cast<std::size_t>(st.st_size));
    EXPECT_TRUE(parsed.ok()) << parsed.error().debugDescription();
    return parsed.ok() ? *parsed : plat::RemoteContextHeader{};
}

// A layer tree owned by a serial queue, as a wallpaper surface owns its
// tree: every change and commit runs there.
class RemoteContextTest : public ::testing::Test {
  protected:
    // Runs f synchronously on the owner queue inside a transaction scope. Its changes are
    // committed and published there when the scope ends.
    template <class F> void onOwner(F&& f) {
        owner_->sync([&] {
            plat::TransactionScope transaction;
            f();
        });
    }

    // A root of w x h points, red, with a green sublayer over its lower
    // left quarter.
    LayerRef makeTree(double w, double h) {
        LayerRef root;
        onOwner([&] {
            root = Layer::make();
            root->setFrame({0, 0, w, h});
            root->setBackgroundColor(Color::rgb(1, 0, 0));
            auto sub = Layer::make();
            sub->setFrame({0, 0, w / 2, h / 2});
            sub->setBackgroundColor(Color::rgb(0, 1, 0));
            root->addSublayer(sub);
        });
        return root;
    }

    std::shared_ptr<RemoteContext> makeContext(double scale = 1, std::optional<std::uint32_t> display = {}) {
        // The options are the contents scale and an optional display id. create returns null for a
        // scale of 0, below 0 or NaN.
        auto context = RemoteContext::create({scale, display});
        EXPECT_NE(context, nullptr);
        return context;
    }

    // One serial queue acts as the owner of all the fixture's changes.
    std::shared_ptr<plat::dispatch::Queue> owner_ = plat::dispatch::Queue::create("test.layer-owner");
};

// A layer whose own content blocks the compositor until the test opens the
// gate: it holds a context's queue in the middle of a draw.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;

    // Counts the arrival and wakes waitEntered, then blocks the calling draw until release opens
    // the gate.
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    // Returns false if no draw reached the gate within WAIT.
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, cantovela::testing::WAIT, [&] { return entered > 0; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // The gate stays open, so later draws pass straight through.
        open = true;
        changed.notify_all();
    }
};

class GateContent final : public plat::LayerContent {
  public:
    explicit GateContent(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    plat::Rect extent(const plat::LayerProperties& p) const override { return p.bounds; }
    // Drawing this content blocks the drawing thread at the gate.
    void draw(cairo_t*, const plat::LayerProperties&) const override { gate_->pass(); }

  private:
    std::shared_ptr<Gate> gate_;
};

class GateLayer final : public Layer {
  public:
    explicit GateLayer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  private:
    // Each content object made for a snapshot carries the same shared gate.
    std::shared_ptr<const plat::LayerContent> makeContent() const override {
        return std::make_shared<GateContent>(gate_);
    }
    std::shared_ptr<Gate> gate_;
};

// Opens the gate however the test ends, so no queue stays blocked.
struct GateOpener {
    std::shared_ptr<Gate> gate;
    // Opening the gate in the destructor lets any held draw finish even when an ASSERT ends the
    // test early.
    ~GateOpener() { gate->release(); }
};

// ---------------------------------------------------------------------------
// The publication hook

TEST(PublicationObserver, CalledOnceForEachOutermostCommitThatPublishesTheTree) {
    auto root = Layer::make();
    auto sub = Layer::make();
    root->addSublayer(sub);
    auto other = Layer::make();
    // Publishes the new trees first, so the observer counts only what follows.
    Transaction::flush();

    std::atomic<int> calls{0};
    // The non-zero token identifies this registration for removal.
    const auto token = Transaction::addPublicationObserver(root, [&] { ++calls; });
    ASSERT_NE(token, 0u);

    {
        plat::TransactionScope outer;
        root->setOpacity(0.5f);
        {
            plat::TransactionScope inner;
            sub->setOpacity(0.5f);
        }
        EXPECT_EQ(calls, 0) << "an inner commit publishes nothing";
    }
    EXPECT_EQ(calls, 1);

    // A sublayer's change publishes the whole tree.
    sub->setHidden(true);
    Transaction::flush();
    // The observer is registered on root, yet sub's change counts, because publishing root's tree
    // covers its sublayers.
    EXPECT_EQ(calls, 2);

    // Another tree, or a commit with no change, is not this tree's publication.
    other->setHidden(true);
    // Publishing the other tree calls nothing, and neither does the empty transaction that
    // follows.
    Transaction::flush();
    Transaction::begin();
    Transaction::commit();
    EXPECT_EQ(calls, 2);

    // A commit on another thread.
    std::thread([&] {
        sub->setHidden(false);
        // This flush on another thread publishes root's tree and calls the observer from there.
        Transaction::flush();
    }).join();
    EXPECT_EQ(calls, 3);

    Transaction::removePublicationObserver(token);
    root->setOpacity(1);
    // After removal, further publications reach no observer.
    Transaction::flush();
    EXPECT_EQ(calls, 3);
}

TEST(PublicationObserver, HoldsItsLayerWeaklyAndMayRemoveItselfWhileCalled) {
    std::weak_ptr<Layer> watch;
    std::uint64_t token = 0;
    int calls = 0;
    {
        auto root = Layer::make();
        watch = root;
        // The second call removes its own registration from inside the callback.
        token = Transaction::addPublicationObserver(root, [&] {
            if (++calls == 2) Transaction::removePublicationObserver(token);
        });
        Transaction::flush(); // the new layer's first publication
        root->setHidden(true);
        Transaction::flush();
        root->setHidden(false);
        Transaction::flush();
    }
    // The registration did not keep root alive once its last owner let go.
    EXPECT_TRUE(watch.expired());
    // The third flush found the observer already removed.
    EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// Contexts

TEST_F(RemoteContextTest, DrawsTheCommittedTreeAndFlipsTheFrontBuffer) {
    // Scale 2 and display id 7.
    auto context = makeContext(2, 7);
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context->contextId(), 0u);
    EXPECT_EQ(context->options().contentsScale, 2);

    LayerRef root = makeTree(8, 6);
    onOwner([&] { context->setLayer(root); });
    EXPECT_EQ(context->layer(), root);
    // Waits for the draw the commit queued, so the file holds a finished frame.
    context->drain();

    auto view = viewOf(*context);
    ASSERT_TRUE(view);
    // 8 x 6 points at scale 2 make 16 x 12 pixels.
    EXPECT_EQ(view->width(), 16u);
    EXPECT_EQ(view->height(), 12u);
    auto frame = frameOf(*view);
    EXPECT_EQ(frame.width, 16u);
    EXPECT_EQ(frame.height, 12u);
    EXPECT_EQ(frame.flags, 0u);
    EXPECT_EQ(frame.displayId, 7u);
    // An even sequence means no draw is under way.
    EXPECT_EQ(frame.sequence % 2, 0u);
    EXPECT_GT(frame.sequence, 0u);
    ASSERT_EQ(frame.pixels.size(), 16u * 12 * 4);
    EXPECT_EQ(pixel(frame, 0, 0), kRed);    // top left
    EXPECT_EQ(pixel(frame, 15, 11), kRed);  // bottom right
    EXPECT_EQ(pixel(frame, 0, 11), kGreen); // bottom left: the sublayer (y up)
    // The sublayer covers 4 x 3 points: pixels x 0 to 7 and y 6 to 11 from the top. So (7, 6) is
    // its corner and (8, 6) lies just outside.
    EXPECT_EQ(pixel(frame, 7, 6), kGreen);
    EXPECT_EQ(pixel(frame, 8, 6), kRed);
    const std::uint32_t front = headerOf(*context).front;

    // A change flips to the other buffer two steps on.
    onOwner([&] { root->setBackgroundColor(Color::rgb(0, 0, 1)); });
    context->drain();
    auto next = frameOf(*view);
    // One step to odd when the draw begins and one back to even when it ends.
    EXPECT_EQ(next.sequence, frame.sequence + 2);
    EXPECT_EQ(pixel(next, 0, 0), kBlue);
    EXPECT_EQ(pixel(next, 0, 11), kGreen);
    // The new frame went into the other buffer, so the front index flips between 0 and 1.
    EXPECT_EQ(headerOf(*context).front, 1 - front);

    // The file handed out is read-only.
    UniqueFd fd = surfaceFile(*context);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The descriptor is read-only, so both a writable shared mapping and a truncation fail.
    EXPECT_EQ(::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd.get(), 0),
              MAP_FAILED);
    EXPECT_EQ(::ftruncate(fd.get(), 0), -1);
}

// A video renderer presents into a frame slot from its own queue and never
// commits the tree: the context draws each new frame all the same.
TEST_F(RemoteContextTest, AFramePresentedToASlotIsDrawnWithoutACommit) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    LayerRef root = makeTree(8, 6);
    std::shared_ptr<plat::FrameSlotLayer> slotLayer;
    onOwner([&] {
        slotLayer = plat::FrameSlotLayer::make();
        // The slot layer covers the right half of the 8 x 6 root. Pixel (7, 0) lies in the slot
        // and (0, 0) in the root.
        slotLayer->setFrame({4, 0, 4, 6});
        root->addSublayer(slotLayer);
        context->setLayer(root);
    });
    context->drain();
    auto view = viewOf(*context);
    ASSERT_TRUE(view);
    // Nothing has been presented yet, so the root's red shows through.
    EXPECT_EQ(pixel(frameOf(*view), 7, 0), kRed);

    const auto solidFrame = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 4 * 6; ++i)
            pixels.insert(pixels.end(), {r, g, b, 255});
        auto image = plat::Image::make(4, 6, plat::PixelFormat::rgba8Premultiplied, std::move(pixels));
        EXPECT_TRUE(image.ok());
        // Yields a null image if make failed, after the error has been reported.
        return image.ok() ? *image : nullptr;
    };
    const auto shows = [&](Rgba expected) {
        auto frame = view->copyFrontBuffer();
        // The slot must show the expected colour while the root's own pixel stays red.
        return frame.ok() && pixel(*frame, 7, 0) == expected && pixel(*frame, 0, 0) == kRed;
    };
    slotLayer->slot()->present(solidFrame(0, 0, 255));
    // present needs no commit. The draw follows on the context's queue, so the test polls until
    // the colour appears.
    EXPECT_TRUE(eventually([&] { return shows(kBlue); }));
    slotLayer->slot()->present(solidFrame(0, 255, 0));
    EXPECT_TRUE(eventually([&] { return shows(kGreen); }));
    // Detaches the tree on its owner queue before the slot and context go.
    onOwner([&] { context->setLayer(nullptr); });
}

TEST_F(RemoteContextTest, ANewFileReadsAsBusyUntilItsFirstDrawEnds) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    auto gate = std::make_shared<Gate>();
    GateOpener opener{gate};
    LayerRef root = makeTree(8, 8);
    onOwner([&] {
        // The blocker at (6, 6, 2, 2) holds the first draw at the gate.
        auto blocker = std::make_shared<GateLayer>(gate);
        blocker->setFrame({6, 6, 2, 2});
        root->addSublayer(blocker);
    });
    std::optional<RemoteContextView> view;
    onOwner([&] {
        context->setLayer(root);
        // Made, sized and zeroed, not drawn yet: no reader may take it.
        view = viewOf(*context);
        ASSERT_TRUE(view);
        // An odd sequence marks the zeroed file as busy.
        EXPECT_EQ(view->sequence() % 2, 1u);
    });
    ASSERT_TRUE(view);
    // The first draw is either held at the gate or not yet begun, so the sequence is still odd and
    // the copy is refused with EAGAIN.
    auto early = view->copyFrontBuffer();
    ASSERT_FALSE(early.ok()) << "the zeroed buffers were taken for a frame";
    EXPECT_EQ(early.error().code, EAGAIN);

    gate->release();
    context->drain();
    auto frame = frameOf(*view);
    EXPECT_EQ(frame.sequence % 2, 0u);
    EXPECT_EQ(pixel(frame, 0, 0), kRed);
}

TEST_F(RemoteContextTest, PublicationsDuringADrawCollapseIntoOne) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    auto gate = std::make_shared<Gate>();
    GateOpener opener{gate};
    LayerRef root = makeTree(8, 8);
    onOwner([&] {
        auto blocker = std::make_shared<GateLayer>(gate);
        blocker->setFrame({6, 6, 2, 2});
        root->addSublayer(blocker);
        context->setLayer(root);
    });
    ASSERT_TRUE(gate->waitEntered()); // the first draw is under way and held
    const std::uint64_t during = headerOf(*context).sequence;
    EXPECT_EQ(during % 2, 1u) << "odd while a buffer is drawn";

    // Publication counts are read on the owner queue, where the commits run.
    const std::size_t before = owner_->sync([] { return Transaction::publications(); });
    const Color colours[] = {Color::rgb(1, 1, 1), Color::rgb(0, 1, 0), Color::rgb(0, 0, 1)};
    for (int i = 0; i < 30; ++i)
        onOwner([&] { root->setBackgroundColor(colours[i % 3]); });
    // Each of the 30 commits published the tree, though only one draw follows them.
    owner_->sync([&] { EXPECT_EQ(Transaction::publications() - before, 30u); });
    gate->release();
    context->drain();

    auto view = viewOf(*context);
    ASSERT_TRUE(view);
    auto frame = frameOf(*view);
    // The held draw and one more for all thirty publications.
    EXPECT_EQ(frame.sequence, during + 1 + 2);
    // The last commit set colours[29 % 3], which is blue. Pixel (5, 0) lies outside both the green
    // lower left quarter and the blocker at the top right.
    EXPECT_EQ(pixel(frame, 5, 0), kBlue) << "the newest snapshot is shown";
}

TEST_F(RemoteContextTest, NoLayerFlagsTheFileAndANewLayerSupersedesIt) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    // Before any layer the context shows none.
    {
        // A context with no layer already has a file, flagged as having no layer and holding no
        // pixels.
        auto initial = viewOf(*context);
        ASSERT_TRUE(initial);
        EXPECT_EQ(initial->flags(), kNoLayer);
        auto frame = frameOf(*initial);
        EXPECT_EQ(frame.width, 0u);
        EXPECT_TRUE(frame.pixels.empty());
    }
    LayerRef root = makeTree(4, 4);
    onOwner([&] { context->setLayer(root); });
    context->drain();
    auto shown = viewOf(*context);
    ASSERT_TRUE(shown);
    const auto drawn = frameOf(*shown);
    EXPECT_EQ(drawn.flags, 0u);

    onOwner([&] { context->setLayer(nullptr); });
    EXPECT_EQ(context->layer(), nullptr);
    // Detaching rewrites the same file's header through one odd and one even step, so the sequence
    // moves by two.
    EXPECT_EQ(shown->flags(), kNoLayer);
    EXPECT_EQ(shown->sequence(), drawn.sequence + 2);
    // Changes of the old tree draw nothing any more.
    onOwner([&] { root->setBackgroundColor(Color::rgb(0, 0, 1)); });
    context->drain();
    // The old tree's change is not drawn, so the sequence stays put.
    EXPECT_EQ(shown->sequence(), drawn.sequence + 2);
    EXPECT_EQ(headerOf(*context).flags, kNoLayer); // lookups still find the same file

    // A layer again: a new file; the flagged one is superseded.
    onOwner([&] { context->setLayer(root); });
    context->drain();
    // The file left behind is also marked superseded, two more steps on.
    EXPECT_EQ(shown->flags(), kNoLayer | kSuperseded);
    EXPECT_EQ(shown->sequence(), drawn.sequence + 4);
    auto again = viewOf(*context);
    ASSERT_TRUE(again);
    auto frame = frameOf(*again);
    EXPECT_EQ(frame.flags, 0u);
    EXPECT_GT(frame.sequence, shown->sequence());
    // The blue set while the tree was detached shows in the new file. (3, 0) is at the top right,
    // outside the green quarter.
    EXPECT_EQ(pixel(frame, 3, 0), kBlue);
}

TEST_F(RemoteContextTest, ANewPixelSizeSupersedesTheFile) {
    auto context = makeContext(2);
    ASSERT_NE(context, nullptr);
    LayerRef root = makeTree(8, 6);
    onOwner([&] { context->setLayer(root); });
    context->drain();
    auto old = viewOf(*context);
    ASSERT_TRUE(old);
    const auto first = frameOf(*old);
    EXPECT_EQ(first.width, 16u);

    // 10 x 6 points at scale 2 need 20 x 12 pixels, which do not fit the 16 x 12 file.
    onOwner([&] { root->setFrame({0, 0, 10, 6}); });
    context->drain();
    EXPECT_EQ(old->flags(), kSuperseded);
    // Marking the old file superseded took one more odd and even pair.
    EXPECT_EQ(old->sequence(), first.sequence + 2);
    EXPECT_EQ(frameOf(*old).pixels, first.pixels) << "the old file keeps its last frame";

    auto resized = viewOf(*context);
    ASSERT_TRUE(resized);
    auto frame = frameOf(*resized);
    EXPECT_EQ(frame.width, 20u);
    EXPECT_EQ(frame.height, 12u);
    EXPECT_EQ(frame.flags, 0u);
    EXPECT_GT(frame.sequence, old->sequence());
    EXPECT_EQ(pixel(frame, 19, 0), kRed);
    EXPECT_EQ(pixel(frame, 0, 11), kGreen); // the sublayer kept its frame (8 x 6 pixels at the lower left)
    // (8, 11) lies just right of the sublayer, which is 8 pixels wide.
    EXPECT_EQ(pixel(frame, 8, 11), kRed);

    // Setting the same size again keeps the file.
    onOwner([&] {
        root->setFrame({0, 0, 10, 6});
        root->setOpacity(0.5f);
    });
    // The pixel size is unchanged, so the opacity change is drawn into the existing file.
    context->drain();
    EXPECT_EQ(resized->flags(), 0u);
}

TEST_F(RemoteContextTest, OverTheSideLimitNothingIsDrawnAndItIsLoggedOnce) {
    plat::LogCapture capture;
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    // 8192 points at scale 1 is the widest side accepted.
    LayerRef root = makeTree(8192, 2);
    onOwner([&] { context->setLayer(root); });
    context->drain();
    auto largest = viewOf(*context);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->flags(), 0u);
    EXPECT_EQ(largest->width(), 8192u);

    // One pixel over the side limit, the context moves to a new file flagged too large and holding
    // no pixels.
    onOwner([&] { root->setFrame({0, 0, 8193, 2}); });
    context->drain();
    EXPECT_EQ(largest->flags(), kSuperseded);
    auto tooLarge = viewOf(*context);
    ASSERT_TRUE(tooLarge);
    auto frame = frameOf(*tooLarge);
    EXPECT_EQ(frame.flags, kTooLarge);
    EXPECT_EQ(frame.width, 0u);
    EXPECT_TRUE(frame.pixels.empty());
    const std::uint64_t sequence = frame.sequence;

    // Still too large, in the other direction: the same file, nothing drawn.
    onOwner([&] { root->setFrame({0, 0, 2, 9000}); });
    context->drain();
    EXPECT_EQ(tooLarge->flags(), kTooLarge);
    // A size still over the limit keeps the flagged file and writes nothing to it.
    EXPECT_EQ(tooLarge->sequence(), sequence);

    auto logged = [&] {
        std::size_t n = 0;
        // Counts entries in the context's log category that name the 8192 limit.
        for (const auto& e : capture.entries())
            if (e.subsystem == "plat.graphics" && e.category == "remote-context" &&
                e.message.find("8192") != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_EQ(logged(), 1u);

    // Small enough again: drawn into a new file.
    onOwner([&] { root->setFrame({0, 0, 4, 4}); });
    context->drain();
    EXPECT_EQ(tooLarge->flags(), kTooLarge | kSuperseded);
    auto back = viewOf(*context);
    ASSERT_TRUE(back);
    EXPECT_EQ(pixel(frameOf(*back), 3, 0), kRed);
    // Both over-limit sizes together logged one entry, and returning to a valid size logs no more.
    EXPECT_EQ(logged(), 1u);
}

TEST_F(RemoteContextTest, IdsAreNonZeroUniqueAndLookupsOfOtherIdsFail) {
    std::vector<std::shared_ptr<RemoteContext>> contexts;
    std::set<std::uint32_t> ids;
    for (int i = 0; i < 32; ++i) {
        contexts.push_back(makeContext());
        ASSERT_NE(contexts.back(), nullptr);
        // Collects the ids of 32 live contexts.
        ids.insert(contexts.back()->contextId());
    }
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_FALSE(ids.contains(0));

    auto isSearchError = [](std::uint32_t id) {
        auto fd = RemoteContext::surfaceFile(id);
        // An id with no live context is reported as ESRCH in the POSIX domain.
        return !fd.ok() && fd.error().is(plat::kPosixErrorDomain, ESRCH);
    };
    EXPECT_TRUE(isSearchError(0));
    std::uint32_t unused = 1;
    // Finds the lowest positive id not in use.
    while (ids.contains(unused))
        ++unused;
    EXPECT_TRUE(isSearchError(unused));
    const std::uint32_t ended = contexts.front()->contextId();
    EXPECT_TRUE(RemoteContext::surfaceFile(ended).ok());
    contexts.erase(contexts.begin());
    // Freeing the context ends lookups of its id.
    EXPECT_TRUE(isSearchError(ended));

    // A scale of 0, a negative scale or NaN is refused with null.
    EXPECT_EQ(RemoteContext::create({0, {}}), nullptr);
    EXPECT_EQ(RemoteContext::create({-1, {}}), nullptr);
    EXPECT_EQ(RemoteContext::create({std::nan(""), {}}), nullptr);
}

TEST_F(RemoteContextTest, AContextFreedWhileADrawIsPendingLetsItsTreeGo) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    const std::uint32_t id = context->contextId();
    auto gate = std::make_shared<Gate>();
    GateOpener opener{gate};
    LayerRef root = makeTree(8, 8);
    std::weak_ptr<Layer> watch = root;
    onOwner([&] {
        auto blocker = std::make_shared<GateLayer>(gate);
        // The blocker at the lower left holds the first draw at the gate.
        blocker->setFrame({0, 0, 2, 2});
        root->addSublayer(blocker);
        context->setLayer(root);
    });
    ASSERT_TRUE(gate->waitEntered());
    auto view = viewOf(*context);
    ASSERT_TRUE(view);
    // One draw under way, one more queued.
    onOwner([&] { root->setBackgroundColor(Color::rgb(0, 0, 1)); });

    // Both references are dropped on the owner queue while one draw is held and another waits.
    owner_->sync([&] {
        context.reset();
        root.reset();
    });
    EXPECT_TRUE(watch.expired()) << "the context must not keep its tree";
    auto fd = RemoteContext::surfaceFile(id);
    // The freed context's id no longer resolves, though the view still has the file mapped.
    EXPECT_FALSE(fd.ok());

    gate->release();
    // The draw under way ends on the context's queue without it; its file
    // says the context shows nothing and settles on an even sequence.
    EXPECT_TRUE(eventually([&] { return view->sequence() % 2 == 0; }));
    EXPECT_EQ(view->flags() & kNoLayer, kNoLayer);
    auto frame = view->copyFrontBuffer();
    EXPECT_TRUE(frame.ok());
}

// ---------------------------------------------------------------------------
// The reading side

TEST_F(RemoteContextTest, TheReaderNeverReturnsATornFrame) {
    auto context = makeContext();
    ASSERT_NE(context, nullptr);
    LayerRef root;
    onOwner([&] {
        root = Layer::make();
        // One solid colour over 512 x 256 pixels, so a copy mixing two colours is a torn frame.
        root->setFrame({0, 0, 512, 256});
        root->setBackgroundColor(Color::rgb(1, 0, 0));
        context->setLayer(root);
    });
    context->drain();
    auto view = viewOf(*context);
    ASSERT_TRUE(view);

    // Its destructor stops and joins the writer thread, so an ASSERT that leaves the test early
    // does not destroy a joinable thread.
    struct Writer {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Writer() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } writer;
    writer.thread = std::thread([&] {
        // Alternates red and blue; each commit on the owner queue publishes a new snapshot.
        for (int i = 0; !writer.stop; ++i)
            onOwner([&] { root->setBackgroundColor(i % 2 ? Color::rgb(0, 0, 1) : Color::rgb(1, 0, 0)); });
    });
    RemoteContextView::Frame frame;
    int copies = 0, failures = 0;
    std::set<std::uint64_t> sequences;
    const auto start = std::chrono::steady_clock::now();
    auto keepGoing = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        // Copies for at least 500 ms, and past that until ten distinct frames have been seen or
        // WAIT runs out.
        return spent < std::chrono::milliseconds(500) ||
               (sequences.size() < 10 && spent < cantovela::testing::WAIT);
    };
    while (keepGoing()) {
        // Reuses frame's buffer. A false result means the copy found the writer busy.
        auto copied = view->copyFrontBuffer(frame);
        if (!copied) {
            ++failures; // busy: allowed, never a torn frame
            continue;
        }
        ++copies;
        sequences.insert(frame.sequence);
        // Each copy returned must carry an even sequence.
        ASSERT_EQ(frame.sequence % 2, 0u);
        const Rgba first = pixel(frame, 0, 0);
        ASSERT_TRUE(first == kRed || first == kBlue) << first;
        // Compares whole 4-byte pixels: each one must equal the first.
        const auto* words = reinterpret_cast<const std::uint32_t*>(frame.pixels.data());
        const std::uint32_t word = words[0];
        ASSERT_TRUE(std::all_of(words, words + frame.width * frame.height,
                                [&](std::uint32_t w) { return w == word; }))
            << "torn frame at sequence " << frame.sequence;
    }
    EXPECT_GE(sequences.size(), 10u);
    EXPECT_GT(copies, 0);
    // Busy results must stay fewer than successful copies.
    EXPECT_LT(failures, copies);
}

// A context file built by hand, for readers facing a writer that misbehaves.
struct FakeFile {
    UniqueFd fd;
    std::uint8_t* map = nullptr;
    std::size_t size = 0;

    // `bytes`, then zeros up to `total` bytes.
    FakeFile(std::vector<std::uint8_t> bytes, bool seal = true, std::size_t total = 0)
        : size(std::max(total, bytes.size())) {
        // A memfd that allows seals, so a file can pass or fail the readers' seal check on
        // purpose.
        fd.reset(::memfd_create("fake-context", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Extends the file with zeros to total bytes when total is the larger.
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        if (seal) {
            // The map step requires seals against growing and shrinking. With seal false, the file
            // is one it must refuse.
            EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
        }
        // Mapped writable and shared, so the test can change the header under a view that has
        // already mapped it.
        map = static_cast<std::uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0));
        EXPECT_NE(map, MAP_FAILED);
    }
    ~FakeFile() { ::munmap(map, size); }
    // Hands out a duplicate, so the view owns its own descriptor while this one stays open for the
    // mapping.
    UniqueFd descriptor() const { return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }
    std::atomic_ref<std::uint64_t> sequence() {
        // The sequence is the 64-bit word at byte 32, right after the eight 32-bit header words.
        return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(map + 32));
    }
};

struct HeaderFields {
    // The defaults describe a valid 4 x 2 file. 16 bytes a row is 4 bytes a pixel, and sequence 2
    // is settled.
    std::uint32_t magic = 0x58544352, version = 1, width = 4, height = 2, bytesPerRow = 16, flags = 0,
                  displayId = 3, front = 0;
    std::uint64_t sequence = 2;
};

std::vector<std::uint8_t> headerBytes(const HeaderFields& h) {
    std::vector<std::uint8_t> b(64, 0);
    // The eight 32-bit words fill bytes 0 to 31 in host order, which puts height at byte 12 and
    // front at byte 28.
    const std::uint32_t words[] = {h.magic,       h.version, h.width,     h.height,
                                   h.bytesPerRow, h.flags,   h.displayId, h.front};
    std::memcpy(b.data(), words, sizeof words);
    std::memcpy(b.data() + 32, &h.sequence, 8);
    return b;
}

std::vector<std::uint8_t> fileBytes(const HeaderFields& h) {
    auto b = headerBytes(h);
    // A header plus two buffers: 64 + 2 * 16 * 2 = 128 bytes with the defaults.
    b.resize(64 + 2 * std::size_t(h.bytesPerRow) * h.height, 0);
    return b;
}

TEST(RemoteContextHeader, ParsesOnlyHeadersThatMatchTheFile) {
    {
        const auto good = fileBytes({});
        auto parsed = plat::parseRemoteContextHeader(good.data(), good.size(), good.size());
        ASSERT_TRUE(parsed.ok()) << parsed.error().debugDescription();
        EXPECT_EQ(parsed->width, 4u);
        EXPECT_EQ(parsed->height, 2u);
        EXPECT_EQ(parsed->bytesPerRow, 16u);
        EXPECT_EQ(parsed->displayId, 3u);
        EXPECT_EQ(parsed->sequence, 2u);
        // Without pixels, and with every flag.
        HeaderFields empty;
        empty.width = empty.height = empty.bytesPerRow = 0;
        empty.flags = 7;
        const auto bytes = fileBytes(empty);
        // Flags 7 sets every accepted bit. With no pixels, the file is the header alone, 64 bytes.
        EXPECT_TRUE(plat::parseRemoteContextHeader(bytes.data(), bytes.size(), 64).ok());
    }

    struct Case {
        const char* name;
        HeaderFields h;
        // Added to the file size that the header calls for.
        long sizeDelta = 0;
    };
    auto with = [](auto change) {
        HeaderFields h;
        change(h);
        return h;
    };
    // Each case breaks one rule of the valid defaults. Each is given the file size its header
    // implies, so only the named rule can fail it.
    const Case cases[] = {
        {"bad magic", with([](auto& h) { h.magic = 0x46534f49; })},
        {"other version", with([](auto& h) { h.version = 2; })},
        {"unknown flag", with([](auto& h) { h.flags = 8; })},
        {"front index 2", with([](auto& h) { h.front = 2; })},
        {"width over the cap", with([](auto& h) {
             h.width = 8193;
             // The rows are widened as well, so only the width cap is broken.
             h.bytesPerRow = 8193 * 4;
         })},
        {"height over the cap", with([](auto& h) { h.height = 8193; })},
        {"width without height", with([](auto& h) { h.height = 0; })},
        {"rows too short", with([](auto& h) { h.bytesPerRow = 12; })},
        {"rows not whole pixels", with([](auto& h) { h.bytesPerRow = 18; })},
        {"rows over the cap", with([](auto& h) { h.bytesPerRow = 8192 * 4 + 4; })},
        {"rows without pixels", with([](auto& h) { h.width = h.height = 0; })},
        {"file one byte short", {}, -1},
        {"file one byte long", {}, 1},
        // 2 * 0x40000000 * 8 wraps 32 bits; the file must still be refused.
        {"huge rows", with([](auto& h) {
             h.bytesPerRow = 0x40000000;
             h.height = 8;
         })},
    };
    for (const Case& c : cases) {
        const auto bytes = headerBytes(c.h);
        // Computed in size_t, so the huge case is given its true 2^34 pixel bytes rather than a
        // wrapped 32-bit value.
        const std::size_t size = 64 + 2 * std::size_t(c.h.bytesPerRow) * c.h.height + c.sizeDelta;
        EXPECT_FALSE(plat::parseRemoteContextHeader(bytes.data(), bytes.size(), size).ok()) << c.name;
    }
    const auto good = fileBytes({});
    // Fewer than 64 header bytes are refused.
    EXPECT_FALSE(plat::parseRemoteContextHeader(good.data(), 63, good.size()).ok()) << "short read";
    EXPECT_FALSE(plat::parseRemoteContextHeader(nullptr, 64, good.size()).ok());
}

TEST(RemoteContextViewMap, RefusesFilesTheWriterCouldShrinkOrThatLie) {
    const auto good = fileBytes({});
    EXPECT_TRUE(RemoteContextView::map(FakeFile(good).descriptor()).ok());
    auto refused = [](plat::Result<RemoteContextView> r) {
        // Refusals carry code 4864 in the Cocoa domain.
        return !r.ok() && r.error().is(plat::kCocoaErrorDomain, 4864);
    };
    // Without the grow and shrink seals, the writer could change the size under the mapping.
    EXPECT_TRUE(refused(RemoteContextView::map(FakeFile(good, false).descriptor()))) << "unsealed";
    auto shorter = good;
    shorter.pop_back();
    EXPECT_TRUE(refused(RemoteContextView::map(FakeFile(shorter).descriptor()))) << "short";
    // A file shorter than the header.
    EXPECT_TRUE(refused(RemoteContextView::map(FakeFile(std::vector<std::uint8_t>(32)).descriptor())));
    // An empty descriptor.
    EXPECT_TRUE(refused(RemoteContextView::map(UniqueFd())));
}

TEST(RemoteContextViewCopy, GivesUpOnAWriterThatNeverSettles) {
    // Odd for good: a writer that died drawing.
    HeaderFields busy;
    busy.sequence = 5;
    FakeFile stuck(fileBytes(busy));
    auto view = RemoteContextView::map(stuck.descriptor());
    ASSERT_TRUE(view.ok());
    auto copied = view->copyFrontBuffer();
    ASSERT_FALSE(copied.ok());
    // A sequence that is odd on every try ends in EAGAIN rather than an endless wait.
    EXPECT_TRUE(copied.error().is(plat::kPosixErrorDomain, EAGAIN));

    // Two draws during every copy (the second one into the buffer being
    // copied): the reader gives up after its tries. A draw begun
    // meanwhile (odd, one step), or one drawn and flipped (two steps), went
    // into the other buffer and leaves the front buffer alone.
    FakeFile flipping(fileBytes({}));
    auto flipView = RemoteContextView::map(flipping.descriptor());
    ASSERT_TRUE(flipView.ok()) << flipView.error().debugDescription();
    int copies = 0;
    flipView->setAfterCopyForTesting([&] {
        ++copies;
        // Each copy sees the sequence jump by four, two finished draws, so no copy can be trusted.
        flipping.sequence().fetch_add(4);
    });
    auto torn = flipView->copyFrontBuffer();
    ASSERT_FALSE(torn.ok());
    EXPECT_TRUE(torn.error().is(plat::kPosixErrorDomain, EAGAIN)) << torn.error().debugDescription();
    // The hook ran once per try, and the reader stopped after kMaxCopyTries.
    EXPECT_EQ(copies, RemoteContextView::kMaxCopyTries);

    for (const std::uint64_t steps : {1, 2}) {
        // Rounds the sequence up to the next even value, a settled state.
        flipping.sequence().store((flipping.sequence().load() + 1) & ~std::uint64_t{1});
        const std::uint64_t settled = flipping.sequence().load();
        // One step means a draw began in the back buffer; two mean it finished and flipped. Either
        // way the copied front buffer was left alone.
        flipView->setAfterCopyForTesting([&] { flipping.sequence().store(settled + steps); });
        auto kept = flipView->copyFrontBuffer();
        ASSERT_TRUE(kept.ok()) << steps << ": " << kept.error().debugDescription();
        // The frame carries the sequence read before the copy.
        EXPECT_EQ(kept->sequence, settled);
    }

    // A front index the writer broke after the file was mapped.
    FakeFile broken(fileBytes({}));
    auto brokenView = RemoteContextView::map(broken.descriptor());
    ASSERT_TRUE(brokenView.ok());
    // Writes 9 into the front index word at byte 28, outside 0 and 1.
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(broken.map + 28)).store(9);
    EXPECT_FALSE(brokenView->copyFrontBuffer().ok());

    // Sizes changed after mapping are not believed: the copy keeps the
    // checked size.
    FakeFile resized(fileBytes({}));
    auto resizedView = RemoteContextView::map(resized.descriptor());
    ASSERT_TRUE(resizedView.ok());
    // Writes 8192 into the height word at byte 12 after mapping.
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(resized.map + 12)).store(8192);
    auto frame = resizedView->copyFrontBuffer();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->height, 2u);
    // 4 x 2 pixels at 4 bytes each make 32 bytes, the size checked at map time.
    EXPECT_EQ(frame->pixels.size(), 4u * 2 * 4);
}

} // namespace
