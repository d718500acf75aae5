#pragma once
// Layout of the generated colour tables (colormap_data.cpp, written by
// tools/gen_colormaps.py). Read only through colormaps.h and colors.h.

namespace vx::plot::data {

struct ColormapRecord {
  const char* name;
  int n;              // number of entries
  const char* under;  // RGBA as 8 hex digits, or nullptr for the first entry
  const char* over;   // RGBA as 8 hex digits, or nullptr for the last entry
  const char* bad;    // RGBA as 8 hex digits, or nullptr for transparent black
  const char* rgb;    // n entries of 6 hex digits: the bytes floor(255 * c)
};

struct NamedColorRecord {
  const char* name;
  double r, g, b;
};

extern const ColormapRecord kColormaps[];
extern const int kColormapCount;
extern const NamedColorRecord kNamedColors[];
extern const int kNamedColorCount;

}  // namespace vx::plot::data
