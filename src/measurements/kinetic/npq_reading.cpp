/*
 * Loads a capture whose first six frames have fixed roles, names them by position and derives the
 * metadata from header settings and frame means. The constructor calls _load_images(), which
 * builds the image set and hands it to _compute_metadata(); that in turn asks header_prefix()
 * which header section to read. Loading passes no mask, so the stored means cover whole frames.
 */
#include "measurements/kinetic/npq_reading.h"

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "measurements/kinetic/kinetic_header.h"
#include "measurements/kinetic/kinetic_means.h"

namespace vx {
namespace {

// The order is that of the frames in the file: entry i names frame i. Reordering the list would
// mislabel the images, and _compute_metadata() finds four of them by these names.
constexpr const char* kImageKeys[] = {"FBase_1", "F0", "Fm", "FBase_2", "Fs_prime", "Fm_prime"};

}  // namespace

NPQMeasurement::NPQMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, metadata] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  this->metadata() = std::move(metadata);
  logger().info("NPQMeasurement initialized with type: " + type().value_or(text::none()));
}

std::pair<ImageSet, ValueMap> NPQMeasurement::_load_images() const {
  const Frames frames = _load_dat_file();
  constexpr size_t kCount = std::size(kImageKeys);
  // Guards the indexing below. A longer file is accepted, and its frames after the sixth are not
  // used.
  if (frames.size() < kCount) {
    throw IndexError("NPQMeasurement: the frame file holds " + std::to_string(frames.size()) +
                     " frames, 6 are needed");
  }
  ImageSet images;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kCount; ++i) {
    images[kImageKeys[i]] = frames[i];
    keys.emplace_back(kImageKeys[i]);
  }
  logger().info("Loaded images for NPQMeasurement: " + text::text_list(keys));
  ValueMap metadata = _compute_metadata(images);
  return {std::move(images), std::move(metadata)};
}

std::string NPQMeasurement::header_prefix() const {
  const Header* h = header().get();
  if (h) {
    // The order of header_keys decides. A header with only "NpqMeasDone" gives "Npq"; without a
    // header, or with neither key, the first entry is returned.
    for (const std::string& prefix : header_keys)
      if (h->has_key(prefix + "MeasDone")) return prefix;
  }
  return header_keys.front();
}

ValueMap NPQMeasurement::_compute_metadata(const ImageSet& image_dict,
                                           const std::optional<Image>& mask) const {
  const Header* h = header().get();
  const std::string prefix = header_prefix();
  const std::string& first = header_keys.front();
  // Built once, so the four means share one pixel list instead of scanning the mask four times.
  std::optional<MaskPixels> pixels;
  if (mask) pixels.emplace(*mask);
  auto mean_of = [&](const std::string& key) {
    auto it = image_dict.find(key);
    if (it == image_dict.end()) throw KeyError("'" + key + "'");
    return pixels ? masked_mean(it->second, *pixels) : plain_mean(it->second);
  };
  // The means are taken before any metadata is written, so a missing image or a mask of the wrong
  // shape raises without a partial result.
  const double f0 = mean_of("F0");
  const double fm = mean_of("Fm");
  const double fs_prime = mean_of("Fs_prime");
  const double fm_prime = mean_of("Fm_prime");

  ValueMap md;
  // Only these two settings have a fallback. When the prefix is already the first one, both keys
  // are the same and the second lookup changes nothing.
  md["Shutter"] = header_value_else(h, prefix + "Shutter", first + "Shutter");
  md["Gain"] = header_value_else(h, prefix + "Gain", first + "Gain");
  md["Measurement Power"] = header_value(h, prefix + "MeasPower");
  md["Fmax Time"] = header_value(h, prefix + "FmaxTime");
  md["Interval"] = header_value(h, prefix + "Interval");
  md["Mask Level"] = header_value(h, prefix + "MaskLevel");
  md["F0 Mean"] = f0;
  md["Fm Mean"] = fm;
  md["Fs Prime Mean"] = fs_prime;
  md["Fm Prime Mean"] = fm_prime;
  return md;
}

void register_npq_reading(MeasurementModules& modules) {
  modules.add("npq_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<NPQMeasurement>("NPQMeasurement")};
  });
}

}  // namespace vx
