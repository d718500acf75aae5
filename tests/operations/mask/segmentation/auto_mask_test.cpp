#include "operations/mask/segmentation/auto_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/array_ops.h"
#include "core/text_form.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_of;
using test::filled;
using test::true_pixels;

const char* const kEmpty =
    "No pixels remained after Otsu thresholding. Try adjusting the threshold bias or channel.";

// 20 x 20 uint16 frame: a zero border row, a dark half 1000..1049 and a
// bright half 3000..3049 (values cycling over the columns).
Image bimodal() {
  Image img = filled(20, 20, DType::UInt16);
  for (int r = 1; r < 20; ++r) {
    for (int c = 0; c < 20; ++c) {
      const int base = r < 10 ? 1000 : 3000;
      img.mutable_mat().at<uint16_t>(r, c) = static_cast<uint16_t>(base + (r * 20 + c) % 50);
    }
  }
  return img;
}

class Otsu : public ::testing::Test {
 protected:
  std::optional<Image> run(const Image& fm, ParamMap p = {},
                           const std::optional<Image>& current = std::nullopt,
                           const std::string& channel = "PSD/Fm") {
    cap = capture_of({{"PSD", {{"Fm", fm}}}});
    p["input_channel"] = channel;
    return op.apply(*cap, current, p);
  }
  AutomaticSegmentation op;
  std::shared_ptr<CaptureSet> cap;
};

// 0/1 of value >= t (value < t when `below`), for comparing with a mask.
Image compare_with(const Image& fm, double t, bool below = false) {
  cv::Mat out;
  cv::compare(arr::astype(fm, DType::Float64).mat(), t, out, below ? cv::CMP_LT : cv::CMP_GE);
  return Image(out / 255, DType::Bool);
}

TEST_F(Otsu, BimodalImageKeepsTheBrightHalfWithTheMappedThreshold) {
  const Image fm = bimodal();
  test::LogCapture log;
  const Image m = *run(fm);

  // The Otsu level lies in the gap of the 8-bit scale; it is the last bin
  // of the lower class, so the threshold maps back as the upper end of that
  // bin, lo + (level + 1) / 255 x (hi - lo).
  const double level = op._get_otsu_threshold(fm);
  const double lo = 1000, hi = 3049;
  EXPECT_GE(level, std::trunc((1049 - lo) / (hi - lo) * 255));
  EXPECT_LT(level, std::trunc((3000 - lo) / (hi - lo) * 255));
  const double T = lo + ((level + 1) / 255.0) * (hi - lo);
  EXPECT_TRUE(m.equals(compare_with(fm, T)));
  EXPECT_EQ(cv::countNonZero(m.mat()(cv::Range(10, 20), cv::Range::all())), 200);
  EXPECT_EQ(cv::countNonZero(m.mat()(cv::Range(0, 10), cv::Range::all())), 0);

  const std::string info = "Otsu threshold: " + text::fixed(T, 3) + " | Channel: PSD/Fm";
  EXPECT_EQ(op.get_parameter_value("info_label"), Value(info));
  EXPECT_TRUE(log.has("INFO", "AutomaticSegmentation: Updated info_label with: " + info));
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation._get_otsu_threshold: Using 380 non-zero "
                      "pixels for Otsu calculation"));
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation.apply: Image value range: min=1000, "
                      "max=3049"));
  const int64_t n = true_pixels(m);
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation.apply: Binary mask created, positive "
                      "pixels: " +
                          std::to_string(n) + " out of 400 total pixels (" +
                          text::fixed(n / 4.0, 1) + "%)"));

  ParamMap inverted;
  inverted["invert"] = true;
  // Below T: the dark half and the zero row.
  EXPECT_TRUE(run(fm, inverted)->equals(compare_with(fm, T, true)));
}

