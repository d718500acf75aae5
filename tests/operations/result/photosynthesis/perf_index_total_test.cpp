/*
 * Checks PiTot, which combines a PIabs image and a delta R0 image per pixel as PIabs x delta R0 /
 * (1 - delta R0), then blanks what lies outside the display range. Each input comes from the
 * earlier results when they hold it and is otherwise computed, with VI and VJ resolved on the way.
 * Most tests put small one-row images into the earlier results and use a capture without PSD, so
 * that an unwanted calculation fails. Recorder replaces the calculations to expose their order and
 * arguments, and one test compares the real chain with the separate operations.
 */
#include "operations/result/photosynthesis/perf_index_total.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/perf_index_abs.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::FakeMeasurement;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kKey = "photosynthesis.perf_index_total";

// One row, one column per value, so a test can state its pixels as a plain list.
Image floats(const std::vector<float>& values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_32FC1);
  for (size_t i = 0; i < values.size(); ++i) m.at<float>(0, static_cast<int>(i)) = values[i];
  return Image(m, DType::Float32);
}
// Reads row 0 alone, which is enough for the one-row images used here.
std::vector<float> pixels(const Image& img) {
  std::vector<float> out;
  for (int c = 0; c < img.cols(); ++c) out.push_back(img.row<float>(0)[c]);
  return out;
}
// Compares exactly, except that NaN is matched by isnan, because NaN never equals itself. The size
// check comes first, since the loop indexes both vectors.
void expect_pixels(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// An earlier result as PiTot looks it up: the image lies under the same key as the operation that
// made it.
ResultRecord data_record(const std::string& key, const Image& image) {
  ResultRecord r;
  r.data = OrderedMap<std::string, Image>{};
  (*r.data)[key] = image;
  return r;
}

// A capture without any frame: nothing can be computed from it.
std::shared_ptr<CaptureSet> empty_capture() {
  CaptureSet::Measurements ms;
  // A CLR measurement is present but no PSD, so a calculation that needs PSD frames fails with its
  // own text.
  ms["CLR"] = std::make_shared<FakeMeasurement>("CLR", ImageSet{{"RGB", floats({0})}});
  return std::make_shared<CaptureSet>("E1P1N1", nullptr, std::move(ms));
}

// Calculations that record their calls; each result is a constant image
// naming its source (VI 1, VJ 2, delta R0 3, PIabs 4).
struct Recorder {
  std::vector<std::string> calls;

  // Reads the source number from the first pixel: a computed VJ gives "2", an earlier one in these
  // tests "12".
  static std::string name_of(const Image& img) {
    return img.empty() ? "?" : std::to_string(static_cast<int>(img.at(0, 0)));
  }
  PiTot::Calculations calculations() {
    PiTot::Calculations c;
    // "+auto" is added when the automatic contrast flag arrives, so the call list also proves that
    // the flag was passed on.
    c.vi = [this](const CaptureSet&, bool a) {
      calls.push_back(std::string("vi") + (a ? "+auto" : ""));
      return floats({1, 1});
    };
    c.vj = [this](const CaptureSet&, bool a) {
      calls.push_back(std::string("vj") + (a ? "+auto" : ""));
      return floats({2, 2});
    };
    // Logs which VI and VJ images arrive, so the test can tell earlier images from computed ones.
    // Its 0.5 result differs from the 0.25 of the earlier delta R0 record.
    c.delta_ro_param = [this](const CaptureSet&, const Image& vi, const Image& vj, bool a) {
      calls.push_back("delta(" + name_of(vi) + "," + name_of(vj) + ")" + (a ? "+auto" : ""));
      return floats({0.5f, 0.5f});
    };
    c.perf_index_abs = [this](const CaptureSet&, const Image& vj, bool a) {
      calls.push_back("pi_abs(" + name_of(vj) + ")" + (a ? "+auto" : ""));
      return floats({4, 4});
    };
    return c;
  }
};

TEST(PerfIndexTotal, ClassAttributes) {
  const OperationClass& cls = operation_class_of<PiTot>();
  EXPECT_EQ(cls.attributes()._operation_key, kKey);
  EXPECT_EQ(cls.attributes()._display_name, "Performance Index - Total");
  EXPECT_EQ(cls.attributes()._required_measurements, RequiredMeasurements::all({"PSD"}));
  // delta_ro_param is not among the required operations, though its result is used when the
  // earlier results hold one.
  EXPECT_EQ(cls.attributes()._required_operations,
            (std::vector<std::string>{"photosynthesis.perf_index_abs", "photosynthesis.vi",
                                      "photosynthesis.vj"}));
  EXPECT_EQ(cls.attributes()._category, "Photosynthesis");
  const auto params = cls.get_parameters();
  ASSERT_EQ(params.size(), 7u);
  EXPECT_EQ(params[0].description, "Include histogram plot");
  EXPECT_EQ(params[3].name, "colormap_name");
  EXPECT_EQ(params[3].default_value, Value("plasma"));
  EXPECT_EQ(params[5].name, "value_range");
  EXPECT_EQ(params[5].param_type, ParameterType::RANGE);
  EXPECT_EQ(params[5].default_value, Value::list({0, 25}));
  // The default limits are integers, not reals; EXPECT_EQ on the list alone might not show the
  // difference.
  EXPECT_TRUE(params[5].default_value.as_list()[0].is_int());
  EXPECT_EQ(params[5].min_value, Value(0));
  EXPECT_EQ(params[5].max_value, Value(100));
  EXPECT_TRUE(params[5].step.is_null());
}

// Which inputs come from the earlier results and which are computed, in
// which order, and with which images.
TEST(PerfIndexTotal, InputResolution) {
  // Earlier images hold 11, 12, 0.25 and 14 where the recorder returns 1, 2, 0.5 and 4, so each
  // number in a result or call has one possible source.
  const ResultRecord vi = data_record("photosynthesis.vi", floats({11, 11}));
  const ResultRecord vj = data_record("photosynthesis.vj", floats({12, 12}));
  const ResultRecord delta = data_record("photosynthesis.delta_ro_param", floats({0.25f, 0.25f}));
  const ResultRecord pi_abs = data_record("photosynthesis.perf_index_abs", floats({14, 14}));
  const ResultRecord failed = ResultRecord::failure("Failed to calculate delta_ro_param: x");
  // `calls` is the exact expected sequence; `delta_ro` and `pi_abs` are the first pixels of the
  // resolved inputs.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, const ResultRecord*>> previous;
    bool automatic;
    std::vector<std::string> calls;
    float delta_ro, pi_abs;
  };
  // The order is VI, VJ, delta R0, PIabs, leaving out what is at hand. In the last case the failed
  // delta R0 is computed again from a new VI (1) and the earlier VJ (12), and that same VJ goes on
  // to PIabs.
  const std::vector<Case> cases = {
      {"nothing earlier: VJ computed once, used twice",
       {},
       false,
       {"vi", "vj", "delta(1,2)", "pi_abs(2)"},
       0.5f,
       4},
      {"automatic contrast passed on",
       {},
       true,
       {"vi+auto", "vj+auto", "delta(1,2)+auto", "pi_abs(2)+auto"},
       0.5f,
       4},
      {"both inputs earlier: nothing computed",
       {{"photosynthesis.delta_ro_param", &delta}, {"photosynthesis.perf_index_abs", &pi_abs}},
       false,
       {},
       0.25f,
       14},
      {"delta R0 earlier: VI never looked at, VJ computed for PIabs",
       {{"photosynthesis.delta_ro_param", &delta}, {"photosynthesis.vi", &vi}},
       false,
       {"vj", "pi_abs(2)"},
       0.25f,
       4},
      {"delta R0 and VJ earlier",
       {{"photosynthesis.delta_ro_param", &delta}, {"photosynthesis.vj", &vj}},
       false,
       {"pi_abs(12)"},
       0.25f,
       4},
      {"VI and VJ earlier",
       {{"photosynthesis.vi", &vi}, {"photosynthesis.vj", &vj}},
       false,
       {"delta(11,12)", "pi_abs(12)"},
       0.5f,
       4},
      {"PIabs earlier: delta R0 from computed VI and VJ",
       {{"photosynthesis.perf_index_abs", &pi_abs}},
       false,
       {"vi", "vj", "delta(1,2)"},
       0.5f,
       14},
      {"a failed delta R0 counts as absent",
       {{"photosynthesis.delta_ro_param", &failed}, {"photosynthesis.vj", &vj}},
       false,
       {"vi", "delta(1,12)", "pi_abs(12)"},
       0.5f,
       4},
  };
  auto cap = empty_capture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResultMap previous;
    for (const auto& [key, record] : c.previous) previous[key] = *record;
    // New for each case, so calls do not add up across cases, and declared before `op`, which
    // refers to it.
    Recorder rec;
    const PiTot op(rec.calculations());
    // Resolves the inputs without combining them, so the inputs can be checked before blanking has
    // any effect.
    const PiTot::Inputs in = op.resolve_inputs(*cap, &previous, c.automatic);
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(in.delta_ro.at(0, 0), c.delta_ro);
    EXPECT_EQ(in.perf_index_abs.at(0, 0), c.pi_abs);
  }
}

