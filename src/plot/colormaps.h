#pragma once
// The named colour maps of the plotting layer: the maps of matplotlib (with
// their reversed "_r" forms), sampled into tables of N entries by
// tools/gen_colormaps.py.
//
// Lookup of a normalised value x: entry floor(x * N), with x == 1 giving the
// last entry; x < 0 gives the under colour (the first entry), x > 1 the over
// colour (the last entry) and NaN the "bad" colour (transparent black).
// Channel bytes are floor(255 * c) of the map's real components.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"

namespace vx::plot {

using Rgba8 = std::array<uint8_t, 4>;

class Colormap {
 public:
  Colormap(std::string name, std::vector<Rgba8> entries, Rgba8 under, Rgba8 over, Rgba8 bad);

  const std::string& name() const { return name_; }
  int N() const { return static_cast<int>(entries_.size()); }
  const Rgba8& entry(int i) const { return entries_.at(static_cast<size_t>(i)); }
  const Rgba8& under() const { return under_; }
  const Rgba8& over() const { return over_; }
  const Rgba8& bad() const { return bad_; }

  // The entry index of x as the lookup rule picks it: 0 .. N-1, or -1 for
  // under, N for over and N+1 for bad.
  int index_of(double x) const {
    const int n = N();
    if (std::isnan(x)) return n + 1;
    const double xa = x * n;
    if (xa < 0) return -1;
    if (xa == n) return n - 1;
    if (xa > n) return n;  // also +inf: never cast to int
    const int i = static_cast<int>(xa);
    return i > n - 1 ? n : i;
  }
  // The colour of x, as bytes.
  Rgba8 operator()(double x) const {
    const int i = index_of(x);
    const int n = N();
    if (i < 0) return under_;
    if (i == n) return over_;
    if (i > n) return bad_;
    return entries_[static_cast<size_t>(i)];
  }

  // Colours every element of a one-channel real image (float32 or float64,
  // read as double): an 8-bit image of the same size with three channels in
  // R, G, B order. TypeError for other element types or channel counts.
  Image map_to_rgb(const Image& values) const;

 private:
  std::string name_;
  std::vector<Rgba8> entries_;
  Rgba8 under_, over_, bad_;
};

// The map of that exact name. ValueError "'<name>' is not a valid value for
// colormap; supported values are ..." when there is none.
const Colormap& colormap(std::string_view name);
// The map of that exact name, or nullptr.
const Colormap* find_colormap(std::string_view name);
// Every map name, sorted by code point (capitalised names first).
const std::vector<std::string>& colormap_names();

}  // namespace vx::plot
