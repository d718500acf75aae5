/*
 * Runs BinarySegmentation::apply over one six-pixel uint16 row and compares the mask pixel by
 * pixel, together with the log text and the kind of failure. The fixture builds the capture anew
 * for each test; run() fills in input_channel and row() flattens the mask to ints. Failures are
 * kept apart by kind: badly typed arguments throw TypeError before anything is logged, unusable
 * channels return an all-false mask with one error line, errors during the work come back wrapped
 * with their cause, and an empty selection is an error of its own.
 */
#include "operations/mask/segmentation/threshold_mask.h"

#include <gtest/gtest.h>

#include <cmath>

#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_of;
using test::filled;
using test::true_pixels;

// A 1 x 6 uint16 "Fm" frame 0, 99, 100, 101, 32767, 65535 in a PSD capture
// that also holds an empty image entry and a float image.
class ManualThreshold : public ::testing::Test {
 protected:
  // The values 99, 100 and 101 sit one step apart so that an open or rounded bound changes the
  // mask, and 32767 is the upper bound that applies when no threshold is given.
  void SetUp() override {
    cv::Mat fm = (cv::Mat_<uint16_t>(1, 6) << 0, 99, 100, 101, 32767, 65535);
    cv::Mat real = (cv::Mat_<float>(1, 3) << 1.0f, NAN, 3.0f);
    cap = capture_of({{"PSD",
                       {{"Fm", Image(fm, DType::UInt16)},
                        {"Empty", Image()},
                        {"Real", Image(real, DType::Float32)},
                        {"Colour", filled(1, 6, DType::UInt8, 9, 3)}}}});
  }
  // Takes the parameters by value, so input_channel is set on a copy and a caller can reuse its
  // map. The channel argument replaces any input_channel already in the map.
  std::optional<Image> run(ParamMap p, const std::string& channel = "PSD/Fm") {
    p["input_channel"] = channel;
    BinarySegmentation op;
    return op.apply(*cap, std::nullopt, p);
  }
  std::vector<int> row(const Image& m) {
    std::vector<int> out;
    for (int c = 0; c < m.cols(); ++c) out.push_back(static_cast<int>(m.at(0, c)));
    return out;
  }
  std::shared_ptr<CaptureSet> cap;
};

TEST_F(ManualThreshold, ClosedRangeOnStoredValues) {
  struct Case {
    Value threshold;
    bool invert;
    std::vector<int> expected;
  };
  // Bounds are compared unrounded: in [99.5, 100.5] the value 100 fits while 99 and 101 do not. A
  // reversed pair is not swapped: no value is both at least 101 and at most 99, so inverting it
  // selects all six pixels.
  const Case cases[] = {
      {Value(), false, {1, 1, 1, 1, 1, 0}},  // absent: [0, 32767], zero included
      {Value::list({99.5, 100.5}), false, {0, 0, 1, 0, 0, 0}},
      {Value::list({100, 100}), false, {0, 0, 1, 0, 0, 0}},
      {Value::list({99, 101}), false, {0, 1, 1, 1, 0, 0}},
      {Value::list({99, 101}), true, {1, 0, 0, 0, 1, 1}},  // ends stay outside
      {Value::list({0, 65535}), false, {1, 1, 1, 1, 1, 1}},
      {Value::list({101, 99}), true, {1, 1, 1, 1, 1, 1}},
      {Value::list({100, 101, 0}), false, {0, 0, 1, 1, 0, 0}},  // third item ignored
  };
  for (const auto& c : cases) {
    ParamMap p;
    // A null threshold is left out of the map, so the first case tests a missing key and not a key
    // holding null.
    if (!c.threshold.is_null()) p["threshold"] = c.threshold;
    p["invert"] = c.invert;
    // Every case selects at least one pixel; an empty selection throws and would leave no mask to
    // dereference.
    EXPECT_EQ(row(*run(p)), c.expected) << text::repr(c.threshold) << " invert=" << c.invert;
  }
}

