/*
 * Turns a frame file and its header into a complete measurement during construction. The
 * constructor calls _load_images, which names the frames, collects header values and computes the
 * frame means, and then stores both results in the base class. Two frames are required, while a
 * missing third is replaced by zeros with a warning.
 */
#include "measurements/imaging/gfp_reading.h"

#include "capture/registry.h"
#include "core/errors.h"
#include "measurements/imaging/band_values.h"

namespace vx {

GFPMeasurement::GFPMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  metadata() = std::move(meta);
  logger().info("GFPMeasurement initialized with type: " + type().value_or("None"));
}

std::pair<ImageSet, ValueMap> GFPMeasurement::_load_images(const std::optional<Image>& mask) const {
  const Frames frames = _load_dat_file();
  // Guards the indexing of frames 0 and 1 below. The exception leaves the constructor, so no
  // partly filled measurement comes into being.
  if (frames.size() < 2) {
    throw IndexError("GFPMeasurement needs 2 frames, the frame file holds " +
                     std::to_string(frames.size()));
  }
  ImageSet images;
  images["FBase"] = frames[0];
  images["GFP"] = frames[1];
  if (frames.size() > 2) {
    images["auto"] = frames[2];
  } else {
    logger().warning("GFPMeasurement: Auto channel not found in DAT file, using zeros as fallback");
    // Takes the shape of the GFP frame; "Auto Mean" is then computed from these zeros.
    images["auto"] = Image::zeros(frames[1].rows(), frames[1].cols(), DType::UInt16);
  }
  logger().info("Loaded images for GFPMeasurement: " + image_names_text(images));

  const Header* h = header().get();
  const std::string& p = header_keys.front();
  auto at = [&](const char* suffix) { return header_entry(h, p, suffix); };

  ValueMap meta;
  meta["Shutter"] = first_set({at("Shutter"), at("ShutterFrames")});
  meta["Gain"] = first_set({at("Gain"), at("GainFrames")});
  meta["Measurement Power"] = at("MeasPower");
  meta["Mask Level"] = at("MaskLevel");
  meta["Calib Factor"] = at("CalibFactor");
  meta["Dark Comp On"] = at("DarkCompOn");
  // The key has two spaces after "Gfp2", and a lookup must spell it the same way.
  meta["Gfp2  Module Added"] = at("Gfp2ModuleAdded");
  meta["FBase Mean"] = frame_mean(images.at("FBase"), mask);
  meta["GFP Mean"] = frame_mean(images.at("GFP"), mask);
  meta["Auto Mean"] = frame_mean(images.at("auto"), mask);
  // Both are moved out, so the means above have to be taken before this.
  return {std::move(images), std::move(meta)};
}

void register_gfp_reading(MeasurementModules& modules) {
  modules.add("gfp_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<GFPMeasurement>("GFPMeasurement")};
  });
}

}  // namespace vx
