/*
 * Supplies mask and result operations with simple, predictable results, so that controller tests
 * can check what ran and on what input. Each mask step first adds its key, and whether it was
 * handed a mask, to one shared list that take_mask_calls empties. Result operations report the
 * pixel count of the capture's mask under their own key. The fixture installs both sets before a
 * test and takes them out afterwards. The list and the failure switch belong to the whole process,
 * so they must be cleared between tests.
 */
#include "controller/controller_op_fakes.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "operations/framework/op_core.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "support/fake_measurements.h"

namespace vx::test {

namespace {

// Created on first use, which avoids depending on the order in which static objects of different
// files are set up.
std::mutex& calls_mutex() {
  static std::mutex m;
  return m;
}
// Returns the shared list itself. Callers must hold calls_mutex() for as long as they use the
// reference, as record and take_mask_calls do.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}
// A threshold run as the first step gives "threshold_mask(none)" and a box after it
// "box_mask(mask)". The fakes call this before doing anything that can throw, so a failing step is
// listed too.
void record(const std::string& key, const std::optional<Image>& current) {
  std::lock_guard lock(calls_mutex());
  calls().push_back(key + (current ? "(mask)" : "(none)"));
}

OperationParameter int_param(const std::string& name, int64_t dflt) {
  return OperationParameter({.name = name,
                             .param_type = ParameterType::INT,
                             .default_value = dflt,
                             .min_value = 0,
                             .max_value = 1000});
}

// The default width and height of 1000 stand for the whole frame, since box_rect clips them to the
// capture.
std::vector<OperationParameter> box_params() {
  return {int_param("x", 0), int_param("y", 0), int_param("w", 1000), int_param("h", 1000)};
}

// Needs a capture that has a shape, because the optional is read without a check. Parameters that
// are not given come from box_params.
cv::Rect box_rect(const CaptureSet& capture, const ParamMap& params) {
  const auto [rows, cols] = *capture.get_shape();
  const ParamReader args(params, box_params());
  const cv::Rect wanted(static_cast<int>(args.integer("x")), static_cast<int>(args.integer("y")),
                        static_cast<int>(args.integer("w")), static_cast<int>(args.integer("h")));
  // The intersection keeps the rectangle inside the matrix; selecting a larger one would make
  // OpenCV throw. On a 6 x 8 frame the default 1000 x 1000 box becomes 8 wide and 6 high, and a
  // box wholly outside becomes empty.
  return wanted & cv::Rect(0, 0, cols, rows);
}

Image box_in(const CaptureSet& capture, const ParamMap& params) {
  const auto [rows, cols] = *capture.get_shape();
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  m(box_rect(capture, params)) = 1;
  return Image(m, DType::Bool);
}

// Fills the same rectangle as box_in, so the coloured area and the mask of a step cover the same
// pixels. The rest stays black.
Image drawing(const CaptureSet& capture, const ParamMap& params, cv::Scalar color) {
  const auto [rows, cols] = *capture.get_shape();
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC3);
  m(box_rect(capture, params)) = color;
  return Image(m, DType::UInt8);
}

class ThresholdMask : public MaskOperation {
  VX_OPERATION_CLASS(ThresholdMask, "F0 above a level.")
  static std::string get_display_name() { return "Threshold"; }
  static std::vector<OperationParameter> get_parameters() { return {int_param("level", 0)}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    // The mask received is recorded but not used for the result. This holds for the box, region
    // and crop fakes too, so a test that sees an intersected mask knows that the controller made
    // it.
    record("threshold_mask", current);
    cv::Mat f0;
    capture.get_band("F0").mat().convertTo(f0, CV_64F);
    // OpenCV comparisons give 0 or 255, and the division below turns that into 0 or 1. The test is
    // strict: a pixel equal to the level is not set.
    cv::Mat above = f0 > static_cast<double>(read_params(params).integer("level"));
    return Image(above / 255, DType::Bool);
  }
};

class BoxMask : public MaskOperation {
  VX_OPERATION_CLASS(BoxMask, "A box.")
  static std::string get_display_name() { return "Box"; }
  static std::vector<OperationParameter> get_parameters() { return box_params(); }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("box_mask", current);
    return box_in(capture, params);
  }
  // Gives the same box as do_apply but records a different key, so a test can tell which of the
  // two ways the controller took.
  std::optional<Image> do_preview(const CaptureSet& capture, const std::optional<Image>& current,
                                  const ParamMap& params) override {
    record("box_mask.preview", current);
    return box_in(capture, params);
  }
};