TEST_F(ManualThreshold, NothingSelectedIsTheEmptyResultError) {
  const std::string empty =
      "No pixels matched the threshold range. Adjust the threshold parameters.";
  // Two ways to select nothing: the full range holds all six pixels and inversion drops them,
  // while the reversed range holds none to begin with.
  for (const auto& [threshold, invert] :
       {std::pair{Value::list({0, 65535}), true}, std::pair{Value::list({101, 99}), false}}) {
    ParamMap p;
    p["threshold"] = threshold;
    p["invert"] = invert;
    // The capture has to exist before the run, since the line with the zero count is logged before
    // the error leaves apply.
    test::LogCapture log;
    test::expect_value_error([&] { run(p); }, empty);
    EXPECT_TRUE(log.has("INFO",
                        "BinarySegmentation.apply: Final mask created with 0 positive "
                        "pixels"));
  }
}

TEST_F(ManualThreshold, NaNPixelsAreNeverSelected) {
  ParamMap p;
  p["threshold"] = Value::list({0, 5});
  EXPECT_EQ(row(*run(p, "PSD/Real")), (std::vector<int>{1, 0, 1}));
  // 1 and 3 lie outside [2, 2] and are selected, yet NaN stays 0. Inversion is therefore not a
  // plain negation of the range mask, which would turn the failed NaN comparison into a 1.
  p["invert"] = true;
  p["threshold"] = Value::list({2, 2});
  EXPECT_EQ(row(*run(p, "PSD/Real")), (std::vector<int>{1, 0, 1}));
}

TEST_F(ManualThreshold, FailuresInsideTheWorkAreWrappedWithTheirCause) {
  const std::string wrapped = "Binary segmentation failed. Check logs or contact support.";
  test::LogCapture log;
  // A list of one item passes the up-front type check, so the missing second bound shows up during
  // the work and is wrapped as an IndexError.
  ParamMap one;
  one["threshold"] = Value::list({4000});
  test::expect_wrapped([&] { run(one); }, wrapped, "IndexError");
  EXPECT_TRUE(log.has("ERROR",
                      "BinarySegmentation.apply: Error processing measurement PSD - "
                      "Parameter 'threshold': expected two bounds [low, high], got 1"));

  // The types of the list's items are not checked up front either, so the text bound surfaces as a
  // wrapped cause and not as a direct TypeError.
  ParamMap text_bound;
  text_bound["threshold"] = Value::list({"a", 5});
  test::expect_wrapped([&] { run(text_bound); }, wrapped, "TypeError");

  // With no threshold the default range selects five pixels, so the empty-result error cannot get
  // in first; what fails is the 2 x 2 mask against the 1 x 6 frame.
  ParamMap p;
  BinarySegmentation op;
  p["input_channel"] = "PSD/Fm";
  test::expect_wrapped([&] { op.apply(*cap, filled(2, 2, DType::Bool, 1), p); }, wrapped,
                       "ValueError", "current_mask");
  // A colour composite is not a channel: refused instead of a 3-D mask.
  test::expect_wrapped([&] { run({}, "PSD/Colour"); }, wrapped, "ValueError", "single-channel");
}

TEST_F(ManualThreshold, ArgumentErrorsComeBeforeAnyWork) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"input_channel", Value()},          {"input_channel", Value::list({"CHL/Chlfl", "Fm"})},
      {"threshold", Value("4000, 65535")}, {"min_object_size", Value("100")},
      {"max_hole_size", Value::list({5})},
  };
  for (const auto& c : cases) {
    ParamMap p;
    // A valid channel is set first, then the case's own value is stored. For the size and
    // threshold cases this leaves one bad parameter; the input_channel cases overwrite the valid
    // one.
    p["input_channel"] = "PSD/Fm";
    p[c.name] = c.value;
    test::LogCapture log;
    BinarySegmentation op;
    try {
      op.apply(*cap, std::nullopt, p);
      // Reached when apply returns without throwing; the failure is recorded and the loop goes on
      // to the next case.
      ADD_FAILURE() << c.name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    // The step logs its parameters once it starts, so an empty log shows that the check ran ahead
    // of the work.
    EXPECT_TRUE(log.records().empty()) << c.name;
  }
  BinarySegmentation op;
  EXPECT_THROW(op.apply(*cap, std::nullopt, {}), TypeError);  // input_channel missing
}

