// What the segmentation operations share: argument readers, parameters,
// the clean-up tail and its order, preview, and the registry entries.
#include "operations/mask/segmentation/segmentation_template.h"

#include <gtest/gtest.h>

#include "operations/mask/op_scan.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "operations/mask/segmentation/threshold_mask.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_of;
using test::filled;
using test::paint;
using test::true_pixels;

// ---- Reading the call ----

TEST(SegmentationArguments, SizesAreTruncatedAndOtherKindsRefused) {
  // The reader combines three sources: the given map, the declared parameters with their bounds,
  // and the defaults that hold when a call omits a keyword.
  const auto declared = segmentation::post_processing_parameters();
  const ParamMap call_defaults = segmentation::post_processing_call_defaults();
  struct Case {
    Value given;
    int64_t expected;
  };
  // A fractional size is cut and not rounded, so 100.7 gives 100 and 3.9 gives 3; true counts as
  // the number 1.
  const Case cases[] = {{100, 100}, {100.7, 100}, {3.9, 3}, {true, 1}};
  for (const auto& c : cases) {
    ParamMap p;
    p["min_object_size"] = c.given;
    EXPECT_EQ(
        segmentation::read_post_processing(ParamReader(p, declared, call_defaults)).min_object_size,
        c.expected)
        << text::repr(c.given);
  }
  // Digits in a text, null and a list are refused, and null does not fall back to the default. The
  // message must name the parameter.
  for (const Value& bad : {Value("100"), Value(), Value::list({1})}) {
    ParamMap p;
    p["max_hole_size"] = bad;
    try {
      segmentation::read_post_processing(ParamReader(p, declared, call_defaults));
      ADD_FAILURE() << text::repr(bad);
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("max_hole_size"), std::string::npos);
    }
  }
}

TEST(SegmentationArguments, OmittedPostProcessingKeywordsSwitchEverythingOff) {
  const auto declared = segmentation::post_processing_parameters();
  const ParamMap call_defaults = segmentation::post_processing_call_defaults();
  const ParamMap none;
  // The call defaults differ from the declared form defaults: omitting a keyword leaves
  // small-object removal and erosion off, whereas the form proposes both switched on. A caller who
  // wants cleaning must ask for it.
  const PostProcessing pp =
      segmentation::read_post_processing(ParamReader(none, declared, call_defaults));
  EXPECT_FALSE(pp.remove_small_objects);
  EXPECT_EQ(pp.min_object_size, 100);
  EXPECT_FALSE(pp.fill_holes);
  EXPECT_EQ(pp.max_hole_size, 5);
  EXPECT_FALSE(pp.remove_one_pixels);
  EXPECT_FALSE(pp.invert);

  ParamMap p;
  p["remove_small_objects"] = 1;  // switches by truth value
  // An empty list counts as false, so a key that is present need not switch its step on.
  p["invert"] = ValueList{};
  const PostProcessing on =
      segmentation::read_post_processing(ParamReader(p, declared, call_defaults));
  EXPECT_TRUE(on.remove_small_objects);
  EXPECT_FALSE(on.invert);
}

TEST(SegmentationParameters, SixPostProcessingParametersWithFormDefaults) {
  const auto params = segmentation::post_processing_parameters();
  ASSERT_EQ(params.size(), 6u);
  const ParamMap d = default_params(params);
  EXPECT_EQ(text::repr(Value(d)),
            "{'remove_small_objects': True, 'min_object_size': 100, 'fill_holes': False, "
            "'max_hole_size': 5, 'remove_one_pixels': True, 'invert': False}");
  // The checks below go by index, so the order of the declarations is part of what is tested: 1 is
  // min_object_size, 3 is max_hole_size and 4 is remove_one_pixels.
  EXPECT_EQ(params[1].param_type, ParameterType::RANGE);
  EXPECT_EQ(params[1].min_value, Value(1));
  EXPECT_EQ(params[1].max_value, Value(10000));
  EXPECT_EQ(params[3].max_value, Value(1000));
  EXPECT_EQ(params[4].description, "Apply erosion to remove edge pixels");
}

// ---- Array helpers ----

