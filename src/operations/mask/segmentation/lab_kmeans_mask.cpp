/*
 * Separates a colour image into two sides by clustering its pixels in Lab space. do_apply takes
 * the CLR images through channels_of, which yields L, A and B planes. _compute_3d_lab_kmeans_line
 * clusters a sample of them and returns the perpendicular bisector of the two centres in the A-B
 * plane. _get_dual_channel_mask then tests the pixels of the whole image against that line, and
 * finish_colour_mask cleans the result and limits it to current_mask. The pixel sample comes from
 * one generator shared by the process and guarded by a mutex, so repeated runs on large images can
 * differ unless seed_sampling is called first.
 */
#include "operations/mask/segmentation/lab_kmeans_mask.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

using Op = LabDualChannelAutoSegmentationWith3DKMeans;

constexpr const char* kPrefix = "LabDualChannelAutoSegmentationWith3DKMeans.apply: ";
constexpr const char* kEmpty =
    "No pixels matched the K-means LAB segmentation. Try adjusting the bias or post-processing "
    "settings.";

// Half the length of the returned segment: its two points lie 400 apart around the midpoint. The
// mask step extends the line without end, so this sets no limit on the colours it covers.
constexpr float kExtension = 200.0f;
// Added to the x difference of the two points. For a vertical line the slope becomes about 400 /
// 1e-10 = 4e12 instead of a division by zero.
constexpr double kSlopeGuard = 1e-10;
// Converts the bias parameter to units of B: the extreme of 100 moves the line by 20.
constexpr double kBiasScale = 0.2;

// Must be held while the generator is reseeded and during a whole draw, since the generator
// changes state with each number taken.
std::mutex sampling_mutex;

// The local static is seeded from random_device on first use and then lives as long as the
// process.
std::mt19937_64& sampling_generator() {  // guarded by sampling_mutex
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// `k` distinct indices of 0..n-1, uniformly chosen, in increasing order.
std::vector<size_t> choose_without_replacement(size_t n, size_t k) {
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  {
    // Held over the complete loop, so that two threads sampling at once cannot interleave their
    // numbers.
    std::lock_guard lock(sampling_mutex);
    std::mt19937_64& g = sampling_generator();
    // Partial Fisher-Yates shuffle: step i swaps a random entry of i..n-1 into place i, so no
    // index is taken twice. It needs k <= n, or the range of pick would be reversed. With n = 5, k
    // = 2 and draws 3 and 3, the front becomes 3, then 3, 0, which is sorted to 0, 3.
    for (size_t i = 0; i < k; ++i) {
      std::uniform_int_distribution<size_t> pick(i, n - 1);
      std::swap(idx[i], idx[pick(g)]);
    }
  }
  idx.resize(k);
  std::sort(idx.begin(), idx.end());
  return idx;
}

// A float "RGB" image holds 0..1: brought to 8 bits (x 255, saturated,
// truncated) so that the conversion gives OpenCV's 8-bit Lab scale.
Image rgb_to_lab(const Image& rgb) {
  if (rgb.channels() != 3) {
    throw ValueError("RGB image must have 3 channels, got shape " + rgb.shape_text());
  }
  cv::Mat src = rgb.mat();
  // Only float images are rescaled here; 8-bit pixels go to the conversion as they are.
  if (dtype_is_float(rgb.dtype())) {
    const Image values = arr::astype(rgb, DType::Float64);
    Image u8 = Image::zeros(rgb.rows(), rgb.cols(), DType::UInt8, 3);
    const int n = rgb.cols() * 3;
    for (int r = 0; r < rgb.rows(); ++r) {
      const double* s = values.row<double>(r);
      uint8_t* d = u8.mutable_row<uint8_t>(r);
      for (int i = 0; i < n; ++i) {
        const double x = s[i] * 255.0;
        // The negated test also sends NaN to 0, and the upper test runs before the cast because
        // converting an out-of-range double to uint8_t is undefined. 0.5 gives 127.5 and is stored
        // as 127.
        d[i] = !(x > 0.0) ? 0 : x >= 255.0 ? 255 : static_cast<uint8_t>(x);
      }
    }
    src = u8.mat();
  }
  cv::Mat lab;
  cv::cvtColor(src, lab, cv::COLOR_RGB2Lab);
  return Image(lab, DType::UInt8);
}

struct LabChannels {
  Image l, a, b;
};

// Relies on the plane order that COLOR_RGB2Lab writes: L, a, b.
LabChannels split_lab(const Image& lab) {
  std::vector<cv::Mat> planes;
  cv::split(lab.mat(), planes);
  return {Image(planes[0], lab.dtype()), Image(planes[1], lab.dtype()),
          Image(planes[2], lab.dtype())};
}

// Picks the first usable source in a fixed order: stored L, A and B, then RGB, then separate Red,
// Green and Blue. Stored Lab planes are returned without any rescaling, while the other two routes
// yield 8-bit Lab. An image that is present but empty counts as absent.
LabChannels channels_of(const ImageSet& images) {
  using segmentation::has_image;
  if (has_image(images, "L") && has_image(images, "A") && has_image(images, "B")) {
    logger.debug(std::string(kPrefix) + "Using L, A and B channels from CLR measurement");
    return {images.at("L"), images.at("A"), images.at("B")};
  }
  if (has_image(images, "RGB")) {
    logger.debug(std::string(kPrefix) + "Converting RGB to LAB to get L, A and B channels");
    return split_lab(rgb_to_lab(images.at("RGB")));
  }
  if (has_image(images, "Red") && has_image(images, "Green") && has_image(images, "Blue")) {
    logger.debug(std::string(kPrefix) +
                 "Combining individual R,G,B channels and converting to LAB");
    return split_lab(rgb_to_lab(
        segmentation::stack_channels(images.at("Red"), images.at("Green"), images.at("Blue"))));
  }
  logger.warning(std::string(kPrefix) +
                 "CLR measurement must have L, A and B channels or RGB image");
  throw ValueError("CLR measurement must have R/G/B/RGB/L/A/B channels");
}

// The loops below walk the three planes with one row and column index, so a smaller plane would be
// read past its end.
void check_same_shape(const Image& a, const Image& b, const Image& c) {
  for (const Image* p : {&a, &b, &c}) {
    if (p->channels() != 1 || !p->same_size(a)) {
      throw ValueError("L, A and B channels must be 2-D images of one shape, got " +
                       a.shape_text() + ", " + b.shape_text() + ", " + c.shape_text());
    }
  }
}

std::string point_text(float x, float y) {
  return "(" + text::real32(x) + ", " + text::real32(y) + ")";
}

std::string centre_text(const cv::Mat& centres, int row) {
  return "[" + text::real32(centres.at<float>(row, 0)) + ", " +
         text::real32(centres.at<float>(row, 1)) + ", " + text::real32(centres.at<float>(row, 2)) +
         "]";
}

}  // namespace