// A background of one level (or one that fits in the lowest bin of the
// 8-bit scale) is the lower class: it stays out of the mask.
TEST_F(Otsu, AFlatBackgroundStaysOutOfTheMask) {
  for (const int spread : {0, 3}) {
    Image fm = filled(12, 12, DType::UInt16);
    for (int r = 0; r < 12; ++r) {
      for (int c = 0; c < 12; ++c) {
        const bool plant = r >= 3 && r < 9 && c >= 2 && c < 10;
        fm.mutable_mat().at<uint16_t>(r, c) =
            static_cast<uint16_t>(plant ? 2000 + 10 * r : 25 + (r + c) % (spread + 1));
      }
    }
    EXPECT_TRUE(test::is_box(*run(fm), 3, 9, 2, 10)) << spread;
  }
}

TEST_F(Otsu, BiasIsClampedToTheEightBitScale) {
  const Image fm = bimodal();
  ParamMap low;
  low["threshold_bias"] = -300.0;  // level + bias below 0: the end of the lowest bin
  const double T = 1000 + (1 / 255.0) * 2049;
  EXPECT_TRUE(run(fm, low)->equals(compare_with(fm, T)));
  EXPECT_EQ(op.get_parameter_value("info_label"),
            Value("Otsu threshold: " + text::fixed(T, 3) + " | Channel: PSD/Fm"));

  ParamMap high;
  high["threshold_bias"] = 300;  // above 255: T = hi, only the brightest value
  const Image m = *run(fm, high);
  EXPECT_EQ(true_pixels(m), 4);  // 3049 occurs four times
  EXPECT_EQ(op.get_parameter_value("info_label"),
            Value("Otsu threshold: 3049.000 | Channel: PSD/Fm"));
  EXPECT_EQ(op.get_parameter_value("threshold_bias"), Value(300.0));
}

TEST_F(Otsu, UniformRelevantValuesThresholdAtThatValue) {
  Image fm = filled(4, 4, DType::UInt16, 500);
  fm.mutable_mat().at<uint16_t>(0, 0) = 0;
  test::LogCapture log;
  const Image m = *run(fm);
  EXPECT_EQ(true_pixels(m), 15);
  EXPECT_EQ(m.at(0, 0), 0);
  EXPECT_TRUE(log.has("WARNING",
                      "AutomaticSegmentation._get_otsu_threshold: Image has uniform "
                      "values (min=500, max=500), using threshold 128"));

  // All zeros: every pixel is relevant, T = 0 and every pixel is kept.
  test::LogCapture log2;
  EXPECT_EQ(true_pixels(*run(filled(3, 3, DType::UInt16))), 9);
  EXPECT_TRUE(log2.has("WARNING",
                       "AutomaticSegmentation._get_otsu_threshold: No valid pixels "
                       "found, using entire image"));
}

TEST_F(Otsu, FallbacksKeepTheSideInvertAsksFor) {
  // One value everywhere: nothing lies below the threshold, nor below the
  // median or the mean of the fallbacks; the empty-result error follows.
  ParamMap p;
  p["invert"] = true;
  test::LogCapture log;
  test::expect_value_error([&] { run(filled(10, 10, DType::UInt16, 100), p); }, kEmpty);
  EXPECT_TRUE(log.has("WARNING",
                      "AutomaticSegmentation.apply: Otsu resulted in empty mask, "
                      "trying alternative thresholds"));
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation.apply: Median threshold (100.0) resulted "
                      "in 0 positive pixels"));
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation.apply: Mean threshold (100.0) resulted "
                      "in 0 positive pixels"));
  // The info label keeps the Otsu-derived threshold.
  EXPECT_EQ(op.get_parameter_value("info_label"),
            Value("Otsu threshold: 100.000 | Channel: PSD/Fm"));

  // Below the threshold the lower class is kept, also at the lowest bias:
  // values 100..199 keep 100 (the lowest bin) and need no fallback.
  Image fm = filled(10, 10, DType::UInt16);
  for (int i = 0; i < 100; ++i) fm.mutable_mat().at<uint16_t>(i / 10, i % 10) = 100 + i;
  p["threshold_bias"] = -300.0;
  test::LogCapture log2;
  EXPECT_TRUE(test::is_box(*run(fm, p), 0, 1, 0, 1));
  EXPECT_FALSE(log2.contains("Otsu resulted in empty mask"));

  // No darker side at all: the empty-result error, unwrapped.
  test::expect_value_error([&] { run(filled(3, 3, DType::UInt16), p); }, kEmpty);
}

