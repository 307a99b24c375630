/*
 * Checks the rectangle and affine transform value types by building small literal cases and
 * comparing exact results, with tolerances only where rotation and inversion bring rounding.
 * Rectangles with negative sizes are expected to read as their standardized form. The null
 * rectangle is expected to pass through every operation unchanged, unlike the zero rectangle.
 * Containment and intersection are expected to be half-open, and transforms compose so that the
 * receiver acts first in `concatenating`.
 */
#include "platform/graphics/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using plat::AffineTransform;
using plat::Point;
using plat::Rect;
using plat::Size;

TEST(Rect, NegativeSizesAreReadStandardized) {
    // Origin (10, 20) with size (-4, -6) spans x from 10-4=6 to 10 and y from 20-6=14 to 20, so
    // the midpoints are 8 and 17.
    const Rect r(10, 20, -4, -6);
    EXPECT_EQ(r.minX(), 6);
    EXPECT_EQ(r.maxX(), 10);
    EXPECT_EQ(r.minY(), 14);
    EXPECT_EQ(r.maxY(), 20);
    EXPECT_EQ(r.midX(), 8);
    EXPECT_EQ(r.midY(), 17);
    EXPECT_EQ(r.width(), 4);
    EXPECT_EQ(r.height(), 6);
    const Rect s = r.standardized();
    EXPECT_EQ(s.origin, Point(6, 14));
    EXPECT_EQ(s.size, Size(4, 6));
    // Equality compares the covered area, so the raw rectangle and its standardized copy match
    // even though their stored fields differ.
    EXPECT_EQ(r, s); // equal as rectangles
}

TEST(Rect, NullAndEmpty) {
    EXPECT_TRUE(Rect::null().isNull());
    // Null counts as empty, but a zero-sized rectangle at the origin is empty without being null,
    // and the two compare unequal.
    EXPECT_TRUE(Rect::null().isEmpty());
    EXPECT_FALSE(Rect::zero().isNull());
    EXPECT_TRUE(Rect::zero().isEmpty());
    EXPECT_TRUE(Rect(0, 0, 5, 0).isEmpty());
    // A negative width is only a direction, so width 5 after standardizing and height 1 leave this
    // rectangle non-empty.
    EXPECT_FALSE(Rect(0, 0, -5, 1).isEmpty());
    EXPECT_EQ(Rect::null(), Rect::null());
    EXPECT_FALSE(Rect::null() == Rect::zero());
    // Standardizing, offsetting and transforming a null rectangle must all keep it null rather
    // than turn it into a real one.
    EXPECT_TRUE(Rect::null().standardized().isNull());
    EXPECT_TRUE(Rect::null().offsetBy(1, 1).isNull());
    EXPECT_TRUE(Rect::null().applying(AffineTransform::scale(2, 2)).isNull());
}

TEST(Rect, InsetOffsetIntegral) {
    EXPECT_EQ(Rect(0, 0, 10, 8).insetBy(2, 1), Rect(2, 1, 6, 6));
    // Negative insets grow the rectangle by that amount on every side: width 10+2=12, height
    // 8+2=10.
    EXPECT_EQ(Rect(0, 0, 10, 8).insetBy(-1, -1), Rect(-1, -1, 12, 10));
    // The reversed rectangle is standardized to (0, 0, 10, 8) before the inset, so it gives the
    // same result as the first line.
    EXPECT_EQ(Rect(10, 8, -10, -8).insetBy(2, 1), Rect(2, 1, 6, 6));
    // Insetting by exactly half of each side leaves a zero-sized rectangle at the centre, which is
    // still not null.
    EXPECT_EQ(Rect(0, 0, 10, 8).insetBy(5, 4), Rect(5, 4, 0, 0));
    // Insetting 6 from each side of a width of 10 would leave width -2, and that gives null rather
    // than a flipped rectangle.
    EXPECT_TRUE(Rect(0, 0, 10, 8).insetBy(6, 0).isNull());
    EXPECT_TRUE(Rect::null().insetBy(-1, -1).isNull());
    // (0, 0, -2, 3) standardizes to (-2, 0, 2, 3), and the offset then moves it to (-1, 1).
    EXPECT_EQ(Rect(0, 0, -2, 3).offsetBy(1, 1), Rect(-1, 1, 2, 3));
    // Integral floors the minimum edges and ceils the maximum ones: x runs 0.5 to 1.7, so 0 to 2,
    // and y runs -0.5 to 0.5, so -1 to 1.
    EXPECT_EQ(Rect(0.5, -0.5, 1.2, 1.0).integral(), Rect(0, -1, 2, 2));
}

