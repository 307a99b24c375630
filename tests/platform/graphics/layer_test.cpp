/*
 * Exercises the layer model through its public calls: geometry derived from bounds, position,
 * anchor point and transform, point conversion between layers of a tree, sublayer and mask
 * bookkeeping, and the per-thread transaction nest that turns model changes into published
 * snapshots. A change made outside an explicit transaction stays pending until a flush or the
 * outermost commit on the same thread, so several tests flush first to start from a published
 * tree. Snapshots come back from committedTree as shared nodes, so a test can compare node
 * identity to see which nodes a publication rebuilt.
 */
#include "platform/graphics/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "platform/graphics/transaction.hpp"

namespace {

using plat::AffineTransform;
using plat::Layer;
using plat::Point;
using plat::Rect;
using plat::Transaction;

// Compares a rect's four extents within 1e-9, which absorbs the rounding that sine and cosine of a
// quarter turn leave behind.
void expectRect(const Rect& r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.minX(), x, 1e-9);
    EXPECT_NEAR(r.minY(), y, 1e-9);
    EXPECT_NEAR(r.width(), w, 1e-9);
    EXPECT_NEAR(r.height(), h, 1e-9);
}

TEST(LayerGeometry, FrameFollowsBoundsPositionAnchorAndTransform) {
    auto l = Layer::make();
    l->setBounds({0, 0, 40, 20});
    l->setPosition({100, 50});
    // The frame origin is the position minus anchor times size: (100 - 0.5 * 40, 50 - 0.5 * 20) =
    // (80, 40).
    expectRect(l->frame(), 80, 40, 40, 20); // default anchor (0.5, 0.5)
    l->setAnchorPoint({0, 0});
    expectRect(l->frame(), 100, 50, 40, 20);
    l->setAnchorPoint({1, 1});
    // Anchor (1, 1) puts the whole size before the position: (100 - 40, 50 - 20) = (60, 30).
    expectRect(l->frame(), 60, 30, 40, 20);
    // The bounds origin moves the content, not the frame.
    l->setBounds({5, 5, 40, 20});
    expectRect(l->frame(), 60, 30, 40, 20);
    // A quarter turn about the anchor (the upper right corner).
    l->setBounds({0, 0, 40, 20});
    l->setAffineTransform(AffineTransform::rotation(std::numbers::pi / 2));
    // Relative to the anchor the bounds span x in [-40, 0] and y in [-20, 0]. The turn maps (x, y)
    // to (-y, x), which gives x in [0, 20] and y in [-40, 0]. Offset by the position (100, 50),
    // that is the frame (100, 10, 20, 40).
    expectRect(l->frame(), 100, 10, 20, 40);
    // Scaling about the centre.
    l->setAnchorPoint({0.5, 0.5});
    l->setAffineTransform(AffineTransform::scale(2, 0.5));
    // Around the centre the bounds span [-20, 20] by [-10, 10]. Scaling by 2 and 0.5 gives [-40,
    // 40] by [-5, 5], so the frame is (60, 45, 80, 10).
    expectRect(l->frame(), 60, 45, 80, 10);
}

TEST(LayerGeometry, SetFrameKeepsTheAnchorAndBoundsOrigin) {
    auto l = Layer::make();
    l->setBounds({3, 4, 1, 1});
    l->setAnchorPoint({0.25, 0.75});
    l->setFrame({10, 20, 40, 80});
    expectRect(l->bounds(), 3, 4, 40, 80);
    // setFrame places the position at the anchor inside the new frame: (10 + 0.25 * 40, 20 + 0.75
    // * 80) = (20, 80). The bounds keep their origin (3, 4) and take the frame's size.
    EXPECT_EQ(l->position(), Point(20, 80));
    expectRect(l->frame(), 10, 20, 40, 80);
    // A negative size is turned around first, so the rect reaching 10 back from (0, 0) becomes
    // (-10, -10, 10, 10).
    l->setFrame({0, 0, -10, -10}); // standardized
    expectRect(l->frame(), -10, -10, 10, 10);
}

TEST(LayerGeometry, ConvertsBetweenLayersOfATree) {
    auto root = Layer::make();
    root->setFrame({0, 0, 100, 100});
    auto a = Layer::make();
    a->setFrame({10, 10, 50, 50});
    auto b = Layer::make();
    b->setBounds({0, 0, 10, 10});
    b->setAnchorPoint({0, 0});
    b->setPosition({20, 0});
    b->setAffineTransform(AffineTransform::rotation(std::numbers::pi / 2));
    root->addSublayer(a);
    a->addSublayer(b);
    // Tracing the point: relative to b's anchor it is (10, 0), and the quarter turn makes it (0,
    // 10). b's position adds (20, 0) to reach (20, 10) in a, and a's frame origin (10, 10) gives
    // (30, 20) in root.
    const Point p = b->convertPoint({10, 0}, root.get());
    EXPECT_NEAR(p.x, 30, 1e-9);
    EXPECT_NEAR(p.y, 20, 1e-9);
    // Converting back through the inverse transforms must return the starting point (10, 0).
    const Point back = root->convertPoint(p, b.get());
    EXPECT_NEAR(back.x, 10, 1e-9);
    EXPECT_NEAR(back.y, 0, 1e-9);
    // With nullptr as the target, the rect lands at a's frame origin (10, 10); root itself sits at
    // the origin here.
    expectRect(a->convertRect({0, 0, 5, 5}, nullptr), 10, 10, 5, 5);
}