TEST(SegmentationStretch, SaturatesOutsideTheRangeAndDropsNaN) {
  // The range 1000..5000 maps to 0..255. The midpoint 3000 gives 127.5, which is truncated to 127;
  // 900 and 6000 saturate at the ends, and NaN becomes 0.
  cv::Mat m = (cv::Mat_<float>(1, 6) << 900.f, 1000.f, 3000.f, 5000.f, 6000.f, NAN);
  const Image out = segmentation::stretch_to_uint8(Image(m, DType::Float32), 1000, 5000);
  ASSERT_EQ(out.dtype(), DType::UInt8);
  const std::vector<int> expected = {0, 0, 127, 255, 255, 0};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(out.at(0, c), expected[static_cast<size_t>(c)]) << c;

  // uint16 elements below the low end do not wrap around.
  cv::Mat u = (cv::Mat_<uint16_t>(1, 2) << 0, 65535);
  // In 16-bit arithmetic 0 - 1000 would be 64536 and come out as 255 instead of 0.
  const Image u8 = segmentation::stretch_to_uint8(Image(u, DType::UInt16), 1000, 5000);
  EXPECT_EQ(u8.at(0, 0), 0);
  EXPECT_EQ(u8.at(0, 1), 255);
}

// ---- The clean-up tail, told on the manual threshold operation ----

// A PSD capture whose "Fm" frame is 0 except for the boxes painted 5000.
class Tail : public ::testing::Test {
 protected:
  Image fm = filled(30, 30, DType::UInt16);
  // The map is taken by value, since the channel and, if absent, the threshold are filled in here.
  // The capture is built on each call, so a test may paint fm until it calls run.
  std::optional<Image> run(ParamMap p, const std::optional<Image>& current = std::nullopt,
                           bool preview = false) {
    const auto cap = capture_of({{"PSD", {{"Fm", fm}}}});
    p["input_channel"] = "PSD/Fm";
    if (!p.count("threshold")) p["threshold"] = Value::list({4000, 65535});
    BinarySegmentation op;
    return preview ? op.preview(*cap, current, p) : op.apply(*cap, current, p);
  }
};

TEST_F(Tail, ApplyDefaultsCleanNothingWhileTheFormDefaultsCleanAndErode) {
  paint(fm, 5, 25, 5, 25, cv::Scalar(5000));   // 400 pixels
  fm.mutable_mat().at<uint16_t>(0, 0) = 5000;  // two single pixels
  fm.mutable_mat().at<uint16_t>(29, 29) = 5000;

  // 20 * 20 = 400 pixels plus the two single ones: no clean-up step runs for an empty map.
  EXPECT_EQ(true_pixels(*run({})), 402);

  ParamMap form = operation_class_of<BinarySegmentation>().get_default_params();
  EXPECT_EQ(form.at("input_channel"), Value("CHL/Chlfl"));
  EXPECT_EQ(form.at("threshold"), Value::list({4000, 65535}));
  form.erase("input_channel");
  const Image m = *run(form);
  // Singles removed, the square eroded by the 2 x 2 kernel to 19 x 19.
  EXPECT_EQ(true_pixels(m), 19 * 19);
  EXPECT_EQ(m.at(0, 0), 0);
}

TEST_F(Tail, AnObjectOfExactlyMinObjectSizeIsRemovedOneMoreIsKept) {
  paint(fm, 2, 4, 2, 7, cv::Scalar(5000));     // 10 pixels
  paint(fm, 10, 11, 2, 13, cv::Scalar(5000));  // 11 pixels
  ParamMap p;
  p["remove_small_objects"] = true;
  // Rounding 10.9 up to 11 would also remove the second object, as an object at the limit itself
  // is removed.
  p["min_object_size"] = 10.9;  // truncated to 10
  const Image m = *run(p);
  EXPECT_EQ(true_pixels(m), 11);
  EXPECT_EQ(m.at(10, 2), 1);
  EXPECT_EQ(m.at(2, 2), 0);
}

TEST_F(Tail, InversionComesBeforeCleaning) {
  fm.mutable_mat().setTo(5000);
  paint(fm, 2, 4, 2, 4, cv::Scalar(0));      // a 4-pixel hole
  paint(fm, 10, 20, 10, 20, cv::Scalar(0));  // a 100-pixel hole
  ParamMap p;
  // Thresholding selects everything but the two holes, and inversion turns the holes into the
  // objects. Cleaning first would see one large object, keep it, and leave the 4-pixel hole in the
  // inverted result.
  p["invert"] = true;
  p["remove_small_objects"] = true;
  p["min_object_size"] = 50;
  // The small part of the inverted mask goes, the large one stays.
  EXPECT_TRUE(test::is_box(*run(p), 10, 20, 10, 20));
}

