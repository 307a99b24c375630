/*
 * Checks the immutable Path and its builder MutablePath: how subpaths start and close, where the
 * current point lies, the loose and tight bounding boxes, rounded rect and ellipse shapes, fill
 * rules, transforms and value equality. Builder calls chain, and path() hands back the elements
 * built so far as a Path.
 */
#include "platform/graphics/path.hpp"

#include <gtest/gtest.h>

#include <numbers>

namespace {

using plat::AffineTransform;
using plat::MutablePath;
using plat::Path;
using plat::PathElementType;
using plat::Point;
using plat::Rect;

TEST(Path, BuildsSubpathsAndReportsTheCurrentPoint) {
    MutablePath b;
    EXPECT_FALSE(b.currentPoint());
    b.lineTo({1, 1}); // no current point: starts a subpath
    b.lineTo({2, 1}).quadCurveTo({3, 2}, {4, 1}).curveTo({5, 0}, {6, 2}, {7, 1}).closeSubpath();
    Path p = b.path();
    // The lineTo (1, 1) became the moveTo. The line, quad, cubic and close then make five elements
    // in all.
    ASSERT_EQ(p.elements().size(), 5u);
    EXPECT_EQ(p.elements()[0].type, PathElementType::moveTo);
    EXPECT_EQ(p.elements()[4].type, PathElementType::closeSubpath);
    EXPECT_EQ(p.currentPoint(), Point(1, 1)); // back at the subpath start
    // A line after a close starts from the closed subpath's start.
    b.lineTo({9, 9});
    // The line after the close first gets a moveTo back to (1, 1), the closed subpath's start.
    EXPECT_EQ(b.path().elements()[5].type, PathElementType::moveTo);
    EXPECT_EQ(b.path().elements()[5].points[0], Point(1, 1));
    // A curve without any current point starts at its first control point.
    for (Path curve : {MutablePath().quadCurveTo({2, 3}, {4, 5}).path(),
                       MutablePath().curveTo({2, 3}, {4, 5}, {6, 7}).path()}) {
        ASSERT_EQ(curve.elements().size(), 2u);
        EXPECT_EQ(curve.elements()[0].type, PathElementType::moveTo);
        EXPECT_EQ(curve.elements()[0].points[0], Point(2, 3));
    }
}

TEST(Path, BoundingBoxesWithAndWithoutControlPoints) {
    Path p = MutablePath().moveTo({0, 0}).curveTo({0, 10}, {10, 10}, {10, 0}).path();
    EXPECT_EQ(p.boundingBox(), Rect(0, 0, 10, 10));
    const Rect tight = p.pathBoundingBox();
    // For these control points y(t) = 30 t (1 - t), which peaks at t = 0.5 with 7.5. boundingBox
    // above also covers the control points at height 10.
    EXPECT_NEAR(tight.maxY(), 7.5, 1e-9); // the curve peaks at 3/4 of the control height
    EXPECT_NEAR(tight.width(), 10, 1e-9);
    EXPECT_TRUE(Path().boundingBox().isNull());
    EXPECT_TRUE(Path().isEmpty());
}

TEST(Path, RoundedRectsClampTheirCornersAndEllipsesStayInTheirRect) {
    Path r = Path::roundedRect({0, 0, 20, 10}, 30, 30); // corners clamped to 10 x 5
    EXPECT_EQ(r.pathBoundingBox(), Rect(0, 0, 20, 10));
    EXPECT_TRUE(r.contains({10, 5}));
    // (0.5, 0.5) falls outside the clamped corner arc, while the centre stays inside.
    EXPECT_FALSE(r.contains({0.5, 0.5}));
    // A negative or NaN radius gives square corners, so a point right by the corner is inside.
    Path square = Path::roundedRect({0, 0, 10, 10}, -1, NAN);
    EXPECT_TRUE(square.contains({0.1, 0.1}));
    Path e = Path::ellipse({0, 0, 10, 10});
    EXPECT_TRUE(e.contains({5, 5}));
    EXPECT_FALSE(e.contains({0.5, 0.5}));
    EXPECT_NEAR(e.pathBoundingBox().width(), 10, 1e-9);
}

TEST(Path, FillRulesAndTransforms) {
    MutablePath b;
    b.addRect({0, 0, 10, 10});
    b.addRect({2, 2, 6, 6});
    Path p = b.path();
    EXPECT_TRUE(p.contains({5, 5}));
    // With true as the second argument, (5, 5) lies inside both rects and drops out by parity. (1,
    // 1), inside only the outer rect, stays.
    EXPECT_FALSE(p.contains({5, 5}, true));
    EXPECT_TRUE(p.contains({1, 1}, true));

    const AffineTransform t = AffineTransform::rotation(std::numbers::pi / 2);
    // A quarter turn maps (x, y) to (-y, x), so x in [0, 10] and y in [0, 2] become x in [-2, 0]
    // and y in [0, 10].
    Path turned = Path::rect({0, 0, 10, 2}).transformed(t);
    const Rect box = turned.boundingBox();
    EXPECT_NEAR(box.minX(), -2, 1e-9);
    EXPECT_NEAR(box.maxY(), 10, 1e-9);
    EXPECT_EQ(Path::rect({0, 0, 10, 2}, &t), turned);
}

TEST(Path, EqualityComparesElementsAndCopiesShareThem) {
    Path a = Path::rect({0, 0, 1, 1});
    Path b = Path::rect({0, 0, 1, 1});
    Path c = Path::rect({0, 0, 1, 2});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    Path copy = a;
    // Copies share one element buffer rather than duplicating it.
    EXPECT_EQ(copy.elements().data(), a.elements().data());
    EXPECT_EQ(Path(), Path());
    EXPECT_NE(Path(), a);
}

} // namespace
