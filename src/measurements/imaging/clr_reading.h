#pragma once
// The colour-camera measurement ("CLR"): the red, green and blue frames of
// the instrument's colour camera (12-bit data, full scale 4095), with the
// classic hue, saturation and value, the 8-bit Lab planes and a tone-mapped
// RGB display composite, and the header metadata with the channel means.
//
// The colour composites take three equally shaped 2-D arrays of any real
// element type (red, green, blue) and return rows x cols x 3 float32 images,
// planes red, green, blue; they change nothing and keep nothing.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class CLRMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "CLR";
  static inline const std::vector<std::string> header_keys = {"Clr"};

  using Planes = std::tuple<Image, Image, Image>;

  // Reads the frame file and builds the images and the metadata; an empty
  // frame file gives a measurement without images.
  CLRMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  CLRMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : CLRMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<CLRMeasurement>(*this);
  }

  // The value range each colour channel is stretched over.
  struct ChannelRange {
    double min = 0.0;
    double max = 0.0;
  };
  struct RgbRanges {
    ChannelRange red, green, blue;
  };
  // Fixed-range stretch: (channel - min) / max(max - min, 1e-6) per channel,
  // clipped to 0..1; values raised to 1 / gamma when gamma > 0 and not 1.
  static Image combine_rgb_fixed_minmax(const Image& red, const Image& green, const Image& blue,
                                        const RgbRanges& ranges, double gamma = 1.0);
  // Each channel over 0..4095; the source of the Lab planes.
  static Image _combine_rgb_image(const Image& red_image, const Image& green_image,
                                  const Image& blue_image);

  // Fixed-scale renderings of the channels divided by 4095.
  static Image _combine_rgb_image_luminance_stable(const Image& red_image, const Image& green_image,
                                                   const Image& blue_image);
  static Image _combine_rgb_image_matrix(const Image& red_image, const Image& green_image,
                                         const Image& blue_image);
  static Image _combine_rgb_image_chromaticity(const Image& red_image, const Image& green_image,
                                               const Image& blue_image);
  static Image _combine_rgb_image_tonecurve(const Image& red_image, const Image& green_image,
                                            const Image& blue_image);
  static Image _combine_rgb_image_darker(const Image& red_image, const Image& green_image,
                                         const Image& blue_image);
  static Image _combine_rgb_image_hdr_reinhard(const Image& red_image, const Image& green_image,
                                               const Image& blue_image);
  // log2(1 + v), not clipped.
  static Image _combine_rgb_image_hdr_log(const Image& red_image, const Image& green_image,
                                          const Image& blue_image);
  // The "RGB" image: each pixel scaled by lum / (blurred lum + lum).
  static Image _combine_rgb_image_hdr_local(const Image& red_image, const Image& green_image,
                                            const Image& blue_image);

  // Data-adaptive renderings (percentiles of the data). The black-corrected
  // and the clamped-chromaticity forms apply any gamma other than 1 (0 is a
  // ValueError); the others only a positive one.
  static Image _combine_rgb_image_auto(const Image& red, const Image& green, const Image& blue,
                                       double gamma = 1.0);
  static Image _combine_rgb_black_corrected(const Image& red, const Image& green, const Image& blue,
                                            double gamma = 1.0);
  static Image _combine_rgb_shared_black(const Image& red, const Image& green, const Image& blue,
                                         double gamma = 1.0);
  static Image _combine_rgb_vector_norm(const Image& red, const Image& green, const Image& blue,
                                        double gamma = 1.0);
  static Image _combine_rgb_chromaticity_clamped(const Image& red, const Image& green,
                                                 const Image& blue, double gamma = 1.0);

  // HSV of the 8-bit fixed-range composite through OpenCV: hue in degrees
  // (steps of 2), saturation and value 0..1.
  static Planes _generate_hsv_bands(const Image& red_image, const Image& green_image,
                                    const Image& blue_image);
  // HSV of count / 65535, hue defined where the channel spread exceeds 1e-4.
  static Planes _rgb16_to_hsv(const Image& r, const Image& g, const Image& b);
  // The classic conversion behind "Hue", "Saturation" and "Value": hue in
  // degrees (0 where the channels are equal), saturation 0..1, value the
  // largest channel times its factor over c_res16b. c_hueFactor is unused.
  static Planes rgb16_to_hsv_classic(const Image& red, const Image& green, const Image& blue,
                                     double cRed = 1.0, double cGreen = 1.0, double cBlue = 1.0,
                                     double c_res16b = 65535.0, double c_hueFactor = 182.0);
  // Does nothing; nothing in the program calls it.
  static void rgb_from_hsv(const Image& h, const Image& s, const Image& v);
  // OpenCV 8-bit Lab of the fixed-range composite: (L, A, B), uint8.
  static Planes _generate_lab_bands(const Image& red_image, const Image& green_image,
                                    const Image& blue_image);

  // The images and the metadata, from the frame file.
  std::pair<ImageSet, ValueMap> _load_images() const;
};

// Reports the module "clr_reading" and its class to the measurement registry.
void register_clr_reading(MeasurementModules& modules);

}  // namespace vx