// The bias comes first, followed by the shared post-processing parameters that do_apply reads back
// by name.
std::vector<OperationParameter> Op::get_parameters() {
  std::vector<OperationParameter> params{OperationParameter(
      {.name = "bias",
       .param_type = ParameterType::RANGE,
       .default_value = 0.0,
       .min_value = -100.0,
       .max_value = 100.0,
       .description = "Bias adjustment for K-means line (-100 to +100). Positive shifts toward one "
                      "cluster, negative toward the other."})};
  for (auto& p : segmentation::post_processing_parameters()) params.push_back(std::move(p));
  return params;
}

// Fixes the choice of pixels only. cv::kmeans draws its starting centres from OpenCV's own
// generator, which is not touched here.
void Op::seed_sampling(uint64_t seed) {
  std::lock_guard lock(sampling_mutex);
  sampling_generator().seed(seed);
}

Op::Line Op::_compute_3d_lab_kmeans_line(const Image& l_channel, const Image& a_channel,
                                         const Image& b_channel, int64_t sample_size,
                                         const std::optional<Image>& mask) const {
  check_same_shape(l_channel, a_channel, b_channel);
  const Image L = arr::astype(l_channel, DType::Float64);
  const Image A = arr::astype(a_channel, DType::Float64);
  const Image B = arr::astype(b_channel, DType::Float64);
  std::optional<Image> inside;
  if (mask) {
    segmentation::check_mask_shape(*mask, L.rows(), L.cols());
    inside = segmentation::to_u8_mask(*mask);
  }
  std::vector<std::array<float, 3>> pixels;
  for (int r = 0; r < L.rows(); ++r) {
    const double* l = L.row<double>(r);
    const double* a = A.row<double>(r);
    const double* b = B.row<double>(r);
    const uint8_t* m = inside ? inside->row<uint8_t>(r) : nullptr;
    for (int c = 0, c_end = L.cols(); c < c_end; ++c) {
      // With a mask, its nonzero pixels are used whatever their L. Without one, pixels with L of 0
      // or NaN are left out, which keeps black background from forming a cluster of its own.
      if (m ? m[c] == 0 : !(l[c] > 0)) continue;
      pixels.push_back(
          {static_cast<float>(l[c]), static_cast<float>(a[c]), static_cast<float>(b[c])});
    }
  }
  logger.debug("3D LAB K-means: Using " + std::to_string(pixels.size()) +
               " relevant pixels for clustering");
  if (pixels.empty()) {
    logger.warning("3D LAB K-means: No relevant pixels found, using fallback line");
    // Horizontal line at B = 128, the neutral value of 8-bit Lab, so the mask step still has a
    // line to work with.
    return {{0.0f, 128.0f}, {255.0f, 128.0f}};
  }
  // Checked before the cast to size_t, which would turn a negative number into a huge one and
  // disable the sampling.
  if (sample_size < 0) throw ValueError("sample_size must be non-negative");
  std::vector<size_t> chosen;
  // Sampling bounds the clustering cost on large images. When the pixels fit within sample_size,
  // all of them are used and the generator is not advanced.
  if (pixels.size() > static_cast<size_t>(sample_size)) {
    chosen = choose_without_replacement(pixels.size(), static_cast<size_t>(sample_size));
  } else {
    chosen.resize(pixels.size());
    std::iota(chosen.begin(), chosen.end(), size_t{0});
  }
  // OpenCV reads a one-row matrix as one-dimensional samples: refuse it
  // rather than cluster the three values of one pixel.
  if (chosen.size() < 2) {
    throw ValueError("There can't be more clusters than elements: " +
                     std::to_string(chosen.size()) + " pixel(s) for 2 clusters");
  }
  cv::Mat data(static_cast<int>(chosen.size()), 3, CV_32F);
  for (size_t i = 0; i < chosen.size(); ++i) {
    float* row = data.ptr<float>(static_cast<int>(i));
    for (int k = 0; k < 3; ++k) row[k] = pixels[chosen[i]][static_cast<size_t>(k)];
  }
  cv::Mat labels = cv::Mat::zeros(data.rows, 1, CV_32S);
  cv::Mat centres;
  // Runs ten attempts with k-means++ starts and keeps the most compact one. Each attempt stops
  // after 100 iterations or once the centres move by no more than 0.2. The labels are not read
  // afterwards; only the centres matter.
  cv::kmeans(data, 2, labels,
             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::MAX_ITER, 100, 0.2), 10,
             cv::KMEANS_PP_CENTERS, centres);
  // The at<float> reads below depend on this exact shape and type.
  if (centres.rows != 2 || centres.cols != 3 || centres.type() != CV_32F) {
    throw RuntimeError("K-means returned centres of shape " +
                       text::tuple({centres.rows, centres.cols}));
  }
  logger.debug("3D LAB K-means centroids: C1=" + centre_text(centres, 0) +
               ", C2=" + centre_text(centres, 1));
  // Column 0, the L value, is dropped: lightness influences the clustering but not the position of
  // the line.
  const PlanePoint c1{centres.at<float>(0, 1), centres.at<float>(0, 2)};
  const PlanePoint c2{centres.at<float>(1, 1), centres.at<float>(1, 2)};
  logger.debug("Projected to A-B: C1=" + point_text(c1.first, c1.second) +
               ", C2=" + point_text(c2.first, c2.second));
  const float mid_a = (c1.first + c2.first) / 2.0f;
  const float mid_b = (c1.second + c2.second) / 2.0f;
  const float da = c2.first - c1.first;
  const float db = c2.second - c1.second;
  // Rotates the vector between the centres by 90 degrees. For centres (120, 130) and (130, 150)
  // the midpoint is (125, 140), the difference (10, 20) and the direction (-20, 10), a slope of
  // -0.5.
  float dir_a = -db;
  float dir_b = da;
  const float length = std::sqrt(dir_a * dir_a + dir_b * dir_b);
  // Coinciding centres leave the direction at zero. Both points are then the midpoint, and the
  // mask step gets slope 0, a horizontal line at mid_b.
  if (length > 0.0f) {
    dir_a /= length;
    dir_b /= length;
  }
  const PlanePoint p1{mid_a - kExtension * dir_a, mid_b - kExtension * dir_b};
  const PlanePoint p2{mid_a + kExtension * dir_a, mid_b + kExtension * dir_b};
  logger.debug("3D LAB K-means line: p1=" + point_text(p1.first, p1.second) +
               ", p2=" + point_text(p2.first, p2.second));
  return {p1, p2};
}

