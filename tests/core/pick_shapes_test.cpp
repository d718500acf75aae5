/*
 * Pins down that the pick records are plain values: compared by their members, independent of one
 * another, and stored as given even outside the range 0 to 1.
 */
#include "core/pick_shapes.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vx {
namespace {

TEST(PickShapes, RecordsCompareByValue) {
  EXPECT_EQ((PickRect{0.5, 0.5, 1, 1}), (PickRect{0.5, 0.5, 1.0, 1.0}));
  EXPECT_NE((PickRect{0.5, 0.5, 1, 1}), (PickRect{0.5, 0.5, 1, 0.9}));
  // Leaving out the third member equals giving a default Value, while Value(3) at the same place
  // makes a different point.
  EXPECT_EQ((PickPoint{0.25, 0.75}), (PickPoint{0.25, 0.75, Value()}));
  EXPECT_NE((PickPoint{0.25, 0.75}), (PickPoint{0.25, 0.75, Value(3)}));
  EXPECT_EQ((PickCircle{0.1, 0.2, 0.3}),
            (PickCircle{.cx_norm = 0.1, .cy_norm = 0.2, .r_norm = 0.3}));
  EXPECT_EQ((PickPolygon{{{0, 0}, {1, 0}, {1, 1}}}), (PickPolygon{{{0, 0}, {1, 0}, {1, 1}}}));
  // Order matters: the corners and rectangles keep the order they were drawn.
  EXPECT_NE((PickPoints{{{0, 0}, {1, 1}}}), (PickPoints{{{1, 1}, {0, 0}}}));
  const PickRect a{0.2, 0.2, 0.1, 0.1};
  const PickRect b{0.8, 0.5, 0.3, 0.2};
  EXPECT_EQ((PickRects{{a, b}}), (PickRects{{a, b}}));
  EXPECT_NE((PickRects{{a, b}}), (PickRects{{b, a}}));
}

TEST(PickShapes, ListsStartEmptyAndAreNotShared) {
  PickRects first;
  PickRects second;
  EXPECT_TRUE(first.rects.empty());
  // A list shared between objects would show this rectangle in second as well.
  first.rects.push_back({0.5, 0.5, 1, 1});
  EXPECT_TRUE(second.rects.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(PickPolygon{}.points.empty());
  EXPECT_TRUE(PickPoints{}.points.empty());
}

TEST(PickShapes, ValuesAreNotClipped) {
  // A rectangle reaching past the right edge keeps its geometry.
  const PickRect r{0.9, 0.5, 0.4, 0.2};
  // 0.9 + 0.4 / 2 = 1.1, so a width cut back to the edge would fail here.
  EXPECT_GT(r.cx_norm + r.w_norm / 2, 1.0);
  const PickPoint p{-0.5, 1.5};
  EXPECT_EQ(p.x_norm, -0.5);
  EXPECT_EQ(p.y_norm, 1.5);
}

}  // namespace
}  // namespace vx