TEST(LayerTree, SublayersAreAddedInsertedReplacedAndRemoved) {
    auto p = Layer::make();
    auto a = Layer::make(), b = Layer::make(), c = Layer::make(), d = Layer::make();
    p->addSublayer(a);
    p->addSublayer(c);
    p->insertSublayerBelow(b, c.get());
    EXPECT_EQ(p->sublayers(), (std::vector<plat::LayerRef>{a, b, c}));
    p->insertSublayerBelow(d, nullptr); // not a sublayer: to the back
    EXPECT_EQ(p->sublayers().front(), d);
    // Inserting a layer that already belongs to this superlayer moves it rather than adding a
    // second entry, so d goes from the front to just above c.
    p->insertSublayerAbove(d, c.get());
    EXPECT_EQ(p->sublayers(), (std::vector<plat::LayerRef>{a, b, c, d}));
    EXPECT_EQ(b->superlayer(), p);

    // Moving a layer takes it out of its old superlayer.
    auto q = Layer::make();
    q->addSublayer(b);
    EXPECT_EQ(p->sublayers(), (std::vector<plat::LayerRef>{a, c, d}));
    EXPECT_EQ(b->superlayer(), q);

    b->removeFromSuperlayer();
    EXPECT_TRUE(q->sublayers().empty());
    EXPECT_EQ(b->superlayer(), nullptr);

    // setSublayers drops the null entry and keeps a only once. c, left out of the new list, loses
    // its superlayer.
    p->setSublayers({d, a, nullptr, a});
    EXPECT_EQ(p->sublayers(), (std::vector<plat::LayerRef>{d, a}));
    EXPECT_EQ(c->superlayer(), nullptr);

    // No cycles: an ancestor cannot become a sublayer.
    a->addSublayer(b);
    // b now sits below a, which sits below p, so p is an ancestor of b; the refused insertion
    // leaves p without a superlayer instead of making a loop.
    b->addSublayer(p);
    EXPECT_EQ(p->superlayer(), nullptr);
    // A layer cannot become its own sublayer either.
    b->addSublayer(b);
    EXPECT_TRUE(b->sublayers().empty());
}

TEST(LayerTree, AMaskHasNoSuperlayerAndLeavesItsOldPlace) {
    auto p = Layer::make(), m = Layer::make(), other = Layer::make();
    other->addSublayer(m);
    // Taking m as a mask removes it from other's sublayers, and a mask reports no superlayer.
    p->setMask(m);
    EXPECT_EQ(m->superlayer(), nullptr);
    EXPECT_TRUE(other->sublayers().empty());
    other->setMask(m); // moves to the new owner
    EXPECT_EQ(p->mask(), nullptr);
    EXPECT_EQ(other->mask(), m);

    // No cycles through masks either.
    auto child = Layer::make();
    other->addSublayer(child);
    // other is child's superlayer, so making it child's mask would close a loop and is refused.
    child->setMask(other);
    EXPECT_EQ(child->mask(), nullptr);
    // other's mask is m, so m cannot take other as a sublayer.
    m->addSublayer(other);
    EXPECT_TRUE(m->sublayers().empty());
    // A layer cannot be its own mask; the refused call keeps the previous mask m.
    other->setMask(other);
    EXPECT_EQ(other->mask(), m);
    // Publishes the changes this test left pending on this thread.
    plat::Transaction::flush();
}

TEST(LayerTree, ChangeCounterGrowsOnlyOnRealChanges) {
    auto l = plat::ShapeLayer::make();
    const auto start = l->changeCount();
    // Setting a property to the value it already holds does not count as a change.
    l->setOpacity(1); // the default
    l->setPath(std::nullopt);
    EXPECT_EQ(l->changeCount(), start);
    l->setOpacity(0.5f);
    l->setPath(plat::Path::rect({0, 0, 1, 1}));
    // Two real changes, opacity and path, raise the counter by exactly two.
    EXPECT_EQ(l->changeCount(), start + 2);
    // Paths compare by value, so a new but equal path leaves the counter alone.
    l->setPath(plat::Path::rect({0, 0, 1, 1})); // equal path
    EXPECT_EQ(l->changeCount(), start + 2);
    Transaction::flush();
}

TEST(Transactions, OnlyTheOutermostCommitPublishes) {
    auto root = Layer::make();
    auto child = Layer::make();
    Transaction::begin();
    root->addSublayer(child);
    root->setOpacity(0.5f);
    Transaction::begin();
    EXPECT_EQ(Transaction::depth(), 2u);
    child->setHidden(true);
    Transaction::commit();
    // The inner commit only lowers the depth; nothing is published until the depth is back at
    // zero.
    EXPECT_EQ(root->committedTree(), nullptr);
    Transaction::commit();
    EXPECT_EQ(Transaction::depth(), 0u);
    auto tree = root->committedTree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->props.opacity, 0.5f);
    ASSERT_EQ(tree->sublayers.size(), 1u);
    EXPECT_TRUE(tree->sublayers[0]->props.hidden);
    // Snapshot nodes are shared: the child's own committed tree is the very node that root's
    // snapshot holds.
    EXPECT_EQ(child->committedTree(), tree->sublayers[0]);
    Transaction::commit(); // unmatched: ignored
    EXPECT_EQ(Transaction::depth(), 0u);
}

