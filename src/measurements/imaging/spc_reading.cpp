/*
 * Turns one frame file and its header into three named band images and a metadata map, and reports
 * the class to the registry. The constructor runs the loader once, without a mask, and hands both
 * results to the base class. The loader itself is const and returns a fresh pair, so calling it
 * again with a mask yields new means without touching what the object holds.
 */
#include "measurements/imaging/spc_reading.h"

#include "capture/registry.h"
#include "core/errors.h"
#include "measurements/imaging/band_values.h"

namespace vx {

SPCMeasurement::SPCMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  // Replaces the whole metadata map rather than merging into it, so entries put there earlier do
  // not survive.
  metadata() = std::move(meta);
  logger().info("SPCMeasurement initialized with type: " + type().value_or("None"));
}

std::pair<ImageSet, ValueMap> SPCMeasurement::_load_images(const std::optional<Image>& mask) const {
  const Frames frames = _load_dat_file();
  // Must come before the fixed indexes 0 to 2 below, which are not range-checked. Frames after the
  // third are ignored.
  if (frames.size() < 3) {
    throw IndexError("SPCMeasurement needs 3 frames, the frame file holds " +
                     std::to_string(frames.size()));
  }
  ImageSet images;
  images["Anthocyanin"] = frames[0];
  images["RedEdge"] = frames[1];
  images["NIR"] = frames[2];
  logger().info("Loaded images for SPCMeasurement: " + image_names_text(images));

  const Header* h = header().get();
  const std::string& p = header_keys.front();
  auto at = [&](const char* suffix) { return header_entry(h, p, suffix); };
  // The labels shape only the metadata keys; the image names stay fixed. Two equal labels would
  // share keys, and the later band would overwrite the earlier one's entries.
  const std::string label1 = label_text(at("Name1"), "Anth");
  const std::string label2 = label_text(at("Name2"), "FarRed");
  const std::string label3 = label_text(at("Name3"), "Nir");

  ValueMap meta;
  meta["Shutter " + label1] = first_set({at("Shutter1"), at("ShutterFrames1")});
  meta["Shutter " + label2] = first_set({at("Shutter2"), at("ShutterFrames2")});
  meta["Shutter " + label3] = first_set({at("Shutter3"), at("ShutterFrames3")});
  meta["Gain " + label1] = first_set({at("Gain1"), at("GainFrames1")});
  meta["Gain " + label2] = first_set({at("Gain2"), at("GainFrames2")});
  meta["Gain " + label3] = first_set({at("Gain3"), at("GainFrames3")});
  meta["Measure power"] = at("MeasPower");
  meta["Mask level"] = at("MaskLevel");
  meta["Mean " + label1] = frame_mean(images.at("Anthocyanin"), mask);
  meta["Mean " + label2] = frame_mean(images.at("RedEdge"), mask);
  meta["Mean " + label3] = frame_mean(images.at("NIR"), mask);
  return {std::move(images), std::move(meta)};
}

void register_spc_reading(MeasurementModules& modules) {
  modules.add("spc_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<SPCMeasurement>("SPCMeasurement")};
  });
}

}  // namespace vx