TEST_F(Otsu, CurrentMaskChoosesTheRelevantPixelsAndBoundsTheResult) {
  const Image fm = bimodal();
  // The mask holds the zero row and four dark rows: the zeros take part, so
  // the threshold falls below the dark values.
  const Image current = test::bool_box(20, 20, 0, 5, 0, 20);
  test::LogCapture log;
  const Image m = *run(fm, {}, current);
  EXPECT_TRUE(log.has("DEBUG",
                      "AutomaticSegmentation._get_otsu_threshold: Using 100 masked "
                      "pixels for Otsu calculation"));
  EXPECT_EQ(cv::countNonZero(m.mat()(cv::Range(1, 5), cv::Range::all())), 80);
  EXPECT_EQ(true_pixels(m), cv::countNonZero(m.mat()(cv::Range(0, 5), cv::Range::all())));
  const std::string info = op.get_parameter_value("info_label").as_text();
  EXPECT_LT(std::stod(info.substr(std::string("Otsu threshold: ").size())), 1000.0) << info;

  // The preview ignores the mask: threshold from the pixels above zero.
  const Image shown = *op.preview(*cap, current, {{"input_channel", "PSD/Fm"}});
  EXPECT_EQ(cv::countNonZero(shown.mat()(cv::Range(10, 20), cv::Range::all())), 200);
  EXPECT_LE(cv::countNonZero(shown.mat()(cv::Range(0, 10), cv::Range::all())), 4);
}

TEST_F(Otsu, NaNUnderTheCurrentMaskEndsInTheEmptyResult) {
  Image fm = filled(3, 3, DType::Float32, 2.0);
  fm.mutable_mat().at<float>(1, 1) = NAN;
  test::expect_value_error([&] { run(fm, {}, filled(3, 3, DType::Bool, 1)); }, kEmpty);
  // Without a mask NaN is neither relevant nor kept.
  const Image m = *run(fm);
  EXPECT_EQ(true_pixels(m), 8);
}

TEST_F(Otsu, ChannelsThatCannotBeResolvedGiveTheEmptyMask) {
  struct Case {
    const char* channel;
    const char* error;
  };
  const Case cases[] = {
      {"PSD",
       "AutomaticSegmentation.apply: Invalid channel format 'PSD'. Expected format: "
       "'MEASUREMENT/IMAGE'"},
      {"PSD/", "AutomaticSegmentation.apply: Image '' not found in measurement 'PSD'"},
      {"/Fm", "AutomaticSegmentation.apply: Failed to get measurement data for "},
      {"SPC/NIR/x", "AutomaticSegmentation.apply: Failed to get measurement data for SPC"},
  };
  for (const auto& c : cases) {
    AutomaticSegmentation fresh;
    test::LogCapture log;
    const auto capture = capture_of({{"PSD", {{"Fm", bimodal()}}}});
    ParamMap p;
    p["input_channel"] = c.channel;
    const Image m = *fresh.apply(*capture, std::nullopt, p);
    EXPECT_EQ(true_pixels(m), 0) << c.channel;
    EXPECT_EQ(m.rows(), 20);
    EXPECT_TRUE(log.has("ERROR", c.error)) << c.channel;
    EXPECT_TRUE(fresh.get_parameter_value("info_label").is_null());
    // The step says why it did not make its mask, the run counts it failed.
    EXPECT_EQ(fresh.step_failure(),
              std::string(c.error).substr(std::string("AutomaticSegmentation.apply: ").size()));
    p["input_channel"] = "PSD/Fm";
    fresh.apply(*capture, std::nullopt, p);
    EXPECT_FALSE(fresh.step_failure()) << c.channel;
  }
}

