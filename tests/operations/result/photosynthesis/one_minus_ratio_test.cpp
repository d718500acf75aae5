// The three complement images 1 - F0/Fi, 1 - F0/Fj and 1 - Fi/Fm.
#include "operations/result/photosynthesis/one_minus_ratio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "operations/result/photosynthesis/inv_f0_fi.h"
#include "operations/result/photosynthesis/inv_f0_fj.h"
#include "operations/result/photosynthesis/inv_fi_fm.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::bool_image;
using test::FakeMeasurement;

// One member and what sets it apart.
struct Member {
  // The frames in num and den enter as 1 - num / den, and the tests build expected messages from
  // label, num and den. fallback tells whether automatic contrast without a valid pixel returns to
  // value_range instead of keeping NaN bounds.
  std::string key, label, stem, num, den;
  bool fallback;
  const OperationClass* cls;
};

std::vector<Member> members() {
  // The order matters, because some tests pick a member by index: 0 is the one without the
  // fallback. The addresses point at the objects operation_class_of refers to, so the copies made
  // of a Member share them.
  return {
      {"photosynthesis.inv_f0_fi", "1 - F0/Fi", "inv_f0_fi", "F0", "Fi", false,
       &operation_class_of<OneMinusF0OverFi>()},
      {"photosynthesis.inv_f0_fj", "1 - F0/Fj", "inv_f0_fj", "F0", "Fj", true,
       &operation_class_of<OneMinusF0OverFj>()},
      {"photosynthesis.inv_fi_fm", "1 - Fi/Fm", "inv_fi_fm", "Fi", "Fm", true,
       &operation_class_of<OneMinusFiOverFm>()},
  };
}

Image row_frame(const std::vector<int>& values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_16UC1);
  // Values are narrowed to uint16 on assignment, so they must lie between 0 and 65535.
  for (size_t i = 0; i < values.size(); ++i) m.at<uint16_t>(0, static_cast<int>(i)) = values[i];
  return Image(m, DType::UInt16);
}

// A PSD capture whose numerator and denominator frames of `m` are given;
// the other named frames are filled with 1.
std::shared_ptr<CaptureSet> psd_capture(const Member& m, const std::vector<int>& a,
                                        const std::vector<int>& b) {
  ImageSet images;
  for (const char* name : {"F0", "Fj", "Fi", "Fm"}) {
    // The filler rows take their length from the numerator row, so the denominator row must be
    // equally long for the frames to share one shape.
    images[name] = row_frame(std::vector<int>(a.size(), 1));
  }
  // Replaces two of the filler frames. This has to come after the loop, which would otherwise
  // overwrite the given rows with 1.
  images[m.num] = row_frame(a);
  images[m.den] = row_frame(b);
  CaptureSet::Measurements ms;
  ms["PSD"] = std::make_shared<FakeMeasurement>("PSD", std::move(images));
  return std::make_shared<CaptureSet>("E1P1N1_x", nullptr, std::move(ms));
}

std::vector<float> pixels(const Image& img) {
  std::vector<float> out;
  // Reads the first row alone, which is the whole image for frames built by row_frame, and expects
  // float pixels.
  for (int c = 0; c < img.cols(); ++c) out.push_back(img.row<float>(0)[c]);
  return out;
}

class InvRatios : public ::testing::Test {
 protected:
  ResultRecord run(const Member& m, const CaptureSet& cap, const ParamMap& params = {},
                   const ResultMap* previous = nullptr) {
    // Each run gets a fresh operation from the class object, so nothing can carry over from one
    // member or case to the next through the instance.
    auto op = m.cls->create_result_operation();
    logs_.clear();
    return op->run(cap, previous, params);
  }
  // The records above debug level.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const std::string& r : logs_.records()) {
      // Dropping the debug lines lets a test compare the whole remaining list, which also proves
      // that no further message was logged.
      if (r.rfind("DEBUG: ", 0) != 0) out.push_back(r);
    }
    return out;
  }
  // The reference points into the record, so the record must outlive it. The data must be set,
  // which is why callers first assert that there is no error.
  static const Image& data(const Member& m, const ResultRecord& r) { return r.data->at(m.key); }
  test::LogCapture logs_;
};

