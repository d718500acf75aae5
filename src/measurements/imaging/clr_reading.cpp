/*
 * Turns up to three raw frames into a colour measurement: the channels, hue/saturation/value and
 * Lab planes, a display composite and metadata. The constructor calls _load_images, which fills in
 * absent channels, runs the conversions and collects header values and means; the object then
 * takes over both results. Two routes lead to HSV: float kernels that run on the counts, and a
 * conversion that first reduces them to 8 bits, a step Lab shares. The composite scales each pixel
 * by its brightness relative to its surroundings.
 */
#include "measurements/imaging/clr_reading.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "capture/registry.h"
#include "core/parallel_loops.h"
#include "core/text_form.h"
#include "measurements/imaging/band_values.h"
#include "measurements/imaging/colour_math.h"

namespace vx {
namespace {

using colour::check_channels;

// One float32 plane per output, filled row by row in parallel from the
// channels read as float.
using HsvKernel = void (*)(const float* r, const float* g, const float* b, float* h, float* s,
                           float* v, int cols, const float* factors);

// Both kernels share this driver, which hands them one row of each channel at a time. An output
// row is written by the one range that holds it, so the planes need no lock. `factors` goes to the
// kernel untouched and may be null when the kernel ignores it.
CLRMeasurement::Planes hsv_planes(const Image& red, const Image& green, const Image& blue,
                                  HsvKernel kernel, const float* factors) {
  check_channels(red, green, blue);
  const int rows = red.rows(), cols = red.cols();
  cv::Mat h(rows, cols, CV_32F), s(rows, cols, CV_32F), v(rows, cols, CV_32F);
  parallel_loop(cv::Range(0, rows), static_cast<int64_t>(rows) * cols, [&](const cv::Range& range) {
    // One buffer per range, holding the R, G and B rows one after the other, so that ranges
    // running at once don't share it.
    std::vector<float> buf(static_cast<size_t>(cols) * 3);
    float* R = buf.data();
    float* G = R + cols;
    float* B = G + cols;
    for (int y = range.start; y < range.end; ++y) {
      colour::load_row(red, y, R);
      colour::load_row(green, y, G);
      colour::load_row(blue, y, B);
      kernel(R, G, B, h.ptr<float>(y), s.ptr<float>(y), v.ptr<float>(y), cols, factors);
    }
  });
  return {Image(h, DType::Float32), Image(s, DType::Float32), Image(v, DType::Float32)};
}

// f[0] to f[2] weight the channels and f[3] divides them. Hue is in degrees: (1, 0.5, 0) has delta
// 1 and the red formula gives 0.5, so 30. A grey or black pixel has no delta and keeps hue 0.
void classic_kernel(const float* R, const float* G, const float* B, float* H, float* S, float* V,
                    int cols, const float* f) {
  for (int c = 0; c < cols; ++c) {
    const float r = f[0] * R[c] / f[3];
    const float g = f[1] * G[c] / f[3];
    const float b = f[2] * B[c] / f[3];
    const float cmax = std::max(std::max(r, g), b);
    const float cmin = std::min(std::min(r, g), b);
    const float delta = cmax - cmin;
    V[c] = cmax;
    const float sat = cmax > 0.0f ? delta / cmax : 0.0f;
    S[c] = sat;
    float hue = 0.0f;
    if (sat > 0.0f && delta > 0.0f) {
      // Where two channels share the maximum the later formula stands.
      if (cmax == b) {
        hue = 4.0f + (r - g) / delta;
      } else if (cmax == g) {
        hue = 2.0f + (b - r) / delta;
      } else {
        hue = (g - b) / delta;
      }
      hue = hue * 60.0f;
      // The red formula runs from -1 to 1, so hues just below red come out negative: (1, 0, 0.5)
      // gives -30, stored as 330.
      if (hue < 0.0f) hue = hue + 360.0f;
    }
    H[c] = hue;
  }
}

// Full scale is fixed at 65535 and the factors are ignored. The thresholds give near-grey pixels
// hue 0 and near-black ones saturation 0: a spread of 6 counts is about 0.00009 and gets no hue,
// one of 7 is about 0.00011 and does.
void hsv16_kernel(const float* R, const float* G, const float* B, float* H, float* S, float* V,
                  int cols, const float*) {
  for (int c = 0; c < cols; ++c) {
    const float r = R[c] / 65535.0f, g = G[c] / 65535.0f, b = B[c] / 65535.0f;
    const float cmax = std::max(std::max(r, g), b);
    const float cmin = std::min(std::min(r, g), b);
    const float delta = cmax - cmin;
    float hue = 0.0f;
    if (delta > 0.0001f) {
      if (cmax == b) {
        hue = 4.0f + (r - g) / delta;
      } else if (cmax == g) {
        hue = 2.0f + (b - r) / delta;
      } else {
        // fmod keeps the sign of its first argument, so a negative hue still needs the 6 added:
        // -0.5 becomes 5.5, which is 330 degrees.
        hue = std::fmod((g - b) / delta, 6.0f);
        if (hue < 0.0f) hue += 6.0f;
        if (hue == 0.0f) hue = 0.0f;  // no -0.0
      }
      hue = hue / 6.0f * 360.0f;
    }
    H[c] = hue;
    S[c] = cmax > 0.0001f ? delta / cmax : 0.0f;
    V[c] = cmax;
  }
}

// The fixed-range composite (count / 4095 in double, to float32, clipped)
// times 255, cut to 8 bits, channels red, green, blue.
cv::Mat fixed_range_8bit(const Image& red, const Image& green, const Image& blue) {
  check_channels(red, green, blue);
  const int cols = red.cols();
  // Red is channel 0 here, not blue as in OpenCV's usual order, so a conversion of this image must
  // expect red first.
  cv::Mat out(red.rows(), cols, CV_8UC3);
  parallel_loop(cv::Range(0, red.rows()), static_cast<int64_t>(red.rows()) * cols,
                [&](const cv::Range& range) {
                  std::vector<double> buf(static_cast<size_t>(cols));
                  for (int y = range.start; y < range.end; ++y) {
                    uint8_t* o = out.ptr<uint8_t>(y);
                    int ch = 0;
                    for (const Image* img : {&red, &green, &blue}) {
                      colour::load_row(*img, y, buf.data());
                      for (int c = 0; c < cols; ++c) {
                        // A count of 2048 gives 0.50012, and 255 times that is 127.53, cut to 127.
                        const float v = colour::clip01(static_cast<float>(buf[c] / 4095.0));
                        o[c * 3 + ch] = colour::to_8bit(v);
                      }
                      ++ch;
                    }
                  }
                });
  return out;
}

std::string shapes_text(const Measurement::Frames& frames) {
  std::vector<std::string> shapes;
  for (const Image& frame : frames) {
    shapes.push_back("(" + std::to_string(frame.rows()) + ", " + std::to_string(frame.cols()) +
                     ")");
  }
  return "[" + text::join(shapes, ", ") + "]";
}

}  // namespace

CLRMeasurement::CLRMeasurement(std::optional<std::string> filepath,
                               std::shared_ptr<const Header> header, Logger* logger_arg)
    : Measurement(measurement_type, std::move(filepath), std::move(header), logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  metadata() = std::move(meta);
  logger().info("CLRMeasurement initialized with type: " + type().value_or("None"));
}

std::pair<ImageSet, ValueMap> CLRMeasurement::_load_images() const {
  const Frames frames = _load_dat_file();
  logger().info("Loaded raw images for CLRMeasurement: " + shapes_text(frames));
  // Having no frames is logged but does not throw: the object is still built, with an empty image
  // set and no metadata. The check must precede the use of frames[0].
  if (frames.empty()) {
    logger().error("CLRMeasurement: no images loaded from DAT file");
    return {};
  }
  const Image& red = frames[0];
  // Takes size and type from red so that filled-in channels match it in the conversions and the
  // composite.
  const Image zeros = Image::zeros(red.rows(), red.cols(), red.dtype());
  const Image& green = frames.size() > 1 ? frames[1] : zeros;
  const Image& blue = frames.size() > 2 ? frames[2] : zeros;
  if (frames.size() < 3) {
    logger().warning("CLRMeasurement: expected 3 channels, got " + std::to_string(frames.size()) +
                     " - missing channels filled with zeros");
  }

  auto [hue, saturation, value] = rgb16_to_hsv_classic(red, green, blue);
  auto [l, a, b] = _generate_lab_bands(red, green, blue);
  ImageSet images;
  images["Red"] = red;
  images["Green"] = green;
  images["Blue"] = blue;
  images["Hue"] = hue;
  images["Saturation"] = saturation;
  images["Value"] = value;
  images["L"] = l;
  images["A"] = a;
  images["B"] = b;
  images["RGB"] = _combine_rgb_image_hdr_local(red, green, blue);
  logger().info("Loaded images for CLRMeasurement: " + image_names_text(images));

  const Header* h = header().get();
  const std::string& p = header_keys.front();
  auto at = [&](const char* suffix) { return header_entry(h, p, suffix); };
  // The labels shape only the metadata keys: with Name1 = 550 the entries are "Shutter 550", "Gain
  // 550" and "Mean 550", while the image keys stay "Red", "Green" and "Blue".
  const std::string name1 = label_text(at("Name1"), "Red");
  const std::string name2 = label_text(at("Name2"), "Green");
  const std::string name3 = label_text(at("Name3"), "Blue");

  ValueMap meta;
  meta["Shutter " + name1] = at("Shutter1");
  meta["Shutter " + name2] = at("Shutter2");
  meta["Shutter " + name3] = at("Shutter3");
  meta["Gain " + name1] = at("Gain1");
  meta["Gain " + name2] = at("Gain2");
  meta["Gain " + name3] = at("Gain3");
  meta["Measure power"] = at("MeasPower");
  meta["Mask level"] = at("MaskLevel");
  meta["Mean " + name1] = frame_mean(red);
  meta["Mean " + name2] = frame_mean(green);
  meta["Mean " + name3] = frame_mean(blue);
  return {std::move(images), std::move(meta)};
}

CLRMeasurement::Planes CLRMeasurement::rgb16_to_hsv_classic(const Image& red, const Image& green,
                                                            const Image& blue, double cRed,
                                                            double cGreen, double cBlue,
                                                            double c_res16b, double) {
  // The order must match classic_kernel, which reads the divisor c_res16b from index 3.
  const float factors[4] = {static_cast<float>(cRed), static_cast<float>(cGreen),
                            static_cast<float>(cBlue), static_cast<float>(c_res16b)};
  return hsv_planes(red, green, blue, &classic_kernel, factors);
}

CLRMeasurement::Planes CLRMeasurement::_rgb16_to_hsv(const Image& r, const Image& g,
                                                     const Image& b) {
  return hsv_planes(r, g, b, &hsv16_kernel, nullptr);
}

// The counts pass through 8 bits first, so a channel has at most 256 levels and counts above 4095
// are clipped, unlike in the two float kernels.
CLRMeasurement::Planes CLRMeasurement::_generate_hsv_bands(const Image& red_image,
                                                           const Image& green_image,
                                                           const Image& blue_image) {
  auto [h, s, v] = colour::hsv_of_8bit(fixed_range_8bit(red_image, green_image, blue_image));
  return {h, s, v};
}

void CLRMeasurement::rgb_from_hsv(const Image&, const Image&, const Image&) {}

CLRMeasurement::Planes CLRMeasurement::_generate_lab_bands(const Image& red_image,
                                                           const Image& green_image,
                                                           const Image& blue_image) {
  auto [l, a, b] = colour::lab_of_8bit(fixed_range_8bit(red_image, green_image, blue_image));
  return {l, a, b};
}

// Each pixel is scaled by l / (around + l), where `around` is the blurred luminance. A pixel as
// bright as its surroundings is halved; one with l = 0.6 and around = 0.2 gets 0.75. The three
// channels take the same ratio, so their proportions hold unless one clips. The blur needs
// neighbouring rows, so the first pass must finish before it starts.
Image CLRMeasurement::_combine_rgb_image_hdr_local(const Image& red_image, const Image& green_image,
                                                   const Image& blue_image) {
  check_channels(red_image, green_image, blue_image);
  const int rows = red_image.rows(), cols = red_image.cols();
  // Channels over 4095 and their luminance, then the blurred luminance.
  cv::Mat rgb(rows, cols, CV_32FC3), lum(rows, cols, CV_32F);
  parallel_loop(cv::Range(0, rows), static_cast<int64_t>(rows) * cols, [&](const cv::Range& range) {
    std::vector<float> buf(static_cast<size_t>(cols) * 3);
    float* R = buf.data();
    float* G = R + cols;
    float* B = G + cols;
    for (int y = range.start; y < range.end; ++y) {
      colour::load_row(red_image, y, R);
      colour::load_row(green_image, y, G);
      colour::load_row(blue_image, y, B);
      float* o = rgb.ptr<float>(y);
      float* l = lum.ptr<float>(y);
      for (int c = 0; c < cols; ++c) {
        const float r = R[c] / 4095.0f, g = G[c] / 4095.0f, b = B[c] / 4095.0f;
        o[3 * c] = r;
        o[3 * c + 1] = g;
        o[3 * c + 2] = b;
        l[c] = 0.299f * r + 0.587f * g + 0.114f * b;
      }
    }
  });
  cv::Mat blur;
  // With size (0, 0) OpenCV derives the kernel size from the sigma of 7.
  cv::GaussianBlur(lum, blur, cv::Size(0, 0), 7.0, 7.0);
  parallel_loop(cv::Range(0, rows), static_cast<int64_t>(rows) * cols, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      float* o = rgb.ptr<float>(y);
      const float* l = lum.ptr<float>(y);
      const float* bl = blur.ptr<float>(y);
      for (int c = 0; c < cols; ++c) {
        // The floor keeps a black pixel in black surroundings at 0 / 1e-6 = 0 instead of 0 / 0.
        const float around = std::max(bl[c], 1e-6f);
        const float ratio = l[c] / (around + l[c]);
        for (int k = 0; k < 3; ++k) o[3 * c + k] = colour::clip01(o[3 * c + k] * ratio);
      }
    }
  });
  return Image(rgb, DType::Float32);
}

void register_clr_reading(MeasurementModules& modules) {
  modules.add("clr_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<CLRMeasurement>("CLRMeasurement")};
  });
}

}  // namespace vx