TEST_F(Otsu, CurrentParametersHoldTheConvertedArgumentsThenTheInfoText) {
  ParamMap p;
  p["info_label"] = "stale";
  p["extra"] = 3;
  p["min_object_size"] = 100.7;
  p["threshold_bias"] = 2;
  run(bimodal(), p);
  const ParamMap& cp = op.current_parameters;
  std::vector<std::string> keys;
  for (const auto& [k, v] : cp) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"input_channel", "threshold_bias", "remove_small_objects",
                                      "min_object_size", "fill_holes", "max_hole_size",
                                      "remove_one_pixels", "invert", "info_label", "extra"}));
  EXPECT_EQ(cp.at("min_object_size"), Value(100));
  EXPECT_EQ(cp.at("threshold_bias"), Value(2.0));
  EXPECT_EQ(cp.at("info_label").as_text().rfind("Otsu threshold: ", 0), 0u);
}

TEST_F(Otsu, ArgumentErrorsAndWrappedFailures) {
  const auto capture = capture_of({{"PSD", {{"Fm", bimodal()}}}});
  for (const auto& [name, value] : {std::pair<const char*, Value>{"min_object_size", "100"},
                                    {"input_channel", Value::list({"CHL/Chlfl", "Fm"})},
                                    {"threshold_bias", Value()}}) {
    ParamMap p;
    p["input_channel"] = "PSD/Fm";
    p[name] = value;
    test::LogCapture log;
    EXPECT_THROW(op.apply(*capture, std::nullopt, p), TypeError) << name;
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(op.current_parameters.empty());
  }
  test::LogCapture log;
  test::expect_wrapped([&] { run(bimodal(), {}, filled(3, 3, DType::Bool, 1)); },
                       "Automatic segmentation failed. Check logs or contact support.",
                       "ValueError", "current_mask");
  EXPECT_TRUE(log.contains("AutomaticSegmentation.apply: Error processing measurement PSD - "));
}

// The Otsu level of an image's relevant pixels the plain way: one pass over
// the pixels for their range, each value scaled onto the 8-bit scale, and
// OpenCV's Otsu level of those bytes.
double plain_otsu_level(const Image& image, const std::optional<Image>& mask) {
  std::vector<double> values, all;
  for (int r = 0; r < image.rows(); ++r) {
    for (int c = 0; c < image.cols(); ++c) {
      const double v = image.at(r, c);
      all.push_back(v);
      if (mask ? mask->at(r, c) != 0 : v > 0) values.push_back(v);
    }
  }
  if (values.empty()) values = all;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  cv::Mat bytes(static_cast<int>(values.size()), 1, CV_8U);
  for (size_t i = 0; i < values.size(); ++i) {
    bytes.at<uint8_t>(static_cast<int>(i)) =
        *hi > *lo ? static_cast<uint8_t>((values[i] - *lo) / (*hi - *lo) * 255.0) : 128;
  }
  cv::Mat unused;
  return cv::threshold(bytes, unused, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
}

// Images large enough to be counted in parallel blocks of rows, of odd
// sizes and every small integer type, with and without a current mask (one
// along the image's edges, one without pixels), and an image without a
// relevant pixel: the level is the one a single plain pass gives.
TEST(OtsuLargeImages, BlocksOfRowsGiveTheLevelOfOnePlainPass) {
  struct Type {
    DType t;
    int lo, spread;
  };
  const Type types[] = {{DType::UInt16, 0, 60000},
                        {DType::UInt8, 0, 255},
                        {DType::Int16, -20000, 40000},
                        {DType::Int8, -100, 200}};
  const int rows = 613, cols = 257;
  for (const Type& ty : types) {
    cv::Mat m(rows, cols, CV_64F);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // Two classes, the brighter on a disc, with a ripple.
        const bool disc = (r - 300) * (r - 300) + (c - 120) * (c - 120) < 90 * 90;
        const double f = (disc ? 0.6 : 0.1) + 0.3 * ((r * 31 + c * 17) % 101) / 101.0;
        m.at<double>(r, c) = std::floor(ty.lo + f * ty.spread);
      }
    }
    const Image image = arr::astype(Image(m, DType::Float64), ty.t);
    Image edges = filled(rows, cols, DType::Bool);
    edges.mutable_mat().row(0).setTo(1);
    edges.mutable_mat().row(rows - 1).setTo(1);
    edges.mutable_mat().col(cols - 1).setTo(1);
    edges.mutable_mat()(cv::Range(100, 400), cv::Range(50, 200)).setTo(1);
    const Image none = filled(rows, cols, DType::Bool);
    const Image zeros = filled(rows, cols, ty.t);
    const struct {
      const char* name;
      const Image* image;
      std::optional<Image> mask;
    } cases[] = {{"no mask", &image, std::nullopt},
                 {"edges", &image, edges},
                 {"empty mask", &image, none},
                 {"no relevant pixel", &zeros, std::nullopt}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dtype_name(ty.t)) + " / " + c.name);
      AutomaticSegmentation op;
      EXPECT_EQ(op._get_otsu_threshold(*c.image, c.mask), plain_otsu_level(*c.image, c.mask));
    }
  }
}