// Sets no attributes of its own and so shows how a region operation behaves by default.
class BoxRoi : public RoiOperation {
  VX_OPERATION_CLASS(BoxRoi, "A drawn box region.")
  static std::string get_display_name() { return "Box ROI"; }
  static std::vector<OperationParameter> get_parameters() { return box_params(); }
  RoiRegions get_roi_regions(const CaptureSet& capture, ParamMap& params) override {
    return {{box_in(capture, params), "1"}};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("box_roi", current);
    // Left on the instance for the caller to pick up after the run. The colour differs from that
    // of AutoRoi, which makes the order of merged overlays visible.
    viz_overlay = drawing(capture, params, cv::Scalar(255, 0, 0));
    return box_in(capture, params);
  }
};

class AutoRoi : public RoiOperation {
  VX_OPERATION_CLASS(AutoRoi, "Found regions.")
  static std::string get_display_name() { return "Auto ROI"; }
  static std::vector<OperationParameter> get_parameters() { return box_params(); }
  static OperationAttributes attributes() {
    // Starts from the region defaults and changes two of them: the operation is given the
    // accumulated mask, but its preview is not cut down to it.
    return RoiOperation::attributes().with({
        ._requires_accumulated_mask = true,
        ._preview_unconstrained = true,
    });
  }
  // Keeps the regions it found in its step, as the real one does.
  RoiRegions get_roi_regions(const CaptureSet& capture, ParamMap& params) override {
    // Writes into the caller's parameters, which is why they are passed by non-const reference.
    // The saved label matches that of the one region returned.
    params["_saved_regions"] = Value(ValueList{Value("1")});
    return {{box_in(capture, params), "1"}};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("auto_roi", current);
    viz_overlay = drawing(capture, params, cv::Scalar(0, 255, 0));
    return box_in(capture, params);
  }
};

