/*
 * Gathers the inputs of the index operations from two places: measurements held by a capture, and
 * maps left by operations that ran earlier. The table functions go through rows in order and treat
 * a failing fetch as a reason to try the next row, while the protocol and previous-map functions
 * turn a missing input into an IndexRunStop carrying the caller's text. Nothing is kept between
 * calls, so the order of rows and the texts passed in decide the outcome.
 */
#include "operations/result/photosynthesis/band_walk.h"

#include <exception>
#include <variant>

#include "capture/capture_group.h"
#include "core/text_form.h"
#include "operations/result/index_operation.h"

namespace vx {

std::vector<std::optional<Image>> walk_bands(const CaptureSet& capture, const BandTable& table) {
  // The first row fixes how many bands are sought. A longer row is read only up to that count, a
  // shorter one leaves its trailing bands to other rows, and an empty table gives an empty result.
  const size_t n = table.empty() ? 0 : table.front().images.size();
  std::vector<std::optional<Image>> bands(n);
  auto all_found = [&] {
    for (const auto& b : bands)
      if (!b) return false;
    return true;
  };
  for (const BandRow& row : table) {
    if (!capture.has_measurement(row.type_code)) continue;
    try {
      for (size_t i = 0; i < n && i < row.images.size(); ++i) {
        // A band already filled is not fetched again, so the earlier row wins. With rows PSD {F0,
        // none} and PSL {none, Fm_prime}, the first fills band 0 and the second band 1.
        if (!bands[i] && row.images[i]) bands[i] = capture.get_image(row.type_code, *row.images[i]);
      }
    } catch (const std::exception&) {
      // The rest of this row is passed over.
    }
    // Tested after the catch as well, since a row that failed part way may still have supplied the
    // last band.
    if (all_found()) break;
  }
  return bands;
}

std::optional<ChosenRow> first_complete_row(const CaptureSet& capture, const BandTable& table) {
  for (const BandRow& row : table) {
    if (!capture.has_measurement(row.type_code)) continue;
    try {
      ChosenRow chosen{row.type_code, {}};
      for (const auto& name : row.images) {
        std::optional<Image> image = capture.get_image(row.type_code, name.value_or(""));
        if (!image) break;
        chosen.images.push_back(std::move(*image));
      }
      // The sizes differ when the loop broke off at an image that was not given, and the partial
      // set is then dropped with `chosen`. A row that names no images counts as complete.
      if (chosen.images.size() == row.images.size()) return chosen;
    } catch (const std::exception&) {
      // A type whose images cannot be read is passed over.
    }
  }
  return std::nullopt;
}

std::vector<Image> protocol_images(const CaptureSet& capture,
                                   const std::vector<ProtocolBand>& bands,
                                   const std::string& missing) {
  std::vector<std::optional<Image>> found;
  for (const ProtocolBand& b : bands) {
    try {
      // An empty result is stored rather than acted on here, so that a later band whose lookup
      // throws is reported by name ahead of the general `missing` text.
      found.push_back(capture.get_image("PMT", b.image));
    } catch (const std::exception&) {
      throw IndexRunStop("Required band (" + b.band + " - " + b.image +
                         ") not found in PMT measurement");
    }
  }
  std::vector<Image> images;
  for (std::optional<Image>& image : found) {
    if (!image) throw IndexRunStop(missing);
    images.push_back(std::move(*image));
  }
  return images;
}

std::string bands_not_found_text(const std::string& prefix, const RequiredMeasurements& required,
                                 const CaptureSet& capture) {
  std::vector<std::string> group;
  if (required.is_any_of) {
    for (const auto& member : required.any_of) {
      // The members of these operations' groups are type codes.
      if (const auto* code = std::get_if<std::string>(&member)) group.push_back(*code);
    }
  } else {
    group = required.all_of;
  }
  return prefix + text::join(group, ", ") +
         ". Available: " + text::join(capture.get_measurement_types(), ", ");
}

std::optional<Image> find_previous_map(const ResultMap* previous_results, const std::string& key) {
  if (!previous_results) return std::nullopt;
  const auto record = previous_results->find(key);
  if (record == previous_results->end() || !record->second.data) return std::nullopt;
  const auto map = record->second.data->find(key);
  // The key is used twice, for the record and for the map inside its data. An image without pixels
  // counts as no map, so callers need no emptiness check of their own.
  if (map == record->second.data->end() || map->second.empty()) return std::nullopt;
  return map->second;
}

Image previous_map(const ResultMap* previous_results, const std::string& key,
                   const std::string& missing_record, const std::string& missing_map) {
  // The record is tested apart from the map because find_previous_map() gives the same empty
  // answer for both cases, and the two have different messages.
  if (!previous_results || previous_results->find(key) == previous_results->end()) {
    throw IndexRunStop(missing_record);
  }
  std::optional<Image> map = find_previous_map(previous_results, key);
  if (!map) throw IndexRunStop(missing_map);
  return *map;
}

F0Prime f0_prime(const std::optional<Image>& measured, const ResultMap* previous_results) {
  // A measured image wins without looking at `previous_results`, so the calculated operation need
  // not have run in that case.
  if (measured) return {*measured, "measured"};
  return {previous_map(previous_results, kF0PrimeOperation,
                       "F0' not found in measurements and F0PrimeCalculated operation not run",
                       "F0' data not found in F0PrimeCalculated operation result"),
          "calculated"};
}

}  // namespace vx
