/*
 * Exercises the operation that averages Fs' and Fm' over the selected pixels of a capture and
 * reports (Fm' - Fs') / Fm' as one number. The image builders supply the frame names of each
 * measurement type, capture() wraps them in fake measurements, and the fixture's run() hands the
 * capture to the operation. Results are then read through average() for a success record or
 * expect_only_error() for a plain refusal, with the captured log as a second witness. Since run()
 * empties the log first, log checks must follow the run they belong to. The last test swaps the
 * fakes for a PSL measurement loaded from written files.
 */
#include "operations/result/photosynthesis/ojip_light_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "capture/header_parser.h"
#include "core/text_form.h"
#include "measurements/induction/psl_reading.h"
#include "support/fake_measurements.h"
#include "support/induction_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::bool_image;
using test::FakeMeasurement;

// A 2 x 2 uint16 frame.
Image frame(std::initializer_list<std::initializer_list<int>> rows) {
  // The width comes from the first row, so the list must not be empty and no row may be longer
  // than the first, or the writes below leave the matrix.
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()), CV_16UC1);
  int r = 0;
  for (const auto& row : rows) {
    int c = 0;
    for (int v : row) m.at<uint16_t>(r, c++) = static_cast<uint16_t>(v);
    ++r;
  }
  return Image(m, DType::UInt16);
}
Image flat(int v, int rows = 2, int cols = 2) {
  // The scalar fills the whole matrix, so the mean over any non-empty selection of pixels is v
  // itself and expected ratios can be worked out from two numbers.
  return Image(cv::Mat(rows, cols, CV_16UC1, cv::Scalar(v)), DType::UInt16);
}

// The light-adapted frames as each type names them (the other frames of the
// type hold 7 so that a wrong pick shows).
ImageSet pmt_images(const Image& fs, const Image& fm) {
  // Picking a filler frame shifts the result visibly: with Fs' = 100 and a filler 7 taken as Fm',
  // the ratio would be (7 - 100) / 7, about -13.3, instead of 0.75 for Fm' = 400.
  return {{"DarkAdapted_FBase1", flat(7)},
          {"DarkAdapted_F0", flat(7)},
          {"DarkAdapted_Fm", flat(7)},
          {"DarkAdapted_FBase2", flat(7)},
          {"LightAdapted_FBase1", flat(7)},
          {"LightAdapted_Fs_prime", fs},
          {"LightAdapted_Fm_prime", fm},
          {"LightAdapted_FBase2", flat(7)},
          {"F0_prime", flat(7)}};
}
ImageSet pmt_without_light_pulse() {
  // The type is present in the capture but offers neither Fs' nor Fm', so a search that stops at
  // the first type found, without looking at its frames, would fail here.
  return {{"DarkAdapted_FBase1", flat(7)},
          {"DarkAdapted_F0", flat(7)},
          {"DarkAdapted_Fm", flat(7)},
          {"DarkAdapted_FBase2", flat(7)},
          {"F0_prime", flat(7)}};
}
ImageSet npq_images(const Image& fs, const Image& fm) {
  return {{"FBase_1", flat(7)}, {"F0", flat(7)},  {"Fm", flat(7)},
          {"FBase_2", flat(7)}, {"Fs_prime", fs}, {"Fm_prime", fm}};
}
ImageSet pulse_images(const Image& fs, const Image& fm) {
  // PSL and PML captures are both built from this set, so the two types differ in these tests by
  // their code alone.
  return {{"FBase1", flat(7)}, {"Fs_prime", fs}, {"Fm_prime", fm}, {"FBase2", flat(7)}};
}

std::shared_ptr<CaptureSet> capture(std::vector<std::pair<std::string, ImageSet>> types) {
  CaptureSet::Measurements ms;
  // The vector is taken by value, so the images can be moved out without touching the caller's
  // case table. A code given twice would keep the later measurement.
  for (auto& [code, images] : types) {
    ms[code] = std::make_shared<FakeMeasurement>(code, std::move(images));
  }
  return std::make_shared<CaptureSet>("E1P1N1_A", nullptr, std::move(ms));
}