// The level taken from the histogram is OpenCV's Otsu level of the same
// bytes, for images whose histograms have one, two or many classes, narrow
// and wide ranges, single values and sparse bins.
TEST(OtsuLargeImages, TheLevelIsOpenCvsForManyHistograms) {
  cv::RNG rng(7);
  for (int k = 0; k < 400; ++k) {
    SCOPED_TRACE(k);
    const int rows = 5 + rng.uniform(0, 60), cols = 3 + rng.uniform(0, 60);
    const int classes = 1 + rng.uniform(0, 4);
    std::vector<double> centres, widths;
    for (int c = 0; c < classes; ++c) {
      centres.push_back(rng.uniform(0.0, 60000.0));
      widths.push_back(k % 5 == 0 ? 0.0 : rng.uniform(1.0, 8000.0));
    }
    cv::Mat m(rows, cols, CV_64F);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int j = rng.uniform(0, classes);
        m.at<double>(r, c) = std::clamp(std::floor(centres[static_cast<size_t>(j)] +
                                                   rng.gaussian(widths[static_cast<size_t>(j)])),
                                        0.0, 65535.0);
      }
    }
    const Image image = arr::astype(Image(m, DType::Float64), DType::UInt16);
    AutomaticSegmentation op;
    EXPECT_EQ(op._get_otsu_threshold(image), plain_otsu_level(image, std::nullopt));
  }
}

TEST(OtsuParameters, NineParametersEndingWithTheInfoLabel) {
  const auto params = AutomaticSegmentation::get_parameters();
  ASSERT_EQ(params.size(), 9u);
  EXPECT_EQ(params[1].name, "threshold_bias");
  EXPECT_EQ(params[1].min_value, Value(-100.0));
  EXPECT_EQ(params[8].name, "info_label");
  EXPECT_EQ(params[8].param_type, ParameterType::INFO_LABEL);
  EXPECT_EQ(params[8].default_value, Value("Ready to apply Otsu thresholding"));
}

// The help of the bias names the slider's own range and the scale the bias
// acts on (the Otsu level of the channel brought to 8 bits).
TEST(OtsuParameters, BiasHelpSaysWhatTheSliderDoes) {
  const OperationParameter bias = AutomaticSegmentation::get_parameters()[1];
  ASSERT_EQ(bias.name, "threshold_bias");
  const std::string range = "-" + std::to_string(text::trunc_int(-bias.min_value.as_real())) +
                            " to +" + std::to_string(text::trunc_int(bias.max_value.as_real()));
  EXPECT_NE(bias.description.find(range), std::string::npos) << bias.description;
  EXPECT_NE(bias.description.find("8-bit"), std::string::npos) << bias.description;
  EXPECT_EQ(bias.description.find("-50"), std::string::npos) << bias.description;
}

}  // namespace
}  // namespace vx
