/*
 * Turns the generated colour tables into Colormap objects and uses them to look up maps by name
 * and to colour whole images. The first lookup decodes every table into one name-sorted catalogue,
 * which later calls share without changing it. find_colormap() searches that catalogue, and
 * colormap() adds an error listing the valid names when the search finds nothing.
 */
#include "plot/colormaps.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "core/errors.h"
#include "core/text_form.h"
#include "plot/colormap_data.h"

namespace vx::plot {
namespace {

// Takes 0-9 and lower-case a-f only and does not check, so the generated tables must keep to those
// digits: "3b" gives 3 * 16 + 11 = 59.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

uint8_t hex_byte(const char* p) {
  return static_cast<uint8_t>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
}

Rgba8 rgba_from_hex(const char* p) {
  return {hex_byte(p), hex_byte(p + 2), hex_byte(p + 4), hex_byte(p + 6)};
}

struct Catalogue {
  std::vector<Colormap> maps;  // sorted by name
  std::vector<std::string> names;
};

const Catalogue& catalogue() {
  // A function-local static is initialised once even when several threads make the first call, so
  // no lock is needed here.
  static const Catalogue cat = [] {
    Catalogue c;
    c.maps.reserve(static_cast<size_t>(data::kColormapCount));
    for (int m = 0; m < data::kColormapCount; ++m) {
      const auto& rec = data::kColormaps[m];
      std::vector<Rgba8> entries(static_cast<size_t>(rec.n));
      for (int i = 0; i < rec.n; ++i) {
        const char* p = rec.rgb + 6 * i;
        entries[static_cast<size_t>(i)] = {hex_byte(p), hex_byte(p + 2), hex_byte(p + 4), 255};
      }
      // The fallback end colours must be read before entries is moved into the map below.
      const Rgba8 under = rec.under ? rgba_from_hex(rec.under) : entries.front();
      const Rgba8 over = rec.over ? rgba_from_hex(rec.over) : entries.back();
      const Rgba8 bad = rec.bad ? rgba_from_hex(rec.bad) : Rgba8{0, 0, 0, 0};
      c.maps.emplace_back(rec.name, std::move(entries), under, over, bad);
    }
    // find_colormap() does a binary search, so the maps must be in name order; the names copied
    // afterwards inherit it.
    std::sort(c.maps.begin(), c.maps.end(),
              [](const Colormap& a, const Colormap& b) { return a.name() < b.name(); });
    for (const auto& m : c.maps) c.names.push_back(m.name());
    return c;
  }();
  return cat;
}

}  // namespace

Colormap::Colormap(std::string name, std::vector<Rgba8> entries, Rgba8 under, Rgba8 over, Rgba8 bad)
    : name_(std::move(name)), entries_(std::move(entries)), under_(under), over_(over), bad_(bad) {
  if (entries_.empty()) throw ValueError("A colour map needs at least one entry");
}

Image Colormap::map_to_rgb(const Image& values) const {
  const DType t = values.dtype();
  if ((t != DType::Float32 && t != DType::Float64) || values.channels() > 1) {
    throw TypeError(std::string("Colour maps take one-channel real images, not ") + dtype_name(t) +
                    " " + values.shape_text());
  }
  Image out = Image::zeros(values.rows(), values.cols(), DType::UInt8, 3);
  for (int r = 0; r < values.rows(); ++r) {
    uint8_t* o = out.mutable_row<uint8_t>(r);
    for (int c = 0, c_end = values.cols(); c < c_end; ++c) {
      const double x = t == DType::Float32 ? static_cast<double>(values.row<float>(r)[c])
                                           : values.row<double>(r)[c];
      // The alpha byte is dropped, so a NaN with the default bad colour comes out as black.
      const Rgba8 px = (*this)(x);
      o[3 * c] = px[0];
      o[3 * c + 1] = px[1];
      o[3 * c + 2] = px[2];
    }
  }
  return out;
}

const Colormap* find_colormap(std::string_view name) {
  const auto& maps = catalogue().maps;
  auto it = std::lower_bound(maps.begin(), maps.end(), name,
                             [](const Colormap& m, std::string_view n) { return m.name() < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name,
  // hence the equality test. The pointer stays valid because the catalogue is not modified once
  // built.
  return it != maps.end() && it->name() == name ? &*it : nullptr;
}

const Colormap& colormap(std::string_view name) {
  if (const Colormap* m = find_colormap(name)) return *m;
  std::string list;
  for (const auto& n : colormap_names()) list += (list.empty() ? "" : ", ") + vx::text::quoted(n);
  throw ValueError(vx::text::quoted(name) +
                   " is not a valid value for colormap; supported values are " + list);
}

const std::vector<std::string>& colormap_names() { return catalogue().names; }

}  // namespace vx::plot