TEST_F(Tail, TheConstraintComesAfterCleaning) {
  paint(fm, 5, 8, 0, 10, cv::Scalar(5000));  // 30 pixels
  ParamMap p;
  p["remove_small_objects"] = true;
  // The object has 30 pixels, above the limit of 20. Constraining first would cut it to 3 * 2 = 6
  // pixels, and cleaning would then remove it.
  p["min_object_size"] = 20;
  // 6 of the object's pixels lie inside the current mask; the object is
  // kept by its full size.
  test::LogCapture log;
  const Image m = *run(p, test::bool_box(30, 30, 0, 30, 0, 2));
  EXPECT_TRUE(test::is_box(m, 5, 8, 0, 2));
  EXPECT_TRUE(log.has("DEBUG",
                      "BinarySegmentation.apply: Constrained to current_mask, "
                      "positive pixels: 6"));
}

TEST_F(Tail, PreviewIsUnconstrainedAndEmptyOnlyAfterTheCallerIntersects) {
  paint(fm, 0, 10, 0, 10, cv::Scalar(5000));
  // With no overlap, apply ends with an empty mask and its error. The preview of the same call
  // returns all 100 object pixels, and a caller who shows it must intersect it with the current
  // mask to learn that nothing would remain.
  const Image current = test::bool_box(30, 30, 20, 30, 20, 30);  // outside the object
  test::expect_value_error(
      [&] { run({}, current); },
      "No pixels matched the threshold range. Adjust the threshold parameters.");
  test::LogCapture log;
  const Image shown = *run({}, current, /*preview=*/true);
  EXPECT_TRUE(test::is_box(shown, 0, 10, 0, 10));
  EXPECT_FALSE(log.contains("Constrained to current_mask"));
  cv::Mat both;
  cv::bitwise_and(shown.mat(), current.mat(), both);
  EXPECT_EQ(cv::countNonZero(both), 0);
}

TEST_F(Tail, LogsEachStepThatRunsInOrder) {
  paint(fm, 5, 25, 5, 25, cv::Scalar(5000));
  ParamMap p;
  p["remove_small_objects"] = true;
  p["fill_holes"] = true;
  p["remove_one_pixels"] = true;
  test::LogCapture log;
  run(p);
  std::vector<std::string> steps;
  // Calling rfind with start position 0 tests for a prefix, so other records are left out while
  // the order of the rest is kept.
  for (const auto& r : log.records()) {
    if (r.rfind("DEBUG: BinarySegmentation.apply: After", 0) == 0 ||
        r.rfind("INFO: BinarySegmentation.apply: Final", 0) == 0) {
      steps.push_back(r);
    }
  }
  // The square has no holes, so filling leaves 400 pixels; erosion then takes one row and one
  // column, 19 * 19 = 361. Each count is the one after its step, and the final line repeats the
  // last.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "DEBUG: BinarySegmentation.apply: After removing small objects, positive "
                       "pixels: 400",
                       "DEBUG: BinarySegmentation.apply: After filling small holes, positive "
                       "pixels: 400",
                       "DEBUG: BinarySegmentation.apply: After removing one pixels, positive "
                       "pixels: 361",
                       "INFO: BinarySegmentation.apply: Final mask created with 361 positive "
                       "pixels",
                   }));
}

// ---- Sizes from workflow files ----

TEST(SegmentationSizes, SizesOutsideTheirBoundsFailBeforeAnyWork) {
  set_mask_operation_modules_for_testing(std::nullopt);
  struct Case {
    const char* key;
    ParamMap params;
    const char* message;
  };
  const ParamMap channel = {{"input_channel", "PSD/Fm"}};
  auto with = [](ParamMap p, ParamMap more) {
    for (auto& [k, v] : more) p[k] = v;
    return p;
  };
  // The limits are those of the declared parameters: 100000 exceeds the maximum 1000 for holes. A
  // size out of bounds is refused and not clamped.
  const ParamMap huge_hole = {{"fill_holes", true}, {"max_hole_size", 100000}};
  const char* const hole = "Parameter 'max_hole_size': value 100000 is above maximum 1000";
  const Case cases[] = {
      {"threshold_mask", with(channel, huge_hole), hole},
      {"auto_mask", with(channel, huge_hole), hole},
      {"hsv_mask", huge_hole, hole},
      {"lab_kmeans_mask", huge_hole, hole},
      {"grabcut_mask", huge_hole, hole},
      {"threshold_mask", with(channel, {{"min_object_size", 0}}),
       "Parameter 'min_object_size': value 0 is below minimum 1"},
      {"grabcut_mask",
       {{"iter_count", 1000000000}},
       "Parameter 'iter_count': value 1000000000 is above maximum 20"},
      {"grabcut_mask", {{"iter_count", 0}}, "Parameter 'iter_count': value 0 is below minimum 1"},
  };
  // An empty capture: nothing is looked at before the sizes are read.
  const auto cap = capture_of({});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + text::repr(Value(c.params)));
    const auto op = get_mask_operation(c.key).create_mask_step();
    // Had the operation looked for its input first, the empty capture would have produced another
    // failure. The message must match exactly and carry no cause, so the bounds error is not
    // wrapped.
    test::expect_value_error([&] { op->apply(*cap, std::nullopt, c.params); }, c.message);
  }
}