TEST(Rect, UnionAndIntersection) {
    const Rect a(0, 0, 10, 10);
    const Rect b(5, 5, 10, 10);
    EXPECT_EQ(a.unionWith(b), Rect(0, 0, 15, 15));
    EXPECT_EQ(a.unionWith(Rect::null()), a);
    // Union with null returns the other rectangle standardized, here (3, 3, -1, -1) as (2, 2, 1,
    // 1).
    EXPECT_EQ(Rect::null().unionWith(Rect(3, 3, -1, -1)), Rect(2, 2, 1, 1));
    EXPECT_EQ(a.intersection(b), Rect(5, 5, 5, 5));
    EXPECT_TRUE(a.intersects(b));
    // Touching edges do not intersect.
    EXPECT_TRUE(a.intersection(Rect(10, 0, 5, 5)).isNull());
    EXPECT_FALSE(a.intersects(Rect(10, 0, 5, 5)));
    EXPECT_TRUE(a.intersection(Rect(20, 20, 1, 1)).isNull());
    EXPECT_TRUE(a.intersection(Rect::null()).isNull());
}

TEST(Rect, Containment) {
    const Rect a(0, 0, 10, 10);
    EXPECT_TRUE(a.contains(Point(0, 0)));
    // Edges are half-open: the maximum x and y lie outside, while the minimum edges lie inside.
    EXPECT_FALSE(a.contains(Point(10, 5)));
    EXPECT_FALSE(a.contains(Point(5, 10)));
    EXPECT_TRUE(a.contains(Point(9.999, 9.999)));
    // A zero-width rectangle holds no point, not even one on its own edge.
    EXPECT_FALSE(Rect(0, 0, 0, 10).contains(Point(0, 1)));
    EXPECT_TRUE(a.contains(Rect(2, 2, 8, 8)));
    EXPECT_TRUE(a.contains(a));
    EXPECT_FALSE(a.contains(Rect(2, 2, 9, 8)));
    // Even a non-empty rectangle does not contain the null rectangle.
    EXPECT_FALSE(a.contains(Rect::null()));
}

// min and max let a NaN through on one side, which once made such a
// rectangle count as inside.
TEST(Rect, ARectangleWithANonFiniteCoordinateIsNeverInside) {
    // Each inner rectangle below has one or more NaN or infinite fields, and each one must be
    // refused both by a plain outer rectangle and by a nearly unbounded one.
    const double nan = std::nan(""), inf = INFINITY;
    const Rect outer(0, 0, 100, 100);
    const Rect inners[] = {
        {nan, 10, 20, 20},  {10, nan, 20, 20}, {10, 10, nan, 20},  {10, 10, 20, nan}, {nan, nan, nan, nan},
        {-inf, 10, 20, 20}, {10, 10, inf, 20}, {10, 10, 20, -inf}, {10, inf, 20, 20},
    };
    for (const Rect& r : inners) {
        SCOPED_TRACE(testing::Message()
                     << r.origin.x << " " << r.origin.y << " " << r.size.width << " " << r.size.height);
        EXPECT_FALSE(outer.contains(r));
        EXPECT_FALSE(Rect(-1e300, -1e300, 2e300, 2e300).contains(r));
        // Nor does a rectangle with a NaN hold anything.
        if (std::isnan(r.origin.x) || std::isnan(r.origin.y) || std::isnan(r.size.width) ||
            std::isnan(r.size.height)) {
            // Only rectangles with a NaN are checked as containers, since an infinite extent may
            // still hold a finite rectangle, as the last check shows.
            EXPECT_FALSE(r.contains(Rect(10, 10, 1, 1)));
        }
    }
    // A finite rectangle inside an infinitely wide one still is.
    EXPECT_TRUE(Rect(0, 0, inf, 100).contains(Rect(10, 10, 20, 20)));
}

