/*
 * Reads a measurement of two frames, a base image and an RFP image, with settings from its header
 * as metadata. The constructor calls _load_images and moves both results into the base class, so a
 * failed load leaves no object behind. register_rfp_reading makes the class available under its
 * module name.
 */
#include "measurements/imaging/rfp_reading.h"

#include "capture/registry.h"
#include "core/errors.h"
#include "measurements/imaging/band_values.h"

namespace vx {

RFPMeasurement::RFPMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  metadata() = std::move(meta);
  logger().info("RFPMeasurement initialized with type: " + type().value_or("None"));
}

std::pair<ImageSet, ValueMap> RFPMeasurement::_load_images(const std::optional<Image>& mask) const {
  const Frames frames = _load_dat_file();
  // Checked before the frames are indexed; frames after the second are ignored.
  if (frames.size() < 2) {
    throw IndexError("RFPMeasurement needs 2 frames, the frame file holds " +
                     std::to_string(frames.size()));
  }
  ImageSet images;
  images["FBase"] = frames[0];
  images["RFP"] = frames[1];
  logger().info("Loaded images for RFPMeasurement: " + image_names_text(images));

  const Header* h = header().get();
  const std::string& p = header_keys.front();
  // Looks up an entry under the first of the header's key prefixes.
  auto at = [&](const char* suffix) { return header_entry(h, p, suffix); };

  ValueMap meta;
  meta["Shutter"] = first_set({at("Shutter"), at("ShutterFrames")});
  meta["Gain"] = first_set({at("Gain"), at("GainFrames")});
  meta["MeasPower"] = at("MeasPower");
  meta["MaskLevel"] = at("MaskLevel");
  // Computed before the return statement moves the images away.
  meta["RFP_Mean"] = frame_mean(images.at("RFP"), mask);
  return {std::move(images), std::move(meta)};
}

void register_rfp_reading(MeasurementModules& modules) {
  modules.add("rfp_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<RFPMeasurement>("RFPMeasurement")};
  });
}

}  // namespace vx
