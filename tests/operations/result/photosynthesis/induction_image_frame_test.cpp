/*
 * Exercises the run sequence and the pixel helpers shared by the induction image operations. The
 * first tests call static helpers of InductionImageOperation on tiny images: contrast bounds,
 * clipping, frame lookup and earlier results. Parameters and registration follow. The fixture then
 * supplies a PSD capture of known values, on which members run without earlier results while
 * names, texts, switches and pictures are checked. Failures are provoked with wrong arguments or
 * an empty capture, and the record is compared with the log.
 */
#include "operations/result/photosynthesis/induction_image_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/array_ops.h"
#include "core/errors.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/inv_f0_fi.h"
#include "operations/result/photosynthesis/inv_f0_fj.h"
#include "operations/result/photosynthesis/inv_fi_fm.h"
#include "operations/result/photosynthesis/perf_index_abs.h"
#include "operations/result/photosynthesis/perf_index_total.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"
#include "plot/figure.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using Op = InductionImageOperation;
using test::Grid;

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// 10 x 10 values 0 .. 99, then a row of NaN.
Image zero_to_99_with_nan_row() {
  cv::Mat m(11, 10, CV_32FC1);
  for (int i = 0; i < 110; ++i) m.at<float>(i / 10, i % 10) = i < 100 ? float(i) : kNaNf;
  return Image(m, DType::Float32);
}

TEST(InductionFrameContrast, PercentilesOfTheNumbersOverTheWholeImage) {
  const auto [lo, hi] = Op::contrast_bounds(zero_to_99_with_nan_row(), true, Op::unit_range());
  // The percentile sits at rank q x (n - 1) with linear interpolation: 0.02 x 99 = 1.98 and 0.98 x
  // 99 = 97.02 for the 100 numbers. If the NaN row counted, n would be 110 and the low rank 2.18.
  EXPECT_NEAR(lo, 1.98, 1e-12);
  EXPECT_NEAR(hi, 97.02, 1e-12);
  // bounded() applies the same bounds to the pixels: 0 rises to 1.98, 99 drops to 97.02, 5 is
  // untouched and NaN stays NaN.
  const InductionImage b = Op::bounded(zero_to_99_with_nan_row(), true, Op::unit_range());
  EXPECT_FLOAT_EQ(b.image.mat().at<float>(0, 0), 1.98f);
  EXPECT_FLOAT_EQ(b.image.mat().at<float>(0, 5), 5.0f);
  EXPECT_FLOAT_EQ(b.image.mat().at<float>(9, 9), 97.02f);
  EXPECT_TRUE(std::isnan(b.image.mat().at<float>(10, 0)));
}

TEST(InductionFrameContrast, PercentileAgreesWithTheArrayKit) {
  for (size_t n : {1u, 2u, 5u, 51u, 1000u}) {
    std::vector<double> v;
    // Gives unsorted values (0, 62, 27, 89, 54 before the division by 7) that repeat after 97
    // entries, so both ordering and ties are exercised.
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<double>((i * 7919) % 97) / 7.0);
    // An infinity among the numbers can turn an interpolation into infinity or NaN; both functions
    // must agree on that too.
    if (n > 2) v[n / 2] = std::numeric_limits<double>::infinity();
    for (double q : {0.0, 2.0, 50.0, 98.0, 100.0}) {
      // Each percentile works on a fresh copy, so v stays the same input for both functions and
      // for the next q.
      std::vector<double> work = v;
      const double expected = arr::percentile(v, q);
      const double got = Op::linear_percentile(work, q);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << n << " " << q;
      } else {
        EXPECT_EQ(got, expected) << n << " " << q;
      }
    }
  }
  // With no values there is no rank to read, and the answer is NaN rather than an error.
  std::vector<double> none;
  EXPECT_TRUE(std::isnan(Op::linear_percentile(none, 2.0)));
}

TEST(InductionFrameContrast, BoundsThatAreNotFiniteFallBackToTheRange) {
  const Image all_nan = test::float_image({{kNaNf, kNaNf}, {kNaNf, kNaNf}});
  // Differs from the unit range, so the result shows that the range passed in was used.
  const Value range = Value::list({0.2, 0.6});
  EXPECT_EQ(Op::contrast_bounds(all_nan, true, range), std::make_pair(0.2, 0.6));
  // An infinity at the 98th percentile's rank.
  const Image with_inf = test::float_image({{1.0f, kInf, kInf}});
  EXPECT_EQ(Op::contrast_bounds(with_inf, true, range), std::make_pair(0.2, 0.6));
  // Members without the fall-back get the NaN bounds.
  const auto [lo, hi] = Op::contrast_bounds(all_nan, true, range, /*fallback=*/false);
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  // Without automatic contrast the range is taken as it is.
  EXPECT_EQ(Op::contrast_bounds(with_inf, false, Value::list({0, 25})), std::make_pair(0.0, 25.0));
}