// Writes the line as y = m * x + b and compares each channel2 value with the height at its
// channel1 value. Pixels exactly on the line are 0 for either setting of above.
Image Op::_get_dual_channel_mask(const Image& channel1, const Image& channel2, const Line& points,
                                 bool above, double bias) const {
  if (channel1.channels() != 1 || channel2.channels() != 1 || !channel1.same_size(channel2)) {
    throw ValueError("channel shapes " + channel1.shape_text() + " and " + channel2.shape_text() +
                     " do not match");
  }
  const auto [x0, y0] = points.first;
  const auto [x1, y1] = points.second;
  const double m = (static_cast<double>(y1) - y0) / ((static_cast<double>(x1) - x0) + kSlopeGuard);
  // Bias enters only here, as a vertical shift after the slope is fixed. A positive bias raises
  // the line, so fewer pixels pass when above is true.
  const double b = (static_cast<double>(y0) - m * x0) + kBiasScale * bias;
  const float mf = static_cast<float>(m);
  const float bf = static_cast<float>(b);
  const Image c1 = arr::astype(channel1, DType::Float32);
  const Image c2 = arr::astype(channel2, DType::Float32);
  Image out = Image::zeros(c1.rows(), c1.cols(), DType::UInt8);
  for (int r = 0; r < c1.rows(); ++r) {
    const float* s1 = c1.row<float>(r);
    const float* s2 = c2.row<float>(r);
    uint8_t* d = out.mutable_row<uint8_t>(r);
    for (int c = 0, c_end = c1.cols(); c < c_end; ++c) {
      const float t = mf * s1[c] + bf;
      // With slope -0.5 through (125, 140) the intercept is 202.5: at channel1 = 130 the threshold
      // is 137.5, so 150 gives 255 when above is true.
      d[c] = (above ? s2[c] > t : s2[c] < t) ? 255 : 0;
    }
  }
  return out;
}