TEST_F(InvRatios, ClassAttributes) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    EXPECT_EQ(m.cls->attributes()._operation_key, m.key);
    EXPECT_EQ(m.cls->attributes()._display_name, m.label);
    EXPECT_EQ(m.cls->attributes()._description,
              "Calculate " + m.label + ": " + m.label + " = 1 - (" + m.num + " / " + m.den + ")");
    EXPECT_EQ(m.cls->attributes()._required_measurements, RequiredMeasurements::all({"PSD"}));
    EXPECT_EQ(m.cls->attributes()._category, "Photosynthesis");
    EXPECT_FALSE(m.cls->attributes()._required_operations);
    const auto params = m.cls->get_parameters();
    std::vector<std::string> names;
    for (const auto& p : params) names.push_back(p.name);
    // The order is part of the check, and the indices 0, 3 and 5 used below rely on it.
    EXPECT_EQ(names,
              (std::vector<std::string>{"include_histogram", "bins", "include_csv", "colormap_name",
                                        "apply_automatic_contrast", "value_range", "stretch"}));
    EXPECT_EQ(params[0].description, "Include histogram plot for " + m.label + " values");
    EXPECT_EQ(params[3].default_value, Value("Fv/fm Brenlow"));
    EXPECT_EQ(params[5].param_type, ParameterType::FLOAT_RANGE);
    EXPECT_EQ(params[5].default_value, Value::list({0.0, 1.0}));
    EXPECT_EQ(params[5].min_value, Value(0.0));
    EXPECT_EQ(params[5].max_value, Value(1.0));
    EXPECT_EQ(params[5].step, Value(0.01));
  }
}

// Per pixel: known values, F0 = 0 giving 1.0, and the invalid pixels
// (equal, reversed, zero denominator).
TEST_F(InvRatios, PixelValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // The first three pixels all have the ratio 0.25 and give 0.75, and 0 / 500 gives 1.0. The
    // last three are invalid: 500 / 500 is equal, 700 / 600 is reversed and 0 / 0 has no
    // denominator.
    auto cap = psd_capture(m, {250, 200, 300, 0, 500, 700, 0}, {1000, 800, 1200, 500, 500, 600, 0});
    const ResultRecord r = run(m, *cap);
    ASSERT_FALSE(r.error) << *r.error;
    const Image& img = data(m, r);
    EXPECT_EQ(img.dtype(), DType::Float32);
    EXPECT_EQ(img.shape_text(), "(1, 7)");
    const std::vector<float> got = pixels(img);
    const std::vector<float> want = {0.75f, 0.75f, 0.75f, 1.0f, nan, nan, nan};
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      // NaN is unequal to itself, so it needs its own test. The valid values 0.75 and 1.0 are
      // exact in float and can be compared directly.
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_EQ(got[i], want[i]);
      }
    }
    // (0.75 * 3 + 1) / 4, population std over the four numbers.
    EXPECT_EQ(r.metrics->at(m.key + ".average"), Value(0.812));
    EXPECT_EQ(r.metrics->at(m.key + ".std"), Value(0.108));
    EXPECT_EQ(r.metrics->at(m.key + ".histogram.bins"), Value(256));
    std::vector<std::string> names;
    for (const auto& [name, picture] : *r.images) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{m.stem + "_colormap", m.stem + "_histogram"}));
    ASSERT_TRUE(std::holds_alternative<TableRows>(*r.histogram_csv_data));
    // One header row and a row for each of the 256 default bins.
    EXPECT_EQ(std::get<TableRows>(*r.histogram_csv_data).size(), 257u);
  }
}

TEST_F(InvRatios, ValueRangeClips) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // The unclipped values are 0.75 and 1.0. Both lie above the upper bound 0.6, so both pixels
    // and the average become 0.6.
    auto cap = psd_capture(m, {250, 0}, {1000, 10});
    const ResultRecord r = run(m, *cap, {{"value_range", Value::list({0.2, 0.6})}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(pixels(data(m, r)), (std::vector<float>{0.6f, 0.6f}));
    EXPECT_EQ(r.metrics->at(m.key + ".average"), Value(0.6));
    const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
    // Row 0 is the header. The first bin must start at the lower bound and the last one end at the
    // upper bound, so the histogram spans value_range and not the data.
    EXPECT_EQ(rows[1][0], Value("0.2"));
    EXPECT_EQ(rows.back()[1], Value("0.6"));
  }
}