class BoxCrop : public MaskOperation {
  VX_OPERATION_CLASS(BoxCrop, "A crop.")
  static std::string get_display_name() { return "Box crop"; }
  static std::vector<OperationParameter> get_parameters() { return box_params(); }
  // Asks for no accumulated mask and for a preview that is not limited by it, so the chain has no
  // influence on the box.
  static OperationAttributes attributes() {
    return {
        ._requires_accumulated_mask = false,
        ._preview_unconstrained = true,
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("box_crop", current);
    return box_in(capture, params);
  }
};

class DrawCrop : public MaskOperation {
  VX_OPERATION_CLASS(DrawCrop, "A drawn crop.")
  static std::string get_display_name() { return "Draw crop"; }
  static std::vector<OperationParameter> get_parameters() { return box_params(); }
  // Leaves _requires_accumulated_mask at its default, so this crop receives the mask that BoxCrop
  // declines. Its preview is unconstrained all the same.
  static OperationAttributes attributes() {
    return {
        ._preview_unconstrained = true,
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("draw_crop", current);
    return box_in(capture, params);
  }
};

class NullMask : public MaskOperation {
  VX_OPERATION_CLASS(NullMask, "No mask.")
  static std::string get_display_name() { return "Null"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap&) override {
    record("null_mask", current);
    // No mask at all, which is different from a mask without set pixels: the controller's step
    // cache reports it as a failure.
    return std::nullopt;
  }
};

// Hands the mask on and records its pixel count as a finding, as the
// object analysis records its objects.
class TallyMask : public MaskOperation {
  VX_OPERATION_CLASS(TallyMask, "Counts the mask's pixels.")
  static std::string get_display_name() { return "Tally"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap&) override {
    record("tally_mask", current);
    // The count needs a mask from an earlier step, so this operation fails as the first of a
    // chain.
    if (!current) throw ValueError("tally_mask needs a mask");
    record_operation_metadata("tally",
                              Value(static_cast<int64_t>(cv::countNonZero(current->mat()))));
    return current;
  }
};

// A step whose channel cannot be read: the empty mask, and why.
class UnreadableMask : public MaskOperation {
  VX_OPERATION_CLASS(UnreadableMask, "Cannot read its channel.")
  static std::string get_display_name() { return "Unreadable"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap&) override {
    record("unreadable_mask", current);
    // The step ends normally with an empty mask and a recorded reason, in contrast to FailingMask,
    // which throws.
    record_step_failure("Image 'Nothing' not found in measurement 'PSD'");
    return capture.empty_mask();
  }
};

class FailingMask : public MaskOperation {
  VX_OPERATION_CLASS(FailingMask, "Fails.")
  static std::string get_display_name() { return "Failing"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap& params) override {
    record("failing_mask", current);
    // The presence of the key is enough, whatever its value. bad_alloc is not derived from
    // RuntimeError, so a test can see how running out of memory is handled apart from an ordinary
    // failure.
    if (params.count("starve")) throw std::bad_alloc();
    throw RuntimeError(ParamReader(params, {}, {{"message", "step failed"}}).text("message"));
  }
};

// Result operations: each reports its own pixel count as a metric.
template <class Self>
class CountingResult : public ResultOperation {
 protected:
  // The count is -1 when the capture has no mask, so that case differs from a mask with 0 pixels.
  // The metric's name is built from the derived class's key, as in "generic.plain.pixels", so each
  // derived class must set _operation_key.
  ResultRecord do_run(const CaptureSet& capture, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    const int64_t n = capture.mask() ? cv::countNonZero(capture.mask()->mat()) : -1;
    r.metrics = ValueMap{{*Self::attributes()._operation_key + ".pixels", n}};
    return r;
  }
};

class Plain : public CountingResult<Plain> {
  VX_OPERATION_CLASS(Plain, "No requirements.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.plain",
        ._display_name = "Plain",
    };
  }
};

class WithMask : public CountingResult<WithMask> {
  VX_OPERATION_CLASS(WithMask, "Needs a mask.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.with_mask",
        ._display_name = "With mask",
        ._requires_mask_operation = std::vector<std::string>{"*"},
    };
  }
  static std::vector<OperationParameter> _parameters() { return {int_param("bins", 10)}; }
};

// Read each time the attributes of WithBlob are asked for, so a test can switch it on after the
// operations have been installed.
bool& rule_fails() {
  static bool fails = false;
  return fails;
}

class WithBlob : public CountingResult<WithBlob> {
  VX_OPERATION_CLASS(WithBlob, "Needs a blob step.")
  static OperationAttributes attributes() {
    if (rule_fails()) throw RuntimeError("rule failed");
    return {
        ._operation_key = "generic.with_blob",
        ._display_name = "With blob",
        ._requires_mask_operation = std::vector<std::string>{"BLOB_*"},
    };
  }
};

class FvFm : public CountingResult<FvFm> {
  VX_OPERATION_CLASS(FvFm, "Needs PSD.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.fv_fm",
        ._display_name = "Fv/Fm",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    };
  }
  // One number with a range and one text without, so that tests have parameters of both kinds to
  // work with.
  static std::vector<OperationParameter> _parameters() {
    return {OperationParameter({.name = "low",
                                .param_type = ParameterType::FLOAT,
                                .default_value = 0.5,
                                .min_value = 0.0,
                                .max_value = 1.0}),
            OperationParameter(
                {.name = "label", .param_type = ParameterType::STRING, .default_value = "x"})};
  }
};

class Light : public CountingResult<Light> {
  VX_OPERATION_CLASS(Light, "Needs a light-adapted type.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.light",
        ._display_name = "Light",
        ._required_measurements = RequiredMeasurements::any({"PSL", "PMT"}),
    };
  }
};

