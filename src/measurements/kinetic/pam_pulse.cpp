/*
 * Fills a pulse's images and metadata by two routes that end in the same computation. With a file
 * path the constructor reads the frames, names the first four and computes the means from them;
 * without one the pulse stays empty until set_images() is handed four frames. Both routes take the
 * name for each frame position from the kind, so reordering its image_keys would file frames under
 * other names. The kind is held by pointer and must outlive the pulse and its copies.
 */
#include "measurements/kinetic/pam_pulse.h"

#include <vector>

#include "capture/header_parser.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "measurements/kinetic/kinetic_header.h"
#include "measurements/kinetic/kinetic_means.h"

namespace vx {

PamPulseMeasurement::PamPulseMeasurement(const PamPulseKind& kind,
                                         std::optional<std::string> type_code,
                                         std::optional<std::string> filepath,
                                         std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(std::move(type_code), std::move(filepath), std::move(header), logger_arg),
      kind_(&kind) {
  if (this->filepath()) {
    auto [images, metadata] = _load_images();
    Measurement::set_images(std::make_shared<ImageSet>(std::move(images)));
    this->metadata() = std::move(metadata);
  }
  logger().info(kind_->class_name + " initialized with type: " + type().value_or(text::none()));
}

std::pair<ImageSet, ValueMap> PamPulseMeasurement::_load_images() const {
  const Frames frames = _load_dat_file();
  // A longer file is accepted: of 6 frames, 0 to 3 are used and 4 and 5 are ignored.
  if (frames.size() < 4) {
    throw IndexError(kind_->class_name + ": the frame file holds " + std::to_string(frames.size()) +
                     " frames, a pulse needs 4");
  }
  ImageSet images;
  for (size_t i = 0; i < 4; ++i) images[kind_->image_keys[i]] = frames[i];
  std::vector<std::string> keys(kind_->image_keys.begin(), kind_->image_keys.end());
  logger().info("Loaded images for " + kind_->class_name + ": " + text::text_list(keys));
  // Has to come before the return, which moves the set out from under it.
  ValueMap metadata = _compute_metadata(images);
  return {std::move(images), std::move(metadata)};
}

void PamPulseMeasurement::set_images(std::span<const Image> images) {
  if (images.size() != 4) {
    throw ValueError(kind_->class_name + ".set_images() requires 4 images.");
  }
  auto set = std::make_shared<ImageSet>();
  for (size_t i = 0; i < 4; ++i) (*set)[kind_->image_keys[i]] = images[i];
  Measurement::set_images(set);
  // Without a header not even the two means are computed, and this step leaves the metadata as it
  // was.
  if (header()) metadata() = _compute_metadata(*set);
}

ValueMap PamPulseMeasurement::_compute_metadata(const ImageSet& image_dict,
                                                const std::optional<Image>& mask) const {
  const Header* h = header().get();
  const std::string& prefix = kind_->prefix;
  std::optional<MaskPixels> pixels;
  // Built once and shared by both means.
  if (mask) pixels.emplace(*mask);
  auto mean_of = [&](const std::string& key) {
    auto it = image_dict.find(key);
    if (it == image_dict.end()) throw KeyError("'" + key + "'");
    return pixels ? masked_mean(it->second, *pixels) : plain_mean(it->second);
  };
  // Looked up before any entry is made, so a missing key throws at once. For the dark pulse these
  // are F0 and Fm.
  const double first = mean_of(kind_->image_keys[1]);
  const double second = mean_of(kind_->image_keys[2]);

  ValueMap md;
  md["Shutter"] = header_value_else(h, prefix + "Shutter", prefix + "ShutterFrames");
  md["Gain"] = header_value_else(h, prefix + "Gain", prefix + "GainFrames");
  md["Measurement Power"] = header_value(h, prefix + "MeasPower");
  md["Saturation Power"] = header_value(h, prefix + "SatPower");
  md["Saturation Delay"] = header_value(h, prefix + "SatDelay");
  // The dark pulse gets no such entry at all, rather than an empty one.
  if (kind_->has_interval) md["Interval"] = header_value(h, prefix + "Interval");
  md["Mask Level"] = header_value(h, prefix + "MaskLevel");
  md[kind_->mean_keys[0]] = first;
  md[kind_->mean_keys[1]] = second;
  return md;
}

}  // namespace vx