TEST_F(InvRatios, MissingInputs) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // No PSD measurement: the frame's prefixed failure, logged once.
    CaptureSet::Measurements other;
    // A capture with a different measurement type makes the lookup of PSD fail while the capture
    // itself is not empty.
    other["PSL"] = std::make_shared<FakeMeasurement>("PSL", ImageSet{{"Fs_prime", row_frame({1})}});
    const CaptureSet no_psd("E1P1N1", nullptr, std::move(other));
    ResultRecord r = run(m, no_psd);
    const std::string text = "Failed to calculate " + m.label +
                             ": PSD measurement not found in capture for " + m.label +
                             " calculation";
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, text);
    EXPECT_FALSE(r.metrics);
    EXPECT_EQ(records(), std::vector<std::string>{"ERROR: " + text});

    // A missing frame: the unprefixed record, and only the measurement's own
    // log lines (both frames are asked for).
    for (const std::string& missing : {m.num, m.den}) {
      SCOPED_TRACE(missing);
      // The set is copied out of the temporary capture before that is destroyed, so a frame can be
      // erased from it freely.
      ImageSet images = psd_capture(m, {1}, {2})->get_measurement("PSD")->images();
      images.erase(missing);
      CaptureSet::Measurements ms;
      ms["PSD"] = std::make_shared<FakeMeasurement>("PSD", std::move(images));
      const CaptureSet cap("E1P1N1", nullptr, std::move(ms));
      r = run(m, cap);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(*r.error, "Required images (" + m.num + ", " + m.den +
                              ") not found in PSD measurement for " + m.label + " calculation");
      EXPECT_FALSE(r.metrics);
      // The list holds the measurement's line for the one missing frame and nothing else: unlike
      // the missing PSD above, this refusal is not logged by the operation itself.
      EXPECT_EQ(records(),
                std::vector<std::string>{"ERROR: Image " + missing + " not found in measurement"});
    }
  }
}

// Automatic contrast on an image without a valid pixel: 1 - F0/Fi keeps the
// NaN bounds (its histogram then fails), the other two fall back to
// value_range.
TEST_F(InvRatios, AutomaticContrastWithoutValidPixels) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // 5 / 5 is equal and 9 / 3 is reversed, so both pixels are NaN and there is nothing to take
    // percentiles from.
    auto cap = psd_capture(m, {5, 9}, {5, 3});
    const ResultRecord r = run(m, *cap, {{"apply_automatic_contrast", true}});
    if (m.fallback) {
      ASSERT_FALSE(r.error) << *r.error;
      // Having no valid pixel is not an error for these members: the statistics come out as NaN
      // and the record still succeeds.
      EXPECT_TRUE(std::isnan(r.metrics->at(m.key + ".average").as_real()));
      EXPECT_TRUE(std::isnan(r.metrics->at(m.key + ".std").as_real()));
      const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
      // The bounds are those of the default value_range, 0 to 1, and every bin counts zero. The
      // loop starts at 1 to skip the header row.
      EXPECT_EQ(rows[1][0], Value("0.0"));
      EXPECT_EQ(rows.back()[1], Value("1.0"));
      for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][3], Value("0"));
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->rfind("Failed to calculate 1 - F0/Fi: ", 0), 0u) << *r.error;
      EXPECT_TRUE(logs_.has("ERROR", *r.error));
    }
  }
}

// With both histogram flags off, the NaN bounds of 1 - F0/Fi reach only the
// statistics and the picture; the picture is still drawn.
TEST_F(InvRatios, NanBoundsWithoutHistogram) {
  // The member is copied because the vector returned by members() is gone at the end of this
  // statement; a reference would dangle.
  const Member m = members()[0];
  // One pixel for each kind of invalid input: equal, reversed and zero denominator.
  auto cap = psd_capture(m, {5, 9, 1}, {5, 3, 0});
  for (const char* cmap : {"Fv/fm Brenlow", "viridis"}) {
    SCOPED_TRACE(cmap);
    const ResultRecord r = run(m, *cap,
                               {{"apply_automatic_contrast", true},
                                {"include_histogram", false},
                                {"include_csv", false},
                                {"colormap_name", cmap},
                                {"stretch", 3}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(std::isnan(r.metrics->at(m.key + ".average").as_real()));
    // The bins metric belongs to the histogram, so it must be absent when neither the plot nor the
    // table is wanted.
    EXPECT_FALSE(r.metrics->count(m.key + ".histogram.bins"));
    ASSERT_EQ(r.images->size(), 1u);
    const Image& picture = std::get<Image>(r.images->at("inv_f0_fi_colormap"));
    EXPECT_EQ(picture.dtype(), DType::UInt8);
    EXPECT_EQ(picture.channels(), 3);
    // The drawn picture must be at least as wide as the three-pixel image.
    EXPECT_GE(picture.cols(), 3);
  }
}

TEST_F(InvRatios, AutomaticContrastWithValidPixels) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // 1.0, 0.9, ..., 0.6 and one invalid pixel.
    auto cap = psd_capture(m, {0, 100, 200, 300, 400, 9}, {1000, 1000, 1000, 1000, 1000, 9});
    // The value_range passed here would clip every valid pixel to 0.1, since they lie between 0.6
    // and 1.0. The results below therefore show that the automatic bounds replace it.
    const ResultRecord r = run(m, *cap,
                               {{"apply_automatic_contrast", true},
                                {"value_range", Value::list({0.0, 0.1})},
                                {"bins", 10}});
    ASSERT_FALSE(r.error) << *r.error;
    std::vector<double> values;
    // The differences are taken in float and only then widened to double, so they carry the
    // rounding of the Float32 image. Double literals such as 0.9 would give slightly different
    // percentiles.
    for (float v : {1.0f, 1.0f - 0.1f, 1.0f - 0.2f, 1.0f - 0.3f, 1.0f - 0.4f}) values.push_back(v);
    const double lo = arr::percentile(values, 2.0);
    const double hi = arr::percentile(values, 98.0);
    const std::vector<float> got = pixels(data(m, r));
    // The bounds are the 2nd and 98th percentiles. The largest pixel, 1.0, is pulled down to the
    // upper one and the smallest, 0.6, is lifted to the lower one, while the invalid pixel stays
    // NaN.
    EXPECT_EQ(got[0], static_cast<float>(hi));
    EXPECT_EQ(got[4], static_cast<float>(lo));
    EXPECT_TRUE(std::isnan(got[5]));
    const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
    // The table holds the bin edges as text with 4 decimals, so the bounds get the same rounding
    // before they are compared.
    EXPECT_EQ(rows[1][0], Value(text::real(text::round(lo, 4))));
    EXPECT_EQ(rows.back()[1], Value(text::real(text::round(hi, 4))));
  }
}

