#pragma once
// What the imaging measurements share: header values under a section
// prefix, the "A, else B" choice, channel labels, the frame mean rule and the
// bracketed list of image names in their log lines.
#include <initializer_list>
#include <optional>
#include <string>

#include "capture/measurement_core.h"
#include "core/image.h"
#include "core/value.h"

namespace vx {

class Header;

// The header value of prefix + suffix; none without a header or the key.
Value header_entry(const Header* header, const std::string& prefix, const std::string& suffix);

// The first value that is present and neither zero nor empty text; else the
// last value as it is.
Value first_set(std::initializer_list<Value> values);

// A channel label: text as it is, a number in its printed form ("550",
// "550.5"); `fallback` when the header has no such value.
std::string label_text(const Value& v, const std::string& fallback);

// Mean of all pixels in double precision; with a mask, of the pixels where it
// is true, NaN values skipped (NaN when none is left).
double frame_mean(const Image& image, const std::optional<Image>& mask = std::nullopt);

// "['Red', 'Green']".
std::string image_names_text(const ImageSet& images);

}  // namespace vx
