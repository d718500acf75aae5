/*
 * Builds the image set and metadata of a two-frame fluorescence measurement when the object is
 * constructed. The constructor calls _load_images without a mask, moves the images into a shared
 * set and then replaces the metadata. Loading needs at least two frames in a fixed order, while
 * header fields that are absent end up as none instead of stopping the load.
 */
#include "measurements/imaging/chl_reading.h"

#include "capture/registry.h"
#include "core/errors.h"
#include "measurements/imaging/band_values.h"

namespace vx {

CHLMeasurement::CHLMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  metadata() = std::move(meta);
  logger().info("CHLMeasurement initialized with type: " + type().value_or("None"));
}

std::pair<ImageSet, ValueMap> CHLMeasurement::_load_images(const std::optional<Image>& mask) const {
  const Frames frames = _load_dat_file();
  // Frames beyond the second are ignored; with fewer than two the exception leaves the constructor
  // and no object is made.
  if (frames.size() < 2) {
    throw IndexError("CHLMeasurement needs 2 frames, the frame file holds " +
                     std::to_string(frames.size()));
  }
  ImageSet images;
  images["FBase"] = frames[0];
  images["Chlfl"] = frames[1];
  logger().info("Loaded images for CHLMeasurement: " + image_names_text(images));

  const Header* h = header().get();
  const std::string& p = header_keys.front();
  auto at = [&](const char* suffix) { return header_entry(h, p, suffix); };

  ValueMap meta;
  // The plain key wins, then the numbered one: Gain 0 with Gain1 40 gives 40.
  meta["Shutter"] = first_set({at("Shutter"), at("Shutter1"), at("ShutterFrames1")});
  meta["Gain"] = first_set({at("Gain"), at("Gain1"), at("GainFrames1")});
  meta["Measurement Power"] = at("MeasPower");
  meta["Mask Level"] = at("MaskLevel");
  meta["FBase Mean"] = frame_mean(images.at("FBase"), mask);
  meta["Chlfl Mean"] = frame_mean(images.at("Chlfl"), mask);
  return {std::move(images), std::move(meta)};
}

void register_chl_reading(MeasurementModules& modules) {
  modules.add("chl_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<CHLMeasurement>("CHLMeasurement")};
  });
}

}  // namespace vx