TEST(InductionFrameContrast, ValueRangeMustBeTwoNumbers) {
  // A wrong kind raises TypeError and a wrong count ValueError; type_error says which catch block
  // must be reached.
  struct Case {
    Value range;
    std::string message;
    bool type_error;
  };
  const std::vector<Case> cases = {
      {Value(), "value_range must be a list of two numbers, got nothing", true},
      {Value::list({1.0}), "value_range must be a list of two numbers, got 1 values", false},
      {Value::list({0, 1, 2}), "value_range must be a list of two numbers, got 3 values", false},
      {Value::list({"a", 1}), "value_range must hold two numbers, got a text", true},
  };
  const Image image = test::float_image({{0.5f}});
  for (const Case& c : cases) {
    try {
      Op::contrast_bounds(image, false, c.range);
      ADD_FAILURE() << c.message;
    } catch (const TypeError& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // With automatic contrast and finite percentiles the range is not used.
  EXPECT_NO_THROW(Op::contrast_bounds(image, true, Value()));
}

// An infinity counts as a number and drops to the high bound; only NaN passes through finite
// bounds unchanged. Crossed bounds act as if pixels were first raised to the low bound and then
// lowered to the high one: with 2 and 1, -1 goes to 2 and then 1, and 3 goes straight to 1.
TEST(InductionFrameClip, NumbersIntoTheBoundsNaNStays) {
  const Image image = test::float_image({{-1.0f, 0.5f, 2.0f, kNaNf, kInf}});
  EXPECT_EQ(test::pixels(Op::clip_image(image, 0.0, 1.0))[0], 0.0f);
  const std::vector<float> p = test::pixels(Op::clip_image(image, 0.0, 1.0));
  EXPECT_EQ(p[1], 0.5f);
  EXPECT_EQ(p[2], 1.0f);
  EXPECT_TRUE(std::isnan(p[3]));
  EXPECT_EQ(p[4], 1.0f);
  // A low bound above the high one: every number becomes the high bound.
  for (float x : test::pixels(Op::clip_image(test::float_image({{-1.0f, 3.0f}}), 2.0, 1.0)))
    EXPECT_EQ(x, 1.0f);
  // NaN bounds make every pixel NaN.
  for (float x : test::pixels(Op::clip_image(image, std::nan(""), std::nan(""))))
    EXPECT_TRUE(std::isnan(x));
  // The input is not written.
  EXPECT_EQ(image.mat().at<float>(0, 0), -1.0f);
}

TEST(InductionFramePixels, FramesOfTwoShapesFail) {
  // Shapes are given as (rows, columns) and images are numbered from 1 in argument order: the
  // third argument, with 2 rows, is reported against the first.
  const Image a = Image::zeros(3, 3, DType::UInt16);
  const Image b = Image::zeros(2, 3, DType::UInt16);
  try {
    Op::relative_variable_fluorescence(a, a, b);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Input image 1 (3, 3) and input image 3 (2, 3) differ in shape");
  }
}

TEST(InductionFramePrevious, OnlyAStoredImageCounts) {
  // The helper answers with nothing in each of these states: no results at all, no such key, a
  // failed record, a record without data, data under another key, and an empty image. A caller
  // therefore needs a single check before using the map.
  const Image sentinel = test::float_image({{0.42f}});
  ResultMap previous;
  EXPECT_FALSE(Op::previous_image(nullptr, "photosynthesis.vj"));
  EXPECT_FALSE(Op::previous_image(&previous, "photosynthesis.vj"));
  previous["photosynthesis.vj"] = ResultRecord::failure("Failed to calculate VJ: x");
  EXPECT_FALSE(Op::previous_image(&previous, "photosynthesis.vj"));
  previous["photosynthesis.vj"] = ResultRecord{};
  EXPECT_FALSE(Op::previous_image(&previous, "photosynthesis.vj"));
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vi", sentinel);
  EXPECT_FALSE(Op::previous_image(&previous, "photosynthesis.vj"));
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vj", Image());
  EXPECT_FALSE(Op::previous_image(&previous, "photosynthesis.vj"));
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vj", sentinel);
  const auto found = Op::previous_image(&previous, "photosynthesis.vj");
  ASSERT_TRUE(found);
  // The stored image is handed over without a copy, so writing to its pixels would change the
  // earlier operation's record.
  EXPECT_TRUE(found->shares_buffer_with(sentinel));
}

TEST(InductionFrameFetch, AMissingImageIsAbsent) {
  ImageSet images;
  images["F0"] = Image::zeros(2, 2, DType::UInt16);
  // A name that is present with an empty image counts as missing, just like Fm, which is not there
  // at all.
  images["Fj"] = Image();
  const test::FakeMeasurement psd("PSD", images);
  EXPECT_TRUE(Op::fetch_frame(psd, "F0"));
  EXPECT_FALSE(Op::fetch_frame(psd, "Fj"));
  EXPECT_FALSE(Op::fetch_frame(psd, "Fm"));
}

TEST(InductionFrameParameters, TheSevenParametersOfVJ) {
  // The checks below address parameters by position, so a parameter inserted anywhere but at the
  // end shifts them, and the count of 7 has to follow.
  const std::vector<OperationParameter> p = VJ::_parameters();
  ASSERT_EQ(p.size(), 7u);
  const std::vector<std::string> names = {
      "include_histogram",        "bins",        "include_csv", "colormap_name",
      "apply_automatic_contrast", "value_range", "stretch"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p[i].name, names[i]);
  EXPECT_EQ(p[0].description, "Include histogram plot for VJ values");
  EXPECT_EQ(p[1].default_value, Value(256));
  EXPECT_EQ(p[1].min_value, Value(10));
  EXPECT_EQ(p[1].max_value, Value(1000));
  EXPECT_EQ(p[2].description, "Include CSV data for histogram (only if histogram enabled)");
  EXPECT_EQ(p[3].param_type, ParameterType::CHOICE);
  EXPECT_EQ(p[3].default_value, Value("Fv/fm Brenlow"));
  // The fluorescence index operations give their choices as a plain list; here the colour maps
  // come as a map with named entries.
  ASSERT_TRUE(p[3].choices.is_map());
  EXPECT_TRUE(p[3].choices.contains("custom_colormaps"));
  EXPECT_EQ(p[4].default_value, Value(false));
  EXPECT_EQ(p[4].description,
            "Whether to apply automatic contrast to the colormap visualization (using 2nd and "
            "98th percentiles of the signal image). \nUSE WITH CAUTION: automatic contrast may "
            "produce inconsistent visualizations across different experiments and is not "
            "recommended for quantitative comparisons. This option overrides the value_range "
            "parameter if enabled.");
  EXPECT_EQ(p[5].param_type, ParameterType::FLOAT_RANGE);
  EXPECT_EQ(p[5].default_value, Value::list({0.0, 1.0}));
  EXPECT_EQ(p[5].step, Value(0.01));
  EXPECT_EQ(p[6].default_value, Value(10));
  EXPECT_EQ(p[6].description, "Stretch factor for colormap (10=no stretch)");

  // The performance index shows which settings a member can vary: a RANGE from 0 to 25 with a
  // limit of 100 and no step, in place of the FLOAT_RANGE with step 0.01 that VJ has.
  const std::vector<OperationParameter> pi = PERF_INDEX_ABS::_parameters();
  EXPECT_EQ(pi[0].description, "Include histogram plot");
  EXPECT_EQ(pi[3].default_value, Value("magma"));
  EXPECT_EQ(pi[5].param_type, ParameterType::RANGE);
  EXPECT_EQ(pi[5].default_value, Value::list({0, 25}));
  EXPECT_EQ(pi[5].max_value, Value(100));
  EXPECT_TRUE(pi[5].step.is_null());
  EXPECT_EQ(DeltaR0::_parameters()[3].default_value, Value("gnuplot2"));
}

// The four members registered with their attributes.
TEST(InductionFrameRegistry, MembersAndTheirDependencies) {
  // nullopt means that no required operations are declared. Where they are, the order matters:
  // delta_ro_param lists vi before vj.
  struct Case {
    std::string key, display_name;
    std::optional<std::vector<std::string>> required;
  };
  const std::vector<Case> cases = {
      {"photosynthesis.vj", "VJ (Variable Fluorescence at J - step)", std::nullopt},
      {"photosynthesis.vi", "VI (Variable Fluorescence at I - step)", std::nullopt},
      {"photosynthesis.delta_ro_param", "Delta R0",
       std::vector<std::string>{"photosynthesis.vi", "photosynthesis.vj"}},
      {"photosynthesis.perf_index_abs", "Performance Index - Absorption",
       std::vector<std::string>{"photosynthesis.vj"}},
  };
  for (const Case& c : cases) {
    const ResultOperationInfoPtr info = get_result_operation_info(c.key);
    EXPECT_EQ(info->display_name, c.display_name);
    EXPECT_EQ(info->category, "Photosynthesis");
    EXPECT_EQ(info->required_measurements, RequiredMeasurements::all({"PSD"}));
    EXPECT_EQ(info->required_operations, c.required);
    EXPECT_EQ(info->operation_class->attributes()._category, "Photosynthesis");
  }
}

// Supplies a 3 x 3 PSD capture whose first two rows are uniform. There VJ is (250 - 100) / (600 -
// 100) = 0.3 and VI is (400 - 100) / 500 = 0.6, from which delta R0 follows as (1 - 0.6) / (1 -
// 0.3) = 4/7.
class InductionFrameRun : public ::testing::Test {
 protected:
  // Every member has values here: VJ 0.3, VI 0.6, delta R0 4/7, PIabs
  // 0.8333 x 5 x 0.7 / 0.8 (and somewhat different values in row 2).
  std::shared_ptr<CaptureSet> capture(const std::string& name = "E1P1N1_A") {
    test::PsdFrames f;
    f.name = name;
    // The last row varies by column so that the maps are not constant: VJ there is 160 / 500 =
    // 0.32, 150 / 480 = 0.3125 and 140 / 460, about 0.304.
    f.f0 = Grid{{100, 100, 100}, {100, 100, 100}, {100, 120, 140}};
    f.fj = Grid{{250, 250, 250}, {250, 250, 250}, {260, 270, 280}};
    f.fi = Grid{{400, 400, 400}, {400, 400, 400}, {410, 420, 430}};
    f.fm = test::filled(600);
    auto psd = test::load_psd(dir_.path(), f);
    // Set by hand after loading; it is the divisor 0.8 in the PIabs figure above.
    psd->metadata()["m0"] = 0.8;
    return test::capture_of(psd, name);
  }
  // A member rather than a local of capture(), so the directory object lives until the test ends.
  test::TempDir dir_;
};

// make builds a fresh operation for each run. key names the metrics and the data entry, stem the
// images, and label goes into figure texts and error prefixes.
struct Member {
  std::function<std::unique_ptr<ResultOperation>()> make;
  std::string key, stem, label;
};

// Labels are the wording of titles and errors and need not match the registered display name:
// delta_ro_param is registered as "Delta R0".
std::vector<Member> members() {
  return {
      {[] { return std::make_unique<VJ>(); }, "photosynthesis.vj", "vj", "VJ"},
      {[] { return std::make_unique<VI>(); }, "photosynthesis.vi", "vi", "VI"},
      {[] { return std::make_unique<DeltaR0>(); }, "photosynthesis.delta_ro_param",
       "delta_ro_param", "delta_ro_param"},
      {[] { return std::make_unique<PERF_INDEX_ABS>(); }, "photosynthesis.perf_index_abs",
       "perf_index_abs", "PERF_INDEX_ABS"},
      {[] { return std::make_unique<PiTot>(); }, "photosynthesis.perf_index_total",
       "perf_index_total", "PERF_INDEX_TOTAL"},
      {[] { return std::make_unique<OneMinusF0OverFi>(); }, "photosynthesis.inv_f0_fi", "inv_f0_fi",
       "1 - F0/Fi"},
      {[] { return std::make_unique<OneMinusF0OverFj>(); }, "photosynthesis.inv_f0_fj", "inv_f0_fj",
       "1 - F0/Fj"},
      {[] { return std::make_unique<OneMinusFiOverFm>(); }, "photosynthesis.inv_fi_fm", "inv_fi_fm",
       "1 - Fi/Fm"},
  };
}

std::vector<std::string> keys_of(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Serves the data and images maps, whose value types differ. The tests compare the result as a
// list, so iteration order counts.
template <class V>
std::vector<std::string> keys_of(const OrderedMap<std::string, V>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST_F(InductionFrameRun, RecordNamesAndTextsOfEveryMember) {
  const auto cap = capture();
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // No earlier results are passed, so members that declare required operations must work out
    // those values from the capture themselves.
    const ResultRecord r = m.make()->run(*cap, nullptr, {{"bins", 10}});
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.metrics && r.data && r.images && r.histogram_csv_data);
    EXPECT_EQ(keys_of(*r.metrics), (std::vector<std::string>{m.key + ".average", m.key + ".std",
                                                             m.key + ".histogram.bins"}));
    EXPECT_EQ(r.metrics->at(m.key + ".histogram.bins"), Value(10));
    EXPECT_EQ(keys_of(*r.data), std::vector<std::string>{m.key});
    EXPECT_EQ(r.data->at(m.key).dtype(), DType::Float32);
    EXPECT_EQ(keys_of(*r.images),
              (std::vector<std::string>{m.stem + "_colormap", m.stem + "_histogram"}));
    const Image& picture = std::get<Image>(r.images->at(m.stem + "_colormap"));
    EXPECT_EQ(picture.dtype(), DType::UInt8);
    EXPECT_EQ(picture.channels(), 3);
    EXPECT_GT(picture.rows(), 3);  // legend and caption below the 3 x 3 picture
    const FigurePtr figure = std::get<FigurePtr>(r.images->at(m.stem + "_histogram"));
    EXPECT_EQ(figure->axes.title, m.label + " Distribution");
    EXPECT_EQ(figure->axes.x.label, m.label + " Value");
    const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], (ValueList{"Bin_Start", "Bin_End", "Bin_Center", "Count"}));
  }
}

