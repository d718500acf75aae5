#pragma once
// Geometry picked on the displayed image, handed from the interface to the
// mask operations. Coordinates are fractions of the image: origin at the
// top-left corner, x to the right over the width (columns), y downward over
// the height (rows); a rectangle is its centre and size. Values outside 0..1
// are kept as they are: readers clip when they turn them into pixels.
#include <utility>
#include <vector>

#include "core/value.h"

namespace vx {

// (x, y), normalised.
using PickXY = std::pair<double, double>;

struct PickPoint {
  double x_norm;
  double y_norm;
  Value value{};  // a value sampled at the point; null when none

  bool operator==(const PickPoint&) const = default;
};

struct PickRect {
  double cx_norm;
  double cy_norm;
  double w_norm;
  double h_norm;

  bool operator==(const PickRect&) const = default;
};

struct PickCircle {
  double cx_norm;
  double cy_norm;
  double r_norm;

  bool operator==(const PickCircle&) const = default;
};

struct PickPolygon {
  std::vector<PickXY> points;  // corners in drawing order

  bool operator==(const PickPolygon&) const = default;
};

struct PickPoints {
  std::vector<PickXY> points;  // in picking order

  bool operator==(const PickPoints&) const = default;
};

struct PickRects {
  std::vector<PickRect> rects;  // in drawing order

  bool operator==(const PickRects&) const = default;
};

}  // namespace vx
