/*
 * Checks the numbers and pictures that operations derive from image data: index statistics,
 * display scaling, channel analysis and NDVI. Small images filled by hand give results that can be
 * worked out on paper, while larger generated ones compare the gathering of masked values and the
 * reading of deferred images with a simpler way to the same result. The functions are called on
 * their mixin classes without an object, so the tests share no state beyond constants and helpers.
 * Masks do not mean the same everywhere: an all-zero mask counts as no mask for index statistics
 * but as an empty selection for channel analysis.
 */
#include "operations/framework/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "operations/framework/op_core.h"
#include "support/deferred_image.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A rows x cols one-channel image of element type T, filled row by row.
template <class T>
Image image_of(int rows, int cols, std::initializer_list<double> values) {
  // The element type is derived from T so that it agrees with the typed row access below.
  const DType t = dtype_from_cv_depth(cv::DataType<T>::depth);
  Image img = Image::zeros(rows, cols, t);
  auto it = values.begin();
  // `values` must hold at least rows * cols numbers, because the iterator is not compared with its
  // end.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) img.mutable_row<T>(r)[c] = static_cast<T>(*it++);
  return img;
}

// The values are written as uint8_t and the matrix is then labelled Bool, so the numbers
// themselves are not converted.
Image bool_mask(int rows, int cols, std::initializer_list<double> values) {
  Image m = image_of<uint8_t>(rows, cols, values);
  return Image(m.mat(), DType::Bool);
}

double real_at(const ValueMap& m, const std::string& key) { return m.at(key).as_real(); }

// ---- Index statistics ----

TEST(IndexStatistics, MeanAndPopulationStdOverTheSelectedValues) {
  struct Case {
    const char* name;
    Image data;
    std::optional<Image> mask;
    double average, std_dev;
  };
  // The mean is 2.5 and the squared distances are 2.25, 0.25, 0.25 and 2.25. Divided by 4 their
  // sum gives 1.25, whose root is 1.118; dividing by 3, as for a sample, would give 1.291.
  const Image one_to_four = image_of<float>(2, 2, {1, 2, 3, 4});
  // A mask selects where it is above zero, so {0.5, -1, 0, 2} takes the values 1 and 4, with mean
  // 2.5 and deviation 1.5. An all-zero mask is treated as no mask, but one with negative values
  // and nothing above zero selects nothing and gives 0.0 for both results.
  const Case cases[] = {
      {"no mask", one_to_four, std::nullopt, 2.5, 1.118},
      {"NaN skipped", image_of<double>(1, 3, {1, kNaN, 3}), std::nullopt, 2.0, 1.0},
      {"all-zero mask uses every pixel", one_to_four, bool_mask(2, 2, {0, 0, 0, 0}), 2.5, 1.118},
      {"mask above zero selects", one_to_four, image_of<float>(2, 2, {0.5, -1, 0, 2}), 2.5, 1.5},
      {"negative-only mask selects nothing", one_to_four, image_of<int16_t>(2, 2, {-1, 0, -3, 0}),
       0.0, 0.0},
      {"empty array", Image::zeros(0, 0, DType::Float32), std::nullopt, 0.0, 0.0},
      {"integer data", image_of<uint16_t>(1, 3, {10, 20, 40}), std::nullopt, 23.333, 12.472},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueMap m =
        IndexCalculationMixin::_calculate_index_statistics(c.data, c.mask, "spectral.ndvi");
    ASSERT_EQ(m.size(), 2u);
    // The order of the entries is checked too: average first, then std, each behind the given
    // prefix.
    EXPECT_EQ(m.begin()->first, "spectral.ndvi.average");
    EXPECT_EQ(std::next(m.begin())->first, "spectral.ndvi.std");
    EXPECT_TRUE(m.at("spectral.ndvi.average").is_real());
    // Results are rounded to three decimals, so 1.118 can be compared directly although the exact
    // root has more digits.
    EXPECT_DOUBLE_EQ(real_at(m, "spectral.ndvi.average"), c.average);
    EXPECT_DOUBLE_EQ(real_at(m, "spectral.ndvi.std"), c.std_dev);
  }
}