TEST(SegmentationSwitches, ASwitchGivenAsTextFailsNamingIt) {
  set_mask_operation_modules_for_testing(std::nullopt);
  const auto cap = capture_of({});
  for (const char* key :
       {"threshold_mask", "auto_mask", "hsv_mask", "lab_kmeans_mask", "grabcut_mask"}) {
    for (const char* name : {"remove_small_objects", "fill_holes", "remove_one_pixels", "invert"}) {
      SCOPED_TRACE(std::string(key) + " " + name);
      ParamMap p = {{"input_channel", "PSD/Fm"}};
      // A non-empty text would be true by plain truth value, so "false" would switch the step on.
      // It is refused instead, although a number or a list is accepted as a switch.
      p[name] = "false";
      const auto op = get_mask_operation(key).create_mask_step();
      try {
        op->apply(*cap, std::nullopt, p);
        ADD_FAILURE() << "no failure";
      } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Parameter '" + std::string(name) + "': expected a truth value, got a text");
      }
    }
  }
}

// ---- Registry entries ----

TEST(SegmentationRegistry, TheFiveOperationsUnderTheirModuleNames) {
  set_mask_operation_modules_for_testing(std::nullopt);
  struct Case {
    const char* key;
    const char* cls;
    const char* display;
    const char* description;
    bool needs_colour;
    bool pick_first;
    size_t parameters;
  };
  // The counts include the six shared post-processing parameters: the manual threshold adds the
  // channel and the threshold to make 8, and the LAB operation adds its bias to make 7.
  const Case cases[] = {
      {"threshold_mask", "BinarySegmentation", "Binary Segmentation (Manual Threshold)",
       "Binary segmentation with user-defined threshold on a selected measurement channel.", false,
       false, 8},
      {"auto_mask", "AutomaticSegmentation", "Automatic Segmentation (Otsu)",
       "Automatic segmentation using Otsu thresholding on a selected measurement channel.", false,
       false, 9},
      {"hsv_mask", "HsvSegmentationDraw", "HSV Segmentation (Draw)",
       "HsvSegmentation with pick-from-image: draw a rectangle over representative", true, true, 9},
      {"lab_kmeans_mask", "LabDualChannelAutoSegmentationWith3DKMeans",
       "LAB 3D K-means Auto Segmentation",
       "Dual channel segmentation using 3D K-means clustering in full LAB color space.", true,
       false, 7},
      {"grabcut_mask", "GrabCutSegmentation", "GrabCut Segmentation",
       "GrabCut foreground segmentation.", true, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const MaskOperationInfoPtr info = get_mask_operation_info(c.key);
    EXPECT_EQ(info->operation_class->name(), c.cls);
    EXPECT_EQ(info->display_name, c.display);
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->parameters.size(), c.parameters);
    if (c.needs_colour) {
      EXPECT_EQ(info->required_measurements, RequiredMeasurements::all({"CLR"}));
    } else {
      // The colour operations name CLR as a fixed need. The other two work on a channel chosen by
      // parameter, so they declare no measurement in advance.
      EXPECT_FALSE(info->required_measurements.has_value());
    }
    // The flag is optional, and an operation that leaves it unset counts as not needing a pick.
    EXPECT_EQ(info->operation_class->attributes()._requires_pick_before_preview.value_or(false),
              c.pick_first);
    EXPECT_TRUE(info->operation_class->has_preview());
    EXPECT_NE(info->operation_class->create_mask_operation(), nullptr);
  }
}

}  // namespace
}  // namespace vx