TEST_F(InvRatios, HistogramFlags) {
  const Member m = members()[2];
  auto cap = psd_capture(m, {300}, {1200});
  struct Case {
    bool hist, csv;
    bool bins_metric;
    size_t rows;
    size_t images;
  };
  // Either flag is enough for the bins metric. With 10 bins the table has 11 rows including its
  // header, and the plot adds a second picture to the colormap.
  for (const Case& c : std::vector<Case>{{true, true, true, 11, 2},
                                         {false, true, true, 11, 1},
                                         {true, false, true, 0, 2},
                                         {false, false, false, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.hist) + std::to_string(c.csv));
    const ResultRecord r =
        run(m, *cap, {{"include_histogram", c.hist}, {"include_csv", c.csv}, {"bins", 10}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.metrics->count(m.key + ".histogram.bins") == 1, c.bins_metric);
    // Without the CSV the table is still set, but empty, so reading it here is valid in all four
    // cases.
    EXPECT_EQ(std::get<TableRows>(*r.histogram_csv_data).size(), c.rows);
    EXPECT_EQ(r.images->size(), c.images);
    EXPECT_EQ(r.images->count("inv_fi_fm_histogram") == 1, c.hist);
  }
}

// Pixels outside the mask are zero in the masked copy, hence NaN; the
// statistics take the mask's pixels.
TEST_F(InvRatios, MaskedCapture) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.key);
    // The third pixel would be 1 - 100 / 1000 = 0.9 but lies outside the mask. The average is
    // therefore (0.75 + 1.0) / 2 = 0.875; including it would give about 0.883.
    auto cap = psd_capture(m, {250, 0, 100}, {1000, 500, 1000})
                   ->apply_mask(bool_image({{1, 1, 0}}), "threshold_mask", std::nullopt, true);
    // Earlier results are not read.
    ResultMap previous;
    previous[m.key] = ResultRecord::failure("earlier");
    const ResultRecord r = run(m, *cap, {}, &previous);
    ASSERT_FALSE(r.error) << *r.error;
    const std::vector<float> got = pixels(data(m, r));
    EXPECT_EQ(got[0], 0.75f);
    EXPECT_EQ(got[1], 1.0f);
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(r.metrics->at(m.key + ".average"), Value(0.875));
  }
}

// Read inside the failure handler: an error record with the prefix.
TEST_F(InvRatios, WrongArgumentKindsAreErrorRecords) {
  const Member m = members()[1];
  auto cap = psd_capture(m, {1}, {2});
  auto op = m.cls->create_result_operation();
  // The first set passes a number where a name is expected, the second an empty list for the
  // stretch.
  for (const ParamMap& params :
       {ParamMap{{"colormap_name", 3}}, ParamMap{{"stretch", Value::list({})}}}) {
    const ResultRecord r = op->run(*cap, nullptr, params);
    ASSERT_TRUE(r.error);
    // The text after the usual prefix begins with "Parameter '", which shows that reading the
    // argument failed and not the calculation. The value after the quote is left open because it
    // differs between the two sets.
    EXPECT_EQ(r.error->rfind("Failed to calculate 1 - F0/Fj: Parameter '", 0), 0u) << *r.error;
  }
}

}  // namespace
}  // namespace vx