TEST(PerfIndexTotal, EarlierImagesAreUsedAsTheyAre) {
  ResultMap previous;
  const Image delta = floats({0.5f, 0.75f});
  const Image pi_abs = floats({4, 2});
  previous["photosynthesis.delta_ro_param"] = data_record("photosynthesis.delta_ro_param", delta);
  previous["photosynthesis.perf_index_abs"] = data_record("photosynthesis.perf_index_abs", pi_abs);
  // The capture lacks every frame: nothing may be computed.
  PiTot op;
  const ResultRecord r = op.run(*empty_capture(), &previous, {});
  ASSERT_FALSE(r.error) << *r.error;
  // 4 x 0.5 / 0.5 = 4 and 2 x 0.75 / 0.25 = 6, with a mean of 5.
  expect_pixels(pixels(r.data->at(kKey)), {4, 6});
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(5.0));
  // The earlier images are not written.
  EXPECT_EQ(delta.at(0, 1), 0.75);
  EXPECT_EQ(pi_abs.at(0, 0), 4.0);
}

// Per pixel, with the default display range [0, 25].
TEST(PerfIndexTotal, PixelRules) {
  // One pixel per rule: `want` is the result for that PIabs and delta R0, NaN where the pixel is
  // blanked.
  struct Case {
    const char* label;
    float pi_abs, delta_ro, want;
  };
  // 10 x 0.9 / 0.1 = 90 lies outside [0, 25] and becomes NaN, whereas exactly 25 is inside. A
  // delta R0 near 1 would drive the divisor towards 0, so the bound 0.999 itself is already
  // invalid.
  const std::vector<Case> cases = {
      {"plain value", 10, 0.5f, 10},
      {"three", 1, 0.75f, 3},
      {"exactly 25 is kept", 25, 0.5f, 25},
      {"90 is blanked, not clipped to 25", 10, 0.9f, kNan},
      {"delta R0 at the 0.999 bound", 2, 0.999f, kNan},
      {"delta R0 saturated at 1", 2, 1.0f, kNan},
      {"delta R0 above 1", 2, 1.5f, kNan},
      {"delta R0 0", 2, 0.0f, kNan},
      {"delta R0 negative", 2, -0.25f, kNan},
      {"PIabs 0", 0, 0.5f, kNan},
      {"PIabs negative", -3, 0.5f, kNan},
      {"PIabs NaN", kNan, 0.5f, kNan},
      {"delta R0 NaN", 2, kNan, kNan},
      {"PIabs infinite", kInf, 0.5f, kNan},
  };
  // The cases become columns of a single image, so one run covers them and the statistics below
  // see them together.
  std::vector<float> pi, delta, want;
  for (const Case& c : cases) {
    pi.push_back(c.pi_abs);
    delta.push_back(c.delta_ro);
    want.push_back(c.want);
  }
  ResultMap previous;
  previous["photosynthesis.delta_ro_param"] =
      data_record("photosynthesis.delta_ro_param", floats(delta));
  previous["photosynthesis.perf_index_abs"] =
      data_record("photosynthesis.perf_index_abs", floats(pi));
  PiTot op;
  const ResultRecord r = op.run(*empty_capture(), &previous, {});
  ASSERT_FALSE(r.error) << *r.error;
  const std::vector<float> got = pixels(r.data->at(kKey));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // One pixel at a time, so that a failure is reported under the label of its case.
    expect_pixels({got[i]}, {cases[i].want});
  }
  // Blanked pixels take no part in the statistics or the histogram.
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(12.667));
  int64_t counted = 0;
  const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
  // Row 0 is the heading. Column 3 holds the count of a bin as text; columns 0 and 1 are its lower
  // and upper edge.
  for (size_t i = 1; i < rows.size(); ++i) counted += std::stoll(rows[i][3].as_text());
  EXPECT_EQ(counted, 3);
  // The bins span the display range, not the range of the data, whose smallest value is 3.
  EXPECT_EQ(rows[1][0], Value("0.0"));
  EXPECT_EQ(rows.back()[1], Value("25.0"));

  // A wider range keeps the value 90.
  const ResultRecord wide =
      op.run(*empty_capture(), &previous, {{"value_range", Value::list({0, 100})}});
  const float d = 0.9f;
  // The expected value repeats the calculation in float, with the same grouping, because 0.9f is
  // not exactly 0.9 and the comparison is exact.
  EXPECT_EQ(pixels(wide.data->at(kKey))[3], 10.0f * (d / (1.0f - d)));
}