std::optional<Image> Op::do_apply(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) {
  using namespace segmentation;
  ParamMap call_defaults = post_processing_call_defaults();
  call_defaults["input_channel"] = Value();  // named in the log only
  // Parameters are read outside the steps lambda, so an error in them is raised before segmented
  // is entered.
  const ParamReader args = read_params(params, std::move(call_defaults));
  const std::optional<std::string> input_channel = args.optional_text("input_channel");
  const double bias = args.real("bias");
  const PostProcessing pp = read_post_processing(args);

  const auto steps = [&]() -> Image {
    logger.info("Applying LAB 3D K-means segmentation mask");
    logger.info(std::string(kPrefix) +
                "Parameters - input_channel=" + input_channel.value_or(text::none()) +
                ", remove_small_objects=" + flag_text(pp.remove_small_objects) +
                ", min_object_size=" + std::to_string(pp.min_object_size) + ", fill_holes=" +
                flag_text(pp.fill_holes) + ", max_hole_size=" + std::to_string(pp.max_hole_size) +
                ", remove_one_pixels=" + flag_text(pp.remove_one_pixels) +
                ", invert=" + flag_text(pp.invert));
    const Measurement* clr = image_stack.get_measurement("CLR");
    if (!clr) {
      logger.warning(std::string(kPrefix) + "CLR measurement not found in image stack");
      throw ValueError("CLR measurement not found in image stack");
    }
    logger.debug(std::string(kPrefix) + "Found CLR measurement");
    const LabChannels lab = channels_of(clr->images());

    logger.debug("Computing 3D LAB K-means line with bias=" + text::real(bias));
    // The current mask restricts which pixels are clustered, so the line adapts to the region
    // already selected.
    const Line line = _compute_3d_lab_kmeans_line(lab.l, lab.a, lab.b, 10000, current_mask);
    Image mask_u8 = _get_dual_channel_mask(lab.a, lab.b, line, true, bias);
    // The raw mask covers the whole image; the restriction to current_mask is applied in here,
    // after the optional inversion.
    Image final_mask = finish_colour_mask(mask_u8, pp, current_mask, kPrefix);
    return final_mask;
  };
  return segmented(steps, std::string(kPrefix) + "Error in 3D LAB segmentation - ", "LAB K-means",
                   kEmpty);
}

OperationModule lab_kmeans_mask_module() { return mask_operation_module<Op>("lab_kmeans_mask"); }

}  // namespace vx