TEST_F(InductionFrameRun, HistogramFlagsDecideBinsTableAndFigure) {
  struct Case {
    bool histogram, csv;
  };
  const auto cap = capture();
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.histogram) + std::to_string(c.csv));
    const ResultRecord r =
        VJ().run(*cap, nullptr, {{"include_histogram", c.histogram}, {"include_csv", c.csv}});
    ASSERT_FALSE(r.error);
    // Either switch needs the histogram computed, so the bins metric is missing only when both are
    // off.
    EXPECT_EQ(r.metrics->contains("photosynthesis.vj.histogram.bins"), c.histogram || c.csv);
    // The default of 256 bins and the header make 257 rows; without csv the table is present but
    // empty.
    EXPECT_EQ(std::get<TableRows>(*r.histogram_csv_data).size(), c.csv ? 257u : 0u);
    EXPECT_EQ(r.images->contains("vj_histogram"), c.histogram);
    EXPECT_TRUE(r.images->contains("vj_colormap"));
  }
}

TEST_F(InductionFrameRun, TheCaptionNamesTheExperiment) {
  // Two captures that differ only in the part of the name after "_".
  const ResultRecord a = VJ().run(*capture("E1P1N1_A"), nullptr, {});
  const ResultRecord b = VJ().run(*capture("E1P1N1_B"), nullptr, {});
  const ResultRecord c = VJ().run(*capture("E2P1N1_A"), nullptr, {});
  for (const ResultRecord* rec : {&a, &b, &c}) ASSERT_FALSE(rec->error) << *rec->error;
  // The frames of the three captures hold the same values, so a difference in pixels can come only
  // from the caption: the part before "_" is E1P1N1 for the first two and E2P1N1 for the third.
  const Image& pa = std::get<Image>(a.images->at("vj_colormap"));
  EXPECT_TRUE(pa.equals(std::get<Image>(b.images->at("vj_colormap"))));
  EXPECT_FALSE(pa.equals(std::get<Image>(c.images->at("vj_colormap"))));
}