TEST(PerfIndexTotal, AutomaticContrastBlanksOutsideThePercentiles) {
  ResultMap previous;
  // Delta R0 0.5 makes the factor 1, so the first five results equal their PIabs values 1 to 5.
  // The sixth has delta R0 0 and is invalid, so it must not shift the percentiles.
  previous["photosynthesis.delta_ro_param"] =
      data_record("photosynthesis.delta_ro_param", floats({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0}));
  previous["photosynthesis.perf_index_abs"] =
      data_record("photosynthesis.perf_index_abs", floats({1, 2, 3, 4, 5, 1}));
  PiTot op;
  const ResultRecord r =
      op.run(*empty_capture(), &previous, {{"apply_automatic_contrast", true}, {"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  // Percentiles 1.08 and 4.92 of 1..5: the ends are blanked, the rest kept.
  expect_pixels(pixels(r.data->at(kKey)), {kNan, 2, 3, 4, kNan, kNan});
  const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
  // The histogram takes the automatic limits as its outer edges.
  EXPECT_EQ(rows[1][0], Value("1.08"));
  EXPECT_EQ(rows.back()[1], Value("4.92"));

  // No valid pixel: the range falls back to value_range.
  previous["photosynthesis.delta_ro_param"] =
      data_record("photosynthesis.delta_ro_param", floats({1, 1}));
  previous["photosynthesis.perf_index_abs"] =
      data_record("photosynthesis.perf_index_abs", floats({1, 1}));
  const ResultRecord none =
      op.run(*empty_capture(), &previous, {{"apply_automatic_contrast", true}, {"bins", 10}});
  // No valid pixel is not an error: the run succeeds and the average is NaN.
  ASSERT_FALSE(none.error) << *none.error;
  const TableRows& fallback = std::get<TableRows>(*none.histogram_csv_data);
  EXPECT_EQ(fallback[1][0], Value("0.0"));
  EXPECT_EQ(fallback.back()[1], Value("25.0"));
  EXPECT_TRUE(std::isnan(none.metrics->at(kKey + ".average").as_real()));
}

TEST(PerfIndexTotal, Failures) {
  PiTot op;
  test::LogCapture logs;
  // Nothing earlier and no PSD: the first calculation, VI's, fails.
  ResultRecord r = op.run(*empty_capture(), nullptr, {});
  const std::string text =
      "Failed to calculate PERF_INDEX_TOTAL: PSD measurement not found in capture for VI "
      "calculation";
  ASSERT_TRUE(r.error);
  // The message of the inner calculation is kept and gets the prefix of this operation.
  EXPECT_EQ(*r.error, text);
  EXPECT_FALSE(r.data);
  std::vector<std::string> errors;
  for (const std::string& rec : logs.records()) {
    // Debug records are left out; a single error must remain, so the inner calculation does not
    // log the failure a second time.
    if (rec.rfind("DEBUG: ", 0) != 0) errors.push_back(rec);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR: " + text});

  // VI earlier: VJ is the next to be computed.
  ResultMap previous;
  // With VI at hand the failure moves on to VJ, which confirms the order in which the inputs are
  // resolved.
  previous["photosynthesis.vi"] = data_record("photosynthesis.vi", floats({0.5f}));
  r = op.run(*empty_capture(), &previous, {});
  EXPECT_EQ(*r.error,
            "Failed to calculate PERF_INDEX_TOTAL: PSD measurement not found in capture for VJ "
            "calculation");

  // Inputs of two shapes.
  previous.clear();
  previous["photosynthesis.delta_ro_param"] =
      data_record("photosynthesis.delta_ro_param", floats({0.5f, 0.5f}));
  previous["photosynthesis.perf_index_abs"] =
      data_record("photosynthesis.perf_index_abs", floats({1, 2, 3}));
  r = op.run(*empty_capture(), &previous, {});
  ASSERT_TRUE(r.error);
  // Just the prefix is compared, as the rest of the text comes from the step that failed.
  EXPECT_EQ(r.error->rfind("Failed to calculate PERF_INDEX_TOTAL: ", 0), 0u);

  // A value range of three numbers.
  previous["photosynthesis.perf_index_abs"] =
      data_record("photosynthesis.perf_index_abs", floats({1, 2}));
  r = op.run(*empty_capture(), &previous, {{"value_range", Value::list({0, 1, 2})}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Failed to calculate PERF_INDEX_TOTAL: ", 0), 0u);
}

// The chain computed here equals the chain of the four operations run
// before it.
TEST(PerfIndexTotal, ComputedChainMatchesEarlierOperations) {
  // A one-row uint16 image, the pixel type of loaded frames.
  auto frame = [](std::vector<int> v) {
    cv::Mat m(1, static_cast<int>(v.size()), CV_16UC1);
    for (size_t i = 0; i < v.size(); ++i) m.at<uint16_t>(0, static_cast<int>(i)) = v[i];
    return Image(m, DType::UInt16);
  };
  ImageSet images{{"F0", frame({100, 200, 100, 300})},
                  {"Fj", frame({300, 500, 150, 700})},
                  {"Fi", frame({500, 800, 180, 900})},
                  {"Fm", frame({1000, 1000, 200, 1200})}};
  CaptureSet::Measurements ms;
  // M0 has to be in the metadata, because the PIabs calculation rejects a capture without it.
  ms["PSD"] = std::make_shared<FakeMeasurement>("PSD", std::move(images), ValueMap{{"m0", 0.8}});
  const CaptureSet cap("E1P1N1", nullptr, std::move(ms));

  // Both settings matter: automatic contrast is also handed to the inner calculations, so it can
  // change the images that the final step receives.
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    const ParamMap params{{"apply_automatic_contrast", automatic}};
    ResultMap previous;
    VI vi;
    VJ vj;
    DeltaR0 delta;
    PERF_INDEX_ABS pi_abs;
    // The order counts: each operation gets the results so far, so delta R0 and PIabs can reuse
    // the VI and VJ images just stored.
    const std::vector<std::pair<std::string, ResultOperation*>> earlier = {
        {"photosynthesis.vi", &vi},
        {"photosynthesis.vj", &vj},
        {"photosynthesis.delta_ro_param", &delta},
        {"photosynthesis.perf_index_abs", &pi_abs}};
    for (const auto& [key, earlier_op] : earlier) {
      // The right side is evaluated before the entry is created, so an operation sees the results
      // of those before it and not an empty record of its own.
      previous[key] = earlier_op->run(cap, &previous, params);
      ASSERT_FALSE(previous[key].error) << *previous[key].error;
    }
    PiTot op;
    // `alone` computes its inputs inside the operation; `reused` takes them from `previous`.
    // Pixels and metrics have to agree exactly.
    const ResultRecord alone = op.run(cap, nullptr, params);
    const ResultRecord reused = op.run(cap, &previous, params);
    ASSERT_FALSE(alone.error) << *alone.error;
    ASSERT_FALSE(reused.error) << *reused.error;
    EXPECT_TRUE(alone.data->at(kKey).equals(reused.data->at(kKey)));
    EXPECT_EQ(alone.metrics, reused.metrics);
  }
}

TEST(PerfIndexTotal, BlankingLeavesAnImageHeldElsewhereAsItWas) {
  const Image held(cv::Mat(cv::Mat_<float>({1, 3}, {1.0f, 5.0f, 30.0f})), DType::Float32);
  // Passed as a copy while `held` is still in use, so the blanking must work on pixels of its own.
  // Limits 2 and 25 turn 1 and 30 into NaN and keep 5.
  const Image blanked = PiTot::blank_outside(held, 2, 25);
  EXPECT_TRUE(std::isnan(blanked.mat().at<float>(0, 0)));
  EXPECT_EQ(blanked.mat().at<float>(0, 1), 5);
  EXPECT_TRUE(std::isnan(blanked.mat().at<float>(0, 2)));
  EXPECT_EQ(held.mat().at<float>(0, 0), 1);  // the caller's pixels are untouched
  EXPECT_EQ(held.mat().at<float>(0, 2), 30);
  // An image handed over is blanked where it lies: the same pixels come back.
  Image own = held.clone();
  // Taken before the move, since `own` must not be read afterwards.
  const uchar* pixels = own.mat().data;
  const Image in_place = PiTot::blank_outside(std::move(own), 2, 25);
  // The same address shows that no new buffer was made for an image that nobody else holds.
  EXPECT_EQ(in_place.mat().data, pixels);
  EXPECT_TRUE(std::isnan(in_place.mat().at<float>(0, 0)));
  EXPECT_EQ(in_place.mat().at<float>(0, 1), 5);
  EXPECT_TRUE(std::isnan(in_place.mat().at<float>(0, 2)));
}

}  // namespace
}  // namespace vx