TEST(Transactions, ChangesOutsideATransactionWaitForAFlush) {
    auto root = Layer::make();
    // Publishes the new layer so there is a snapshot to compare against.
    Transaction::flush();
    auto before = root->committedTree();
    root->setCornerRadius(4);
    // Without a transaction or a flush, the change stays in the model only.
    EXPECT_EQ(root->committedTree(), before);
    // A flush inside a transaction waits for the outermost commit.
    Transaction::begin();
    Transaction::flush();
    EXPECT_EQ(root->committedTree(), before);
    Transaction::commit();
    ASSERT_TRUE(root->committedTree());
    EXPECT_EQ(root->committedTree()->props.cornerRadius, 4);
    root->setCornerRadius(5);
    Transaction::flush();
    EXPECT_EQ(root->committedTree()->props.cornerRadius, 5);
}

TEST(Transactions, UnchangedSubtreesKeepTheirNodes) {
    auto root = Layer::make();
    auto a = Layer::make(), b = Layer::make(), a1 = Layer::make();
    root->addSublayer(a);
    root->addSublayer(b);
    a->addSublayer(a1);
    Transaction::flush();
    auto first = root->committedTree();
    b->setPosition({3, 3});
    Transaction::flush();
    auto second = root->committedTree();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->sublayers[0], second->sublayers[0]); // subtree a untouched
    EXPECT_NE(first->sublayers[1], second->sublayers[1]);
    // Each publication carries its own generation, even where it reuses nodes.
    EXPECT_NE(first->generation, second->generation);
    // A flush with no changes publishes the same snapshot.
    Transaction::flush();
    EXPECT_EQ(root->committedTree(), second);
}

TEST(Transactions, DisableActionsIsPerLevelAndInherited) {
    EXPECT_FALSE(Transaction::disableActions());
    {
        // The outer scope disables actions. An inner level starts with the value of the level
        // around it.
        plat::TransactionScope outer(true);
        EXPECT_TRUE(Transaction::disableActions());
        {
            plat::TransactionScope inner;
            EXPECT_TRUE(Transaction::disableActions());
            // The change holds only for the inner level and is dropped when its scope ends.
            Transaction::setDisableActions(false);
            EXPECT_FALSE(Transaction::disableActions());
        }
        EXPECT_TRUE(Transaction::disableActions());
    }
    EXPECT_FALSE(Transaction::disableActions());
}

TEST(Transactions, EachThreadHasItsOwnNest) {
    auto mine = Layer::make();
    Transaction::begin();
    mine->setOpacity(0.25f);
    std::shared_ptr<Layer> theirs;
    std::thread t([&] {
        // The main thread's open transaction is not seen here: this thread starts at depth zero.
        EXPECT_EQ(Transaction::depth(), 0u);
        theirs = Layer::make();
        theirs->setOpacity(0.75f);
        Transaction::flush(); // publishes only this thread's changes
    });
    t.join();
    ASSERT_TRUE(theirs->committedTree());
    EXPECT_EQ(theirs->committedTree()->props.opacity, 0.75f);
    // mine's change sits in the main thread's still open transaction, so the other thread's flush
    // leaves it unpublished.
    EXPECT_EQ(mine->committedTree(), nullptr);
    Transaction::commit();
    EXPECT_EQ(mine->committedTree()->props.opacity, 0.25f);
}

TEST(Transactions, ACommitPublishesTheWholeTreeOfAChangedLayer) {
    // A tree built on one thread without a flush is published by the next
    // commit that touches it, whichever thread makes it.
    auto root = Layer::make();
    auto leaf = Layer::make();
    std::thread builder([&] {
        // These changes are made on the builder thread with no transaction and no flush.
        root->addSublayer(leaf);
        leaf->setOpacity(0.5f);
    });
    builder.join();
    {
        plat::TransactionScope t;
        // The commit of this scope on the main thread publishes the tree, and the tree carries
        // leaf's opacity set on the other thread.
        root->setHidden(false);
        root->setCornerRadius(1);
    }
    auto tree = root->committedTree();
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->sublayers.size(), 1u);
    EXPECT_EQ(tree->sublayers[0]->props.opacity, 0.5f);
}

TEST(Transactions, ModelTreeShowsUncommittedState) {
    auto root = Layer::make();
    Transaction::flush();
    Transaction::begin();
    root->setOpacity(0.3f);
    // modelTree reflects the change at once. committedTree keeps the last published value until
    // the commit.
    EXPECT_EQ(root->modelTree()->props.opacity, 0.3f);
    EXPECT_EQ(root->committedTree()->props.opacity, 1.0f);
    Transaction::commit();
}

} // namespace