class OjipLightNumbers : public ::testing::Test {
 protected:
  ResultRecord run(const CaptureSet& cap, const ParamMap& params = {},
                   const ResultMap* previous = nullptr) {
    // The fixture is shared by the cases of a loop, so without this a message from an earlier case
    // could satisfy a check on the current one.
    logs_.clear();
    return op_.run(cap, previous, params);
  }
  // The only entry of a success record.
  static Value average(const ResultRecord& r) {
    // EXPECT is used because ASSERT needs a function returning void. The error text is read only
    // when the check fails, which is when it is set.
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.agg_batch_numerical);
    // An empty optional must not be dereferenced below. The default Value returned here goes on to
    // the caller's comparison, after the failure above has already been recorded.
    if (!r.agg_batch_numerical) return {};
    EXPECT_EQ(r.agg_batch_numerical->size(), 1u);
    return r.agg_batch_numerical->at("Average Fq'/Fm'");
  }
  static void expect_only_error(const ResultRecord& r, const std::string& text) {
    // A failure here leaves this helper only; the calling test carries on. The stop is needed
    // because the next line dereferences the error.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, text);
    EXPECT_FALSE(r.agg_batch_numerical);
    EXPECT_FALSE(r.metrics);
    EXPECT_FALSE(r.images);
    EXPECT_FALSE(r.data);
    EXPECT_FALSE(r.histogram_csv_data);
  }

  NumericalResultsForOJIPLightMeasurements op_;
  test::LogCapture logs_;
};

TEST_F(OjipLightNumbers, ClassAttributes) {
  const OperationClass& cls = operation_class_of<NumericalResultsForOJIPLightMeasurements>();
  EXPECT_EQ(cls.attributes()._operation_key,
            "photosynthesis.ojip_light_measurements_numerical_results");
  EXPECT_EQ(cls.attributes()._display_name, "Numerical Results for OJIP Light Measurements");
  EXPECT_EQ(cls.attributes()._description,
            "Calculate numerical results for OJIP light measurements (PSL)");
  EXPECT_EQ(cls.attributes()._required_measurements,
            RequiredMeasurements::any({"PMT", "PSL", "PML", "NPQ"}));
  EXPECT_FALSE(cls.attributes()._category);
  EXPECT_FALSE(cls.attributes()._required_operations);
  EXPECT_FALSE(cls.attributes()._optional_operations);
  EXPECT_FALSE(cls.attributes()._value_range);
  const auto params = cls.get_parameters();
  // Stops the test on a wrong count, since the lines below index the first parameter.
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].name, "averaged_fqprime_over_fmprime");
  EXPECT_EQ(params[0].param_type, ParameterType::BOOL);
  EXPECT_EQ(params[0].default_value, Value(true));
  EXPECT_EQ(params[0].description,
            "Calculate the average Fq'/Fm' ratio across the image (requires Fq' and Fm' bands)");
}

// Which type's frames are used: each type's frames give a value of its own.
TEST_F(OjipLightNumbers, SearchOrder) {
  // Fs' is 100 in each complete type, so Fm' alone decides the value: 125 gives 0.2, 200 gives
  // 0.5, 400 gives 0.75 and 1000 gives 0.9. A value therefore tells which frames were used.
  const Image fs = flat(100);
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, ImageSet>> types;
    std::string used;
    double value;
  };
  const std::vector<Case> cases = {
      {"PMT before PSL",
       {{"PSL", pulse_images(fs, flat(200))}, {"PMT", pmt_images(fs, flat(400))}},
       "PMT",
       0.75},
      {"PSL alone", {{"PSL", pulse_images(fs, flat(200))}}, "PSL", 0.5},
      {"PMT without light pulse, then NPQ",
       {{"PMT", pmt_without_light_pulse()}, {"NPQ", npq_images(fs, flat(125))}},
       "NPQ",
       0.2},
      {"NPQ before PML whatever the capture's order",
       {{"PML", pulse_images(fs, flat(200))}, {"NPQ", npq_images(fs, flat(125))}},
       "NPQ",
       0.2},
      {"PML alone", {{"PML", pulse_images(fs, flat(1000))}}, "PML", 0.9},
      // A type holding only one of the two frames is passed over as a whole.
      {"PSL without Fm', then NPQ",
       {{"PSL", {{"Fs_prime", flat(50)}}}, {"NPQ", npq_images(fs, flat(400))}},
       "NPQ",
       0.75},
      {"PSL without Fs', then PML",
       {{"PSL", {{"Fm_prime", flat(1000)}}}, {"PML", pulse_images(fs, flat(200))}},
       "PML",
       0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cap = capture(c.types);
    const ResultRecord r = run(*cap);
    EXPECT_EQ(average(r), Value(c.value));
    // The value shows which frames were averaged, and the debug line must name the same type.
    EXPECT_TRUE(logs_.has("DEBUG", "Fq'Fm' Using measurement type: " + c.used));
  }
}