TEST(AffineTransform, AppliesToPointsSizesAndRects) {
    // The receiver acts first, so t scales (1, 1) to (2, 3) and then moves it to (12, 23).
    const auto t = AffineTransform::scale(2, 3).concatenating(AffineTransform::translation(10, 20));
    EXPECT_EQ(Point(1, 1).applying(t), Point(12, 23));
    // A size ignores the translation.
    EXPECT_EQ(Size(4, 5).applying(t), Size(8, 15));
    // The rectangle's corners (1, 1) and (3, 3) map to (12, 23) and (16, 29), so the result has
    // size 4 by 6.
    EXPECT_EQ(Rect(1, 1, 2, 2).applying(t), Rect(12, 23, 4, 6));

    // The other order translates first, then scales the translation too.
    const auto u = AffineTransform::translation(10, 20).concatenating(AffineTransform::scale(2, 3));
    EXPECT_EQ(Point(1, 1).applying(u), Point(22, 63));
    // scaledBy/translatedBy act before the receiver.
    EXPECT_EQ(AffineTransform::translation(10, 20).scaledBy(2, 3), t);
    // The translation (5, 5) is applied before the scale, so it becomes (10, 15) in the resulting
    // matrix.
    EXPECT_EQ(AffineTransform::scale(2, 3).translatedBy(5, 5), AffineTransform(2, 0, 0, 3, 10, 15));
}

TEST(AffineTransform, RotationBoundsAndInverse) {
    const auto r = AffineTransform::rotation(M_PI / 2);
    const Point p = Point(1, 0).applying(r);
    EXPECT_NEAR(p.x, 0, 1e-12);
    EXPECT_NEAR(p.y, 1, 1e-12);
    // A quarter turn takes the corners of (0, 0, 4, 2) to x from -2 to 0 and y from 0 to 4, so the
    // bounding box swaps width and height.
    const Rect box = Rect(0, 0, 4, 2).applying(r);
    EXPECT_NEAR(box.minX(), -2, 1e-12);
    EXPECT_NEAR(box.minY(), 0, 1e-12);
    EXPECT_NEAR(box.width(), 2, 1e-12);
    EXPECT_NEAR(box.height(), 4, 1e-12);

    const auto t = AffineTransform(2, 1, -1, 3, 5, -7);
    // Composing a transform with its inverse must give the identity within rounding on all six
    // entries.
    const auto round = t.concatenating(t.inverted());
    EXPECT_NEAR(round.a, 1, 1e-12);
    EXPECT_NEAR(round.b, 0, 1e-12);
    EXPECT_NEAR(round.c, 0, 1e-12);
    EXPECT_NEAR(round.d, 1, 1e-12);
    EXPECT_NEAR(round.tx, 0, 1e-12);
    EXPECT_NEAR(round.ty, 0, 1e-12);

    // Its determinant is 1*4 - 2*2 = 0, so inverting cannot succeed and is expected to return the
    // transform unchanged.
    const auto singular = AffineTransform(1, 2, 2, 4, 1, 1);
    EXPECT_EQ(singular.inverted(), singular);
    EXPECT_TRUE(AffineTransform().isIdentity());
    EXPECT_FALSE(AffineTransform::scale(1, -1).isIdentity());
}

} // namespace