// Arguments are read inside the failure handler, in the order of the run's
// steps: the calculation, then the picture (colormap_name, stretch), then the
// histogram (include_histogram, include_csv, bins).
TEST_F(InductionFrameRun, WrongArgumentsFailWithTheMembersPrefix) {
  const auto cap = capture();
  const auto empty = test::empty_capture();
  struct Case {
    // Not owned: cap and empty above keep the captures alive while the cases are used.
    const CaptureSet* capture;
    ParamMap params;
    std::string error;  // after the member's prefix
  };
  // The case with both bins and stretch wrong must name stretch, which is read first, and the one
  // on the empty capture must report the measurement before bins is looked at.
  const std::vector<Case> cases = {
      {cap.get(), {{"bins", "many"}}, "Parameter 'bins': expected a whole number, got a text"},
      {cap.get(),
       {{"colormap_name", 3}},
       "Parameter 'colormap_name': expected a text, got a whole number"},
      {cap.get(),
       {{"stretch", Value::list({1})}},
       "Parameter 'stretch': expected a whole number, got a list"},
      {cap.get(),
       {{"bins", "many"}, {"stretch", "wide"}},
       "Parameter 'stretch': expected a whole number, got a text"},
      {empty.get(), {{"bins", "many"}}, "PSD measurement not found"},
  };
  for (const Member& m : members()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(m.key + " " + c.error);
      test::LogCapture logs;
      ResultRecord r;
      // Here even a wrong kind of argument ends in a failure record, whereas the fluorescence
      // index operations raise TypeError for it.
      ASSERT_NO_THROW(r = m.make()->run(*c.capture, nullptr, c.params));
      ASSERT_TRUE(r.error);
      const std::string prefix = "Failed to calculate " + m.label + ": ";
      // Compares the beginning alone, as the messages for the empty capture go on with words that
      // depend on the member.
      EXPECT_EQ(r.error->rfind(prefix + c.error, 0), 0u) << *r.error;
      // One failure gives one problem record: the full error text at ERROR level. The log capture
      // is made anew for each case so that earlier failures don't add to it.
      EXPECT_EQ(test::problem_records(logs), std::vector<std::string>{"ERROR: " + *r.error});
    }
  }
}