TEST_F(ManualThreshold, UnusableChannelsGiveTheEmptyMaskWithOneErrorLine) {
  struct Case {
    const char* channel;
    const char* error;
  };
  // The name is split at the first slash: "PSD/Fm/x" looks for image "Fm/x" in PSD, and "/Fm"
  // looks for a measurement with an empty name.
  const Case cases[] = {
      {"Fm",
       "BinarySegmentation.apply: Invalid channel format 'Fm'. Expected "
       "'MEASUREMENT/IMAGE' format"},
      {"CHL/Chlfl",
       "BinarySegmentation.apply: Measurement 'CHL' from channel 'CHL/Chlfl' not "
       "found"},
      {"/Fm", "BinarySegmentation.apply: Measurement '' from channel '/Fm' not found"},
      {"PSD/Nope", "BinarySegmentation.apply: Image 'Nope' not found in measurement 'PSD'"},
      {"PSD/Fm/x", "BinarySegmentation.apply: Image 'Fm/x' not found in measurement 'PSD'"},
      {"PSD/Empty", "BinarySegmentation.apply: No image data available for PSD/Empty"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    // The operation is held here instead of going through run(), because step_failure() is read
    // from the same object after apply.
    BinarySegmentation op;
    ParamMap p;
    p["input_channel"] = c.channel;
    const Image m = *op.apply(*cap, std::nullopt, p);
    // The step says why it did not make its mask, the run counts it failed.
    EXPECT_EQ(op.step_failure(),
              std::string(c.error).substr(std::string("BinarySegmentation.apply: ").size()));
    EXPECT_EQ(m.dtype(), DType::Bool) << c.channel;
    // The empty mask still has the 1 x 6 size of the Fm frame, even where the channel names no
    // measurement or image.
    EXPECT_EQ(m.rows(), 1);
    EXPECT_EQ(m.cols(), 6);
    EXPECT_EQ(true_pixels(m), 0);
    int errors = 0;
    // Searching backwards from position 0 can match at the start alone, so this counts records of
    // ERROR level and not messages that mention the word.
    for (const auto& r : log.records()) errors += r.rfind("ERROR: ", 0) == 0;
    EXPECT_EQ(errors, 1) << c.channel;
    EXPECT_TRUE(log.has("ERROR", c.error)) << c.channel;
  }
}

TEST_F(ManualThreshold, LogsTheResolvedChannelAndParameters) {
  test::LogCapture log;
  ParamMap p;
  p["threshold"] = Value::list({99.5, 100.5});
  run(p);
  EXPECT_TRUE(log.has("INFO",
                      "Applying binary segmentation mask on channel: PSD/Fm, threshold "
                      "range: [99.5, 100.5]"));
  // Parameters that were not passed are logged with their defaults, so a changed default breaks
  // this line.
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Parameters - channel=PSD/Fm, "
                      "threshold=[99.5, 100.5], remove_small=False, min_size=100, "
                      "fill_holes=False, max_hole_size=5, remove_pixels=False, "
                      "invert=False"));
  EXPECT_TRUE(log.has("DEBUG", "BinarySegmentation.apply: Available measurements: ['PSD']"));
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Parsed channel - measurement: PSD, "
                      "image: Fm"));
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Image data shape: (1, 6), dtype: "
                      "uint16"));
  // This counts the input frame before thresholding: six pixels less the single 0.
  EXPECT_TRUE(log.has("INFO",
                      "BinarySegmentation.apply: Processing image with 5 non-zero "
                      "pixels"));
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Data range: [0, 65535], threshold "
                      "range: [99.5, 100.5]"));
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Binary mask created, positive pixels: "
                      "1"));
}

}  // namespace
}  // namespace vx
