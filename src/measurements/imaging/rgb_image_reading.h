#pragma once
// A colour photograph (jpg, png, tif, bmp, gif) as a "CLR" measurement: the
// red, green and blue planes on the 16-bit scale, hue, saturation and value,
// the 8-bit Lab planes and a linear RGB composite, with file, channel and
// EXIF metadata. Built by the capture loader only; the registry passes it
// over, since it declares no type code.
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"
#include "measurements/imaging/photo_metadata.h"

namespace vx {

class MeasurementModules;

class ColorImageMeasurement : public Measurement {
 public:
  using Planes = std::tuple<Image, Image, Image>;

  // Reads the photograph; fails (after an error line) when it cannot be read
  // or holds an unsupported number of channels.
  explicit ColorImageMeasurement(const std::string& filepath, Logger* logger_arg = nullptr);

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<ColorImageMeasurement>(*this);
  }

  std::pair<ImageSet, ValueMap> _load_images() const;
  // The "exif_" entries of the main and the Exif directories, then the
  // "png_" text entries; a file the reader cannot open gives a warning.
  ValueMap _extract_exif(const std::string& filepath) const;
  // Adds one directory's tags to `result` (see the typing rule in the source).
  static void _add_tags(ValueMap& result, const std::vector<photo::ExifTag>& tag_dict);

  // Each plane over `scale_factor`, stacked red, green, blue, clipped to 0..1.
  static Image _create_rgb_composite(const Image& red, const Image& green, const Image& blue,
                                     double scale_factor);
  // From the composite's 8-bit copy: hue in degrees, saturation, value.
  static Planes _generate_hsv_bands(const Image& rgb_image);
  // From the same 8-bit copy: OpenCV's 8-bit L, a, b.
  static Planes _generate_lab_bands(const Image& rgb_image);

  // The picture as read, in red-green-blue order (grey repeated, alpha
  // dropped); fails for other channel counts and shapes.
  static cv::Mat _to_rgb(const cv::Mat& read);

  // Tag numbers left out: DateTime, the Exif, GPS and interoperability
  // pointers, DateTimeDigitized, OffsetSchema.
  static const std::vector<uint16_t> SKIP_TAG_IDS;
};

// Reports the module "rgb_image_reading" (its class has no type code).
void register_rgb_image_reading(MeasurementModules& modules);

// Lets the capture loader build ColorImageMeasurement for photographs.
void install_color_image_measurement();

}  // namespace vx