TEST_F(InductionFrameRun, FractionalStretchIsTruncatedAndUnknownKeywordsIgnored) {
  const auto cap = capture();
  // 10.9 is cut to 10, the default, so the picture must equal that of a run without arguments.
  const ResultRecord r = VJ().run(*cap, nullptr, {{"stretch", 10.9}, {"unknown", 1}});
  const ResultRecord s = VJ().run(*cap, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_TRUE(std::get<Image>(r.images->at("vj_colormap"))
                  .equals(std::get<Image>(s.images->at("vj_colormap"))));
}

TEST(InductionFrameFailures, MessagesWithAndWithoutPrefix) {
  const auto empty = test::empty_capture();
  // raised is the text thrown by the calculation itself, record the prefix that run() puts before
  // it.
  struct Case {
    std::function<std::unique_ptr<ResultOperation>()> make;
    std::function<void()> calculate;
    std::string record, raised;
  };
  // delta_ro_param reports the VI message, since its calculation needs VI and the missing PSD is
  // met there first.
  const std::vector<Case> cases = {
      {[] { return std::make_unique<VJ>(); }, [&] { VJ::_calculate_vj(*empty); },
       "Failed to calculate VJ: ", "PSD measurement not found in capture for VJ calculation"},
      {[] { return std::make_unique<VI>(); }, [&] { VI::_calculate_vi(*empty); },
       "Failed to calculate VI: ", "PSD measurement not found in capture for VI calculation"},
      {[] { return std::make_unique<DeltaR0>(); },
       [&] { DeltaR0::_calculate_delta_ro_param(*empty); }, "Failed to calculate delta_ro_param: ",
       "PSD measurement not found in capture for VI calculation"},
      {[] { return std::make_unique<PERF_INDEX_ABS>(); },
       [&] { PERF_INDEX_ABS::_calculate_perf_index_abs(*empty); },
       "Failed to calculate PERF_INDEX_ABS: ",
       "PSD measurement not found for PERF_INDEX_ABS calculation"},
  };
  for (const Case& c : cases) {
    try {
      // Called directly, the calculation throws a ValueError without a prefix; adding the prefix,
      // logging and making the record are left to run().
      c.calculate();
      ADD_FAILURE() << c.raised;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.raised);
    }
    test::LogCapture logs;
    const ResultRecord r = c.make()->run(*empty, nullptr, {});
    EXPECT_EQ(r.error, c.record + c.raised);
    // A failed record holds the error alone, with no partial output.
    EXPECT_FALSE(r.metrics || r.data || r.images || r.histogram_csv_data);
    EXPECT_EQ(test::problem_records(logs),
              std::vector<std::string>{"ERROR: " + c.record + c.raised});
  }
}

}  // namespace
}  // namespace vx