// Images large enough to be gathered in parallel blocks of rows: the values
// come in row-major order, channels of a pixel together, as one pass over
// the rows would take them.
TEST(MaskedValues, ParallelGatherKeepsRowMajorOrder) {
  constexpr int kRows = 480, kCols = 320;
  cv::Mat data(kRows, kCols, CV_32FC3);
  cv::Mat pixel_mask(kRows, kCols, CV_8UC1);
  cv::Mat channel_mask(kRows, kCols, CV_32FC3);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      for (int k = 0; k < 3; ++k) {
        // Each element holds its own row-major position, so a swapped, lost or repeated value
        // shows up. The largest is 460799, well below 2^24, up to which a float holds whole
        // numbers exactly.
        data.ptr<float>(r)[3 * c + k] = static_cast<float>((r * kCols + c) * 3 + k);
        // Runs through -2 to 2, so negative and zero entries occur beside the positive ones that
        // select, and the channels of one pixel differ.
        channel_mask.ptr<float>(r)[3 * c + k] = static_cast<float>((r + c + k) % 5) - 2.0f;
      }
      // Selects the pixels with 4 of the 11 remainders, and the whole of row 5, so the number of
      // values changes from row to row and a block cannot assume a fixed count.
      pixel_mask.ptr<uint8_t>(r)[c] = (r * 7 + c * 3) % 11 < 4 || r == 5 ? 1 : 0;
    }
  }
  // Rows without a selected pixel, at the start and in the middle.
  pixel_mask.rowRange(0, 3).setTo(0);
  pixel_mask.rowRange(200, 260).setTo(0);
  const Image img(data, DType::Float32);
  const Image by_pixel(pixel_mask, DType::Bool);
  const Image by_channel(channel_mask, DType::Float32);

  // The reference is one plain pass over rows, columns and channels, written without the code
  // under test.
  auto expected = [&](const Image* mask) {
    std::vector<double> out;
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        for (int k = 0; k < 3; ++k) {
          // A one-channel mask is read as uint8_t and applies to all three channels of a pixel;
          // the other mask is read as float, with one entry per channel. The types must match
          // those the two masks were built with.
          const double on = !mask                   ? 1.0
                            : mask->channels() == 1 ? mask->row<uint8_t>(r)[c]
                                                    : mask->row<float>(r)[3 * c + k];
          if (on > 0) out.push_back(data.ptr<float>(r)[3 * c + k]);
        }
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<Image> mask;
    std::vector<double> values;
  };
  // The last row expects the same values as no mask, since an all-zero mask does not restrict
  // anything here.
  const Case cases[] = {
      {"no mask", std::nullopt, expected(nullptr)},
      {"one-channel mask selects whole pixels", by_pixel, expected(&by_pixel)},
      {"a mask per channel", by_channel, expected(&by_channel)},
      {"all-zero mask takes every value", Image::zeros(kRows, kCols, DType::Bool),
       expected(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A span does not own what it shows, so the gathered object is kept in a variable for as long
    // as `v` is used.
    const MaskedValues gathered = gather_masked_values(img, c.mask);
    const std::span<const double> v = gathered.values();
    EXPECT_EQ(std::vector<double>(v.begin(), v.end()), c.values);
    EXPECT_EQ(masked_values(img, c.mask), c.values);
  }
}

// The statistics are read from the image itself, in the order the values
// would be gathered: the same bits as over the gathered values, for held
// and deferred images, and a deferred image (or mask) is not kept whole.
TEST(IndexStatistics, TakenFromTheImageAsFromTheGatheredValues) {
  constexpr int kRows = 300, kCols = 211;
  cv::Mat wide(kRows, kCols, CV_32FC3);
  cv::randn(wide, 1e4, 3e3);  // sums that depend on their order
  // One NaN in the colour image makes the run without a mask go through the skipping of NaN as
  // well.
  wide.at<cv::Vec3f>(7, 9)[1] = std::numeric_limits<float>::quiet_NaN();
  cv::Mat counts(kRows, kCols, CV_16U);
  cv::randu(counts, 0, 65536);
  cv::Mat pixels(kRows, kCols, CV_8U);
  // The upper limit of randu is exclusive, so this gives only 0 and 1, about half of each.
  cv::randu(pixels, 0, 2);
  cv::Mat per_channel(kRows, kCols, CV_32FC3);
  // About half of the entries are above zero and select their channel value.
  cv::randu(per_channel, -1.0f, 1.0f);
  const Image colour(wide, DType::Float32), grey(counts, DType::UInt16);
  const Image by_pixel(pixels, DType::Bool), by_channel(per_channel, DType::Float32);
  struct Case {
    const char* name;
    Image data;
    std::optional<Image> mask;
  };
  const Case cases[] = {
      {"colour, no mask", colour, std::nullopt},
      {"colour, whole pixels", colour, by_pixel},
      {"colour, a mask per channel", colour, by_channel},
      {"grey, whole pixels", grey, by_pixel},
      {"grey, all-zero mask", grey, Image::zeros(kRows, kCols, DType::Bool)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary returned by gather_masked_values lives until the end of this full expression,
    // so its values stay valid during the call.
    const ValueMap gathered = IndexCalculationMixin::_index_statistics_of(
        gather_masked_values(c.data, c.mask).values(), "x");
    EXPECT_EQ(IndexCalculationMixin::_calculate_index_statistics(c.data, c.mask, "x"), gathered);
    // The same data again as deferred images. The result must be equal, and afterwards neither
    // image nor mask may hold its pixels, which would show that it had been loaded whole and kept.
    const Image data = test::deferred_copy(c.data);
    std::optional<Image> mask;
    if (c.mask) mask = test::deferred_copy(*c.mask);
    EXPECT_EQ(IndexCalculationMixin::_calculate_index_statistics(data, mask, "x"), gathered);
    EXPECT_FALSE(data.holds_pixels());
    if (mask) {
      EXPECT_FALSE(mask->holds_pixels());
    }
  }
}

// The mask selects the two NaN pixels and leaves out the 5. A selection that holds nothing but NaN
// gives NaN, unlike a selection of no pixels at all, which gives 0.0.
TEST(IndexStatistics, OnlyNaNSelectedGivesNaNAndMismatchedMaskRaises) {
  const Image data = image_of<float>(1, 3, {kNaN, kNaN, 5});
  const ValueMap m =
      IndexCalculationMixin::_calculate_index_statistics(data, bool_mask(1, 3, {1, 1, 0}), "x");
  EXPECT_TRUE(std::isnan(real_at(m, "x.average")));
  EXPECT_TRUE(std::isnan(real_at(m, "x.std")));

  // The mask has as many pixels as the data, three, but in a column instead of a row: the shape
  // must agree and not just the count.
  EXPECT_THROW(
      IndexCalculationMixin::_calculate_index_statistics(data, bool_mask(3, 1, {1, 1, 1}), "x"),
      ValueError);
}

TEST(IndexStatistics, RoundsTiesToEvenOnTheStoredValue) {
  // 0.0625 is exact in binary: a true tie at three decimals goes to the even 0.062.
  const ValueMap m = IndexCalculationMixin::_calculate_index_statistics(
      image_of<double>(1, 1, {0.0625}), std::nullopt, "p");
  // Rounding halves upward would give 0.063.
  EXPECT_DOUBLE_EQ(real_at(m, "p.average"), 0.062);
}

TEST(IndexDisplay, ScalesClipsAndMasks) {
  const Image idx = image_of<float>(1, 7, {0.25, 0.5, 1.0, 1.7, -0.3, kNaN, 0.0});
  const Image plain = IndexCalculationMixin::_normalize_index_for_display(idx);
  ASSERT_EQ(plain.dtype(), DType::UInt8);
  // Values are multiplied by 255 and cut, not rounded: 0.25 gives 63.75 and so 63, 0.5 gives 127.5
  // and so 127. 1.7 is clipped to 255, and both -0.3 and NaN end at 0.
  const int expected[] = {63, 127, 255, 255, 0, 0, 0};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(plain.at(0, c), expected[c]) << c;

  // The function's picture is kept inside the mask only.
  auto all_200 = [](const Image& a) {
    return Image(cv::Mat(a.rows(), a.cols(), CV_8U, cv::Scalar(200)), DType::UInt8);
  };
  // The last pixel has index 0.0 and still shows 200, because the mask decides what is kept and
  // not the index value.
  const Image masked = IndexCalculationMixin::_normalize_index_for_display(
      idx, all_200, bool_mask(1, 7, {1, 0, 1, 0, 0, 0, 1}));
  const int expected_masked[] = {200, 0, 200, 0, 0, 0, 200};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(masked.at(0, c), expected_masked[c]) << c;

  // Without a mask the function's result comes back as it is.
  auto as_float = [](const Image& a) { return a.clone(); };
  // No scaling to 8 bits happens on this path, so the type stays Float32 and 1.7 is not clipped.
  // The index image holds a NaN, so equals() has to count NaN as equal to NaN for the check below.
  const Image unchanged = IndexCalculationMixin::_normalize_index_for_display(idx, as_float);
  EXPECT_EQ(unchanged.dtype(), DType::Float32);
  EXPECT_TRUE(unchanged.equals(idx));
}

// ---- Channel analysis ----

// A capture with a "CLR" measurement holding `images`, masked by `mask`.
std::shared_ptr<CaptureSet> clr_capture(ImageSet images, std::optional<Image> mask) {
  auto m = std::make_shared<test::FakeMeasurement>("CLR", std::move(images));
  // Without a mask the measurement is left with none, which the analysis reports as an error of
  // its own.
  if (mask) m->add_mask("test", *mask);
  CaptureSet::Measurements ms;
  ms["CLR"] = m;
  return std::make_shared<CaptureSet>("E1P1N1_x", nullptr, ms);
}

// The mask leaves out the 99, so the metrics come from 10, 20 and 40, while the picture is made
// from the whole channel and still shows the 99.
TEST(ChannelAnalysis, MetricsAndSixteenBitImage) {
  ImageSet images;
  images["Red"] = image_of<uint8_t>(2, 2, {10, 20, 40, 99});
  const auto cap = clr_capture(images, bool_mask(2, 2, {1, 1, 1, 0}));

  const auto r = ChannelAnalysisMixin::_analyze_channel(*cap, "CLR", "Red");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.metrics && r.image);
  const ValueMap& m = *r.metrics;
  // The plain channel name comes first and repeats the average; the other keys carry a prefix
  // built from the channel name in lower case. The comparison covers the order as well.
  const std::vector<std::string> keys = {"Red",
                                         "color.red_channel.average",
                                         "color.red_channel.masked_pixel_count",
                                         "color.red_channel.min_value",
                                         "color.red_channel.max_value",
                                         "color.red_channel.std_deviation"};
  std::vector<std::string> got;
  for (const auto& [k, v] : m) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_DOUBLE_EQ(real_at(m, "Red"), 23.333);
  EXPECT_DOUBLE_EQ(real_at(m, "color.red_channel.average"), 23.333);
  EXPECT_TRUE(m.at("color.red_channel.masked_pixel_count").is_int());
  EXPECT_EQ(m.at("color.red_channel.masked_pixel_count").as_int(), 3);
  EXPECT_TRUE(m.at("color.red_channel.min_value").is_real());
  EXPECT_DOUBLE_EQ(real_at(m, "color.red_channel.min_value"), 10.0);
  EXPECT_DOUBLE_EQ(real_at(m, "color.red_channel.max_value"), 40.0);
  EXPECT_DOUBLE_EQ(real_at(m, "color.red_channel.std_deviation"), 12.472);
  EXPECT_EQ(r.image->dtype(), DType::UInt16);
  // 8-bit values are multiplied by 256 and not by 257, so 10 becomes 2560 and 255 would stay below
  // the 16-bit maximum.
  EXPECT_EQ(r.image->at(0, 0), 2560);
  EXPECT_EQ(r.image->at(1, 1), 99 * 256);

  // A prefix of the caller replaces "color.red_channel" in the keys, but the entry under the plain
  // channel name stays.
  const auto p = ChannelAnalysisMixin::_analyze_channel(*cap, "CLR", "Red", "rgb.r");
  ASSERT_TRUE(p.metrics);
  EXPECT_TRUE(p.metrics->count("Red"));
  EXPECT_TRUE(p.metrics->count("rgb.r.masked_pixel_count"));
  EXPECT_FALSE(p.metrics->count("color.red_channel.average"));
}

TEST(ChannelAnalysis, EmptyMaskNaNAndRealChannels) {
  ImageSet images;
  images["Blue"] = image_of<float>(1, 3, {-0.5, 0.5, 1.5});
  images["Green"] = image_of<double>(1, 3, {1, kNaN, 3});

  // Here an all-zero mask really selects nothing: the count is 0 and every other metric is 0.0,
  // where the index statistics would take all pixels.
  const auto none = clr_capture(images, bool_mask(1, 3, {0, 0, 0}));
  const auto r = ChannelAnalysisMixin::_analyze_channel(*none, "CLR", "Blue");
  ASSERT_TRUE(r.metrics);
  EXPECT_EQ(r.metrics->at("color.blue_channel.masked_pixel_count").as_int(), 0);
  for (const char* k : {"Blue", "color.blue_channel.average", "color.blue_channel.min_value",
                        "color.blue_channel.max_value", "color.blue_channel.std_deviation"}) {
    EXPECT_DOUBLE_EQ(real_at(*r.metrics, k), 0.0) << k;
  }
  ASSERT_TRUE(r.image);
  // The picture ignores the empty mask. Real values are scaled by 65535 and cut: -0.5 is clipped
  // to 0, 0.5 gives 32767.5 and so 32767, and 1.5 is clipped to 65535.
  EXPECT_EQ(r.image->at(0, 0), 0);
  EXPECT_EQ(r.image->at(0, 1), 32767);
  EXPECT_EQ(r.image->at(0, 2), 65535);

  // Plain statistics: one NaN makes every real metric NaN.
  const auto all = clr_capture(images, bool_mask(1, 3, {1, 1, 1}));
  // Unlike in the index statistics, NaN is not skipped, and the NaN pixel is still counted, hence
  // 3.
  const auto g = ChannelAnalysisMixin::_analyze_channel(*all, "CLR", "Green");
  ASSERT_TRUE(g.metrics);
  EXPECT_TRUE(std::isnan(real_at(*g.metrics, "color.green_channel.max_value")));
  EXPECT_TRUE(std::isnan(real_at(*g.metrics, "color.green_channel.std_deviation")));
  EXPECT_EQ(g.metrics->at("color.green_channel.masked_pixel_count").as_int(), 3);
}

TEST(ChannelAnalysis, ReportsWhatIsMissingOrFails) {
  ImageSet images;
  images["Red"] = image_of<uint8_t>(2, 2, {1, 2, 3, 4});
  images["Green"] = image_of<uint8_t>(2, 2, {1, 2, 3, 4});
  images["Code"] = image_of<int32_t>(1, 2, {70000, -1});
  // The 3 x 3 mask does not fit the 2 x 2 channels, which makes the analysis of "Green" fail after
  // measurement, mask and image have all been found.
  const auto masked = clr_capture(images, bool_mask(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const auto unmasked = clr_capture(images, std::nullopt);
  const CaptureSet empty("E1", nullptr);

  struct Case {
    const CaptureSet* cap;
    const char* type;
    const char* channel;
    std::string error_start;
  };
  const Case cases[] = {
      {&empty, "CLR", "Red", "CLR measurement not found"},
      {unmasked.get(), "CLR", "Red", "Mask not found in CLR measurement"},
      {masked.get(), "CLR", "Blue", "Blue image not found in CLR measurement"},
      {masked.get(), "CLR", "Green", "Failed to analyze green channel: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    const auto r = ChannelAnalysisMixin::_analyze_channel(*c.cap, c.type, c.channel);
    ASSERT_TRUE(r.error);
    // Only the start is compared, because the text of the underlying failure follows it. Failures
    // come back in the result and are not thrown, with metrics and image left unset.
    EXPECT_THAT(*r.error, ::testing::StartsWith(c.error_start));
    EXPECT_FALSE(r.metrics);
    EXPECT_FALSE(r.image);
  }

  // Any other element type converts unscaled (wrapping, as the element
  // conversion does).
  const auto code = clr_capture(images, bool_mask(1, 2, {1, 1}));
  const auto r = ChannelAnalysisMixin::_analyze_channel(*code, "CLR", "Code");
  ASSERT_TRUE(r.image);
  // 70000 does not fit into 16 bits and wraps to 4464; -1 wraps to 65535.
  EXPECT_EQ(r.image->at(0, 0), 70000 - 65536);
  EXPECT_EQ(r.image->at(0, 1), 65535);
}

// ---- NDVI ----

std::shared_ptr<CaptureSet> band_capture(std::optional<Image> nir, std::optional<Image> red) {
  // A band given as nullopt is not entered at all, which differs from an empty image: the first
  // leads to a KeyError, the second to a ValueError.
  ImageSet bands;
  if (nir) bands["NIR"] = *nir;
  if (red) bands["Red"] = *red;
  return std::make_shared<CaptureSet>("E1", nullptr, CaptureSet::Measurements{}, bands);
}

TEST(Ndvi, EachBandScaledByItsOwnMaximum) {
  struct Case {
    const char* name;
    Image nir, red;
    std::vector<float> expected;
  };
  // In the first row NIR 200 / 400 is 0.5 and Red 100 / 100 is 1, so the index is (0.5 - 1) / (0.5
  // + 1), about -0.333. Doubling NIR doubles its maximum too and cancels out. A pixel that is zero
  // in both bands would divide by zero and gives 0 instead. In the NaN row NIR stays 2 and 1, so
  // with Red at 1 the results are 1/3 and 0.
  const Case cases[] = {
      {"maxima 400 and 100",
       image_of<uint16_t>(1, 3, {200, 400, 0}),
       image_of<uint16_t>(1, 3, {100, 50, 0}),
       {(0.5f - 1.0f) / 1.5f, (1.0f - 0.5f) / 1.5f, 0.0f}},
      {"doubled NIR changes nothing",
       image_of<uint16_t>(1, 3, {400, 800, 0}),
       image_of<uint16_t>(1, 3, {100, 50, 0}),
       {(0.5f - 1.0f) / 1.5f, (1.0f - 0.5f) / 1.5f, 0.0f}},
      {"zero Red band",
       image_of<uint8_t>(1, 3, {5, 0, 9}),
       image_of<uint8_t>(1, 3, {0, 0, 0}),
       {1.0f, 0.0f, 1.0f}},
      {"both zero", image_of<float>(1, 2, {0, 0}), image_of<float>(1, 2, {0, 0}), {0.0f, 0.0f}},
      // NaN maximum: the band is not divided; NaN pixels give 0.
      {"NaN band",
       image_of<float>(1, 3, {kNaN, 2, 1}),
       image_of<float>(1, 3, {1, 1, 1}),
       {0.0f, 1.0f / 3.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image ndvi = NDVIMixin::_calculate_ndvi(*band_capture(c.nir, c.red));
    ASSERT_EQ(ndvi.dtype(), DType::Float32);
    // The loop below indexes `expected` by column, so the sizes must agree before it starts.
    ASSERT_EQ(ndvi.cols(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < ndvi.cols(); ++i) EXPECT_FLOAT_EQ(ndvi.row<float>(0)[i], c.expected[i]);
  }
  EXPECT_NEAR(NDVIMixin::_calculate_ndvi(*band_capture(image_of<uint16_t>(1, 2, {200, 400}),
                                                       image_of<uint16_t>(1, 2, {100, 0})))
                  .at(0, 0),
              -0.3333, 1e-4);
}

TEST(Ndvi, MissingEmptyOrMismatchedBands) {
  // With both bands absent the error names NIR, so that band is looked up first.
  try {
    NDVIMixin::_calculate_ndvi(*band_capture(std::nullopt, std::nullopt));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Band 'NIR' not found");
  }
  try {
    NDVIMixin::_calculate_ndvi(
        *band_capture(Image::zeros(0, 0, DType::UInt8), image_of<uint8_t>(1, 1, {1})));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Required bands (NIR, Red) not found");
  }
  // Both bands have two pixels, but one is a row and the other a column, and that is enough for
  // the error.
  EXPECT_THROW(NDVIMixin::_calculate_ndvi(
                   *band_capture(image_of<uint8_t>(1, 2, {1, 2}), image_of<uint8_t>(2, 1, {1, 2}))),
               ValueError);
}

}  // namespace
}  // namespace vx