class Ndvi : public CountingResult<Ndvi> {
  VX_OPERATION_CLASS(Ndvi, "Needs SPC and CLR.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.ndvi",
        ._display_name = "NDVI",
        ._required_measurements = RequiredMeasurements::all({"SPC", "CLR"}),
    };
  }
};

}  // namespace

void set_mask_rule_failure(bool fails) { rule_fails() = fails; }

std::vector<std::string> take_mask_calls() {
  std::lock_guard lock(calls_mutex());
  std::vector<std::string> out;
  // The swap empties the shared list under the same lock that reads it, so a call recorded
  // meanwhile is neither lost nor reported twice.
  out.swap(calls());
  return out;
}

std::shared_ptr<CaptureSet> small_capture(const std::vector<std::string>& types,
                                          const std::string& name, int rows, int cols,
                                          bool with_empty_entry) {
  CaptureSet::Measurements ms;
  for (const std::string& type : types) {
    cv::Mat f0(rows, cols, CV_16U);
    for (int r = 0; r < rows; ++r) {
      // Numbers the pixels row by row, 0 to 47 on a 6 x 8 frame. Beyond 65535 the 16-bit value
      // starts again at 0, so on a 1000 x 1000 frame the values are no longer unique.
      for (int c = 0; c < cols; ++c) f0.at<uint16_t>(r, c) = static_cast<uint16_t>(r * cols + c);
    }
    ImageSet images;
    images["F0"] = Image(f0, DType::UInt16);
    if (with_empty_entry) images["Curve visualisation"] = Image();
    ms[type] = std::make_shared<FakeMeasurement>(type, images);
  }
  return std::make_shared<CaptureSet>(name, nullptr, std::move(ms));
}

Image box_of(int x, int y, int w, int h, int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  // Does not clip, unlike box_rect: a box that reaches outside the frame makes OpenCV throw. A
  // width or height of 0 or less gives an empty mask.
  if (w > 0 && h > 0) m(cv::Rect(x, y, w, h)) = 1;
  return Image(m, DType::Bool);
}

Value box_value(int x, int y, int w, int h) { return Value::list({x, y, w, h}); }

// One line per row, with '#' for a set pixel, so that a failed comparison can print the mask in a
// readable form.
std::string mask_text(const Image& mask) {
  std::string out;
  for (int r = 0; r < mask.rows(); ++r) {
    for (int c = 0; c < mask.cols(); ++c) out += mask.at(r, c) != 0 ? '#' : '.';
    out += '\n';
  }
  return out;
}

void ControllerOpsTest::SetUp() {
  // The list outlives a single test, so entries left by an earlier one are dropped before the new
  // operations go in.
  take_mask_calls();
  set_mask_operation_modules_for_testing(std::vector<OperationModule>{
      mask_operation_module<ThresholdMask>("threshold_mask"),
      mask_operation_module<BoxMask>("box_mask"),
      mask_operation_module<BoxRoi>("box_roi"),
      mask_operation_module<AutoRoi>("auto_roi"),
      mask_operation_module<BoxCrop>("box_crop"),
      mask_operation_module<DrawCrop>("draw_crop"),
      mask_operation_module<NullMask>("null_mask"),
      mask_operation_module<FailingMask>("failing_mask"),
      mask_operation_module<UnreadableMask>("unreadable_mask"),
      mask_operation_module<TallyMask>("tally_mask"),
  });
  set_result_operation_modules_for_testing(std::vector<OperationModule>{
      result_operation_module<Plain>("generic", "plain"),
      result_operation_module<WithMask>("generic", "with_mask"),
      result_operation_module<WithBlob>("generic", "with_blob"),
      result_operation_module<FvFm>("photosynthesis", "fv_fm"),
      result_operation_module<Light>("photosynthesis", "light"),
      result_operation_module<Ndvi>("spectral", "ndvi"),
  });
}

// Undoes all that SetUp and the test changed for the whole process. Without it, tests that run
// later would still find the fakes, or a rule that throws.
void ControllerOpsTest::TearDown() {
  set_mask_rule_failure(false);
  set_mask_operation_modules_for_testing(std::nullopt);
  set_result_operation_modules_for_testing(std::nullopt);
}

}  // namespace vx::test