TEST_F(OjipLightNumbers, FramesNotFound) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, ImageSet>> types;
    std::string available;
  };
  // The types are listed in the order they were put in the capture, hence PSD before CLR. With no
  // measurement the message ends right after "Available: ".
  const std::vector<Case> cases = {
      {"dark-adapted only", {{"PSD", {{"F0", flat(1)}}}, {"CLR", {{"RGB", flat(1)}}}}, "PSD, CLR"},
      {"no measurement", {}, ""},
      // Fs' of one type and Fm' of another are never paired.
      {"Fs' and Fm' in two types",
       {{"PSL", {{"Fs_prime", flat(100)}}}, {"NPQ", {{"Fm_prime", flat(400)}}}},
       "PSL, NPQ"},
      {"PMT without light pulse", {{"PMT", pmt_without_light_pulse()}}, "PMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cap = capture(c.types);
    const ResultRecord r = run(*cap);
    expect_only_error(r,
                      "Required bands (Fs', Fm') not found. Need one of: PMT, PSL, PML, NPQ. "
                      "Available: " +
                          c.available);
    // Missing frames are an ordinary refusal, so the "Error in" line that accompanies a failed
    // calculation must not appear.
    EXPECT_FALSE(logs_.contains("Error in"));
  }
}

// Means over the selected pixels; the value is the ratio of the means.
TEST_F(OjipLightNumbers, Values) {
  // Selects three of the four pixels. The bottom right one is left out, so the odd values placed
  // there, such as 9 or 5, must not reach the means.
  const Image mask = bool_image({{1, 1}, {1, 0}});
  struct Case {
    const char* label;
    Image fs, fm;
    bool masked;
    Value expected;
  };
  // In the ratio case the means are (100 + 500 + 0) / 3 = 200 and (200 + 1000 + 300) / 3 = 500, so
  // the value is 300 / 500 = 0.6; counting the 9s would give about 0.5964. In the unmasked case,
  // keeping the pixel with Fm' = 0 would make both means 300 and the value 0 instead of 0.75.
  const std::vector<Case> cases = {
      {"constant frames in the mask", flat(100), flat(400), true, Value(0.75)},
      // Means 200 and 500; the per-pixel ratios would average 0.6667.
      {"ratio of means, not mean of ratios", frame({{100, 500}, {0, 9}}),
       frame({{200, 1000}, {300, 9}}), true, Value(0.6)},
      // (3 - 1) / 3 rounded to 4 decimals.
      {"rounded to 4 decimals", flat(1), flat(3), true, Value(0.6667)},
      {"Fs' above Fm' gives a negative value", flat(500), flat(400), true, Value(-0.25)},
      // Without a mask, pixels with Fm' = 0 are left out of both means.
      {"no mask: Fm' = 0 pixels skipped", frame({{100, 900}, {100, 100}}),
       frame({{400, 0}, {400, 400}}), false, Value(0.75)},
      // With a mask, pixels with Fm' = 0 are left out as well.
      {"mask: Fm' = 0 pixels skipped", frame({{100, 900}, {100, 5}}), frame({{400, 0}, {400, 5}}),
       true, Value(0.75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cap = capture({{"PSL", pulse_images(c.fs, c.fm)}});
    // apply_mask returns a capture of its own, which replaces the unmasked one for this case.
    if (c.masked) cap = cap->apply_mask(mask, "threshold_mask", std::nullopt, true);
    const ResultRecord r = run(*cap);
    EXPECT_EQ(average(r), c.expected);
    // The warning about falling back to the entire image must appear exactly in the cases that ran
    // without a mask.
    EXPECT_EQ(logs_.contains("Source capture mask has no valid pixels"), !c.masked);
  }
}

TEST_F(OjipLightNumbers, FmMeanNotPositiveGivesNa) {
  // No mask and Fm' 0 everywhere: nothing is selected, both means are NaN.
  auto cap = capture({{"NPQ", npq_images(flat(100), flat(0))}});
  const ResultRecord r = run(*cap);
  EXPECT_EQ(average(r), Value("n.a."));
  EXPECT_TRUE(logs_.has("WARNING",
                        "NumericalResultsForOJIPLightMeasurements: Source capture mask has no "
                        "valid pixels, calculating averages over entire image."));
  EXPECT_TRUE(logs_.has(
      "WARNING",
      "NumericalResultsForOJIPLightMeasurements: Cannot calculate Fq'/Fm' - Fm' mean is zero"));

  // A mask without any set pixel counts as no mask.
  auto masked =
      capture({{"NPQ", npq_images(flat(100), flat(400))}})
          ->apply_mask(bool_image({{0, 0}, {0, 0}}), "threshold_mask", std::nullopt, true);
  // The frame was 400 throughout, yet the result is "n.a." as for an Fm' of 0: the empty mask has
  // cleared the masked copy, so the fallback to the entire image finds no pixel with Fm' > 0.
  EXPECT_EQ(average(run(*masked)), Value("n.a."));
  EXPECT_TRUE(logs_.contains("Source capture mask has no valid pixels"));
  EXPECT_TRUE(logs_.contains("Fm' mean is zero"));
}

TEST_F(OjipLightNumbers, MaskWithoutFmPrimePixels) {
  auto cap = capture({{"PML", pulse_images(flat(100), frame({{0, 0}, {400, 400}}))}})
                 ->apply_mask(bool_image({{1, 1}, {0, 0}}), "threshold_mask", std::nullopt, true);
  const ResultRecord r = run(*cap);
  // The mask has two set pixels, so there is no fallback to the entire image. Both lie on Fm' = 0,
  // and this ends in an error record, unlike the "n.a." success record of a capture without a
  // usable mask.
  expect_only_error(r, "Mask has no valid pixels with Fm' > 0");
  EXPECT_TRUE(logs_.has(
      "WARNING", "NumericalResultsForOJIPLightMeasurements: Mask has no pixels with Fm' > 0"));
}

TEST_F(OjipLightNumbers, SwitchedOff) {
  auto cap = capture({{"PSL", pulse_images(flat(100), flat(400))}});
  // An integer 0 must switch the calculation off just as false does.
  for (const Value& off : {Value(false), Value(0)}) {
    const ResultRecord r = run(*cap, {{"averaged_fqprime_over_fmprime", off}});
    expect_only_error(r, "No numerical results selected for calculation.");
    EXPECT_TRUE(logs_.has("INFO", "No numerical results selected for calculation."));
  }
}

TEST_F(OjipLightNumbers, ExtraKeywordsIgnored) {
  auto cap = capture({{"PSL", pulse_images(flat(100), flat(400))}});
  ResultMap previous;
  // A failed earlier result handed in with the run must not keep this one from succeeding.
  previous["photosynthesis.vj"] = ResultRecord::failure("earlier");
  const ResultRecord r = run(
      *cap, {{"bins", 12}, {"colormap_name", "plasma"}, {"averaged_fqprime_over_fmprime", true}},
      &previous);
  EXPECT_EQ(average(r), Value(0.75));
}

TEST_F(OjipLightNumbers, FailuresBecomeErrorRecords) {
  // Frames of two shapes cannot be averaged together.
  auto cap = capture({{"PSL", pulse_images(flat(100, 2, 2), flat(400, 3, 2))}});
  const ResultRecord r = run(*cap);
  ASSERT_TRUE(r.error);
  // rfind with position 0 tests for a prefix. The rest of the message is not fixed here; it is cut
  // out below and must reappear unchanged in the log line, behind that line's own prefix.
  EXPECT_EQ(r.error->rfind("An error occurred during calculation: ", 0), 0u) << *r.error;
  const std::string cause =
      r.error->substr(std::string("An error occurred during calculation: ").size());
  EXPECT_FALSE(cause.empty());
  EXPECT_TRUE(logs_.has("ERROR", "Error in NumericalResultsForOJIPLightMeasurements: " + cause));
  EXPECT_FALSE(r.agg_batch_numerical);
}

// The frames of a light-adapted induction measurement as the loader builds it.
TEST_F(OjipLightNumbers, LoadedPslMeasurement) {
  // Declared first and so destroyed last, after the measurement that was given a path inside it.
  test::TempDir dir;
  test::PslCaptureLayout s;
  s.fsp = 1;
  s.fmp = 4;
  // Frame k (1 = first induction frame) is constant 1000 k.
  s.frame_value = [](int k) { return static_cast<uint16_t>(1000 * k); };
  const test::InductionCapture cap = test::psl_capture(s);
  auto header = std::make_shared<const Header>(cap.write(dir.path()));
  CaptureSet::Measurements ms;
  ms["PSL"] = std::make_shared<PSLMeasurement>(cap.frame_path(dir.path()).string(), header);
  CaptureSet capture_set("E1P1N1", header, std::move(ms));
  const ResultRecord r = run(capture_set);
  // The expected value is computed from the frames the loader returns, not from frame numbers. One
  // pixel is enough because each written frame is constant.
  const double fs = capture_set.get_image("PSL", "Fs_prime")->at(0, 0);
  const double fm = capture_set.get_image("PSL", "Fm_prime")->at(0, 0);
  // With unsigned pixel values, Fm' above Fs' also guarantees a divisor above zero and a positive
  // ratio below.
  ASSERT_GT(fm, fs);
  EXPECT_EQ(average(r), Value(text::round((fm - fs) / fm, 4)));
  EXPECT_TRUE(logs_.has("DEBUG", "Fq'Fm' Using measurement type: PSL"));
}

}  // namespace
}  // namespace vx
