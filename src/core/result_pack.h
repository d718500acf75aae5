#pragma once
// What a workflow run returns: the final mask and the result record of each
// result operation, by operation key.
#include <optional>
#include <string>
#include <utility>

#include "core/image.h"
#include "core/ordered_map.h"
#include "core/value.h"

namespace vx {

// Operation key ("spectral.ndvi") -> the operation's result record: a mapping
// with "metrics", "images", "data", "histogram_csv_data",
// "agg_batch_numerical" and "agg_batch_table" as the operation fills them, or
// only "error" with the failure text. Kept in the order the operations ran.
using BundleResults = OrderedMap<std::string, Value>;

struct ResultBundle {
  // Both fields are required.
  ResultBundle(std::optional<Image> mask, BundleResults results)
      : mask(std::move(mask)), results(std::move(results)) {}

  // A 2-D bool image of the capture's frame size, or none. Copies share the
  // pixel buffer.
  std::optional<Image> mask;
  BundleResults results;

  bool operator==(const ResultBundle& o) const {
    if (mask.has_value() != o.mask.has_value()) return false;
    if (mask && !mask->equals(*o.mask)) return false;
    // Mapping equality: same keys and records, whatever their order.
    if (results.size() != o.results.size()) return false;
    for (const auto& [key, record] : results) {
      auto it = o.results.find(key);
      if (it == o.results.end() || it->second != record) return false;
    }
    return true;
  }
};

}  // namespace vx
