/*
 * Stands in for real mask, region and result operations so that tests can check what the executor
 * calls and how it handles masks, empty results and failures. Many of the fakes write a short text
 * to one shared call log, including whether a current mask was passed, and then return a small
 * predictable result. The fixture drains that log and installs the fakes before a test, and drops
 * the overrides after it. The capture and box helpers build inputs whose pixel values and counts
 * can be worked out by hand.
 */
#include "workflow/executor_fakes.h"

#include <opencv2/core.hpp>

#include "core/array_ops.h"
#include "core/errors.h"
#include "operations/result/op_scan.h"

namespace vx::test {

void CallLog::add(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

// Swapping under the lock hands over the entries and leaves the log empty in one step, so a call
// added concurrently lands either in this result or in the next one. Reading is destructive: a
// second take with no calls between returns nothing.
std::vector<std::string> CallLog::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

// The function-local static is built on first use and lives until the process ends, so entries
// carry over between tests unless they are drained.
CallLog& calls() {
  static CallLog log;
  return log;
}

namespace {

std::string mask_text(const std::optional<Image>& mask) { return mask ? "mask" : "none"; }

// OpenCV comparisons yield 0 or 255, and the division turns these into 0 or 1. An input holding 1
// for true would round down to 0 and lose its pixels.
Image to_bool(const cv::Mat& m255) {
  cv::Mat m = m255 / 255;
  return Image(m, DType::Bool);
}

// Without "boxes" the mask stays all zero. Overlapping boxes still give 1, since pixels are
// assigned and not summed. Box [2, 1, 3, 2] sets columns 2 to 4 of rows 1 and 2. Each box needs
// four integers and must lie within kRows x kCols, or OpenCV throws when taking the sub-matrix.
Image union_of_boxes(const ParamMap& params) {
  cv::Mat all = cv::Mat::zeros(kRows, kCols, CV_8U);
  auto it = params.find("boxes");
  if (it != params.end()) {
    for (const Value& b : it->second.as_list()) {
      const ValueList& v = b.as_list();
      all(cv::Rect(static_cast<int>(v[0].as_int()), static_cast<int>(v[1].as_int()),
                   static_cast<int>(v[2].as_int()), static_cast<int>(v[3].as_int()))) = 1;
    }
  }
  return Image(all, DType::Bool);
}

class ThresholdStep : public MaskOperation {
  VX_OPERATION_CLASS(ThresholdStep, "F0 above a level.")
  static std::string get_display_name() { return "Threshold"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap& params) override {
    calls().add("threshold_mask(" + mask_text(current) + ")");
    const double level = params.count("level") ? params.at("level").as_number() : 0.0;
    // The comparison is strict: on the F0 of make_capture, level 12 drops the pixel at row 1,
    // column 2 and keeps the one to its right. With the default level of 0, only the top left
    // pixel is dropped.
    cv::Mat above = arr::astype(capture.get_band("F0"), DType::Float64).mat() > level;
    if (current) {
      // The comparison brings the current mask to 0 or 255 before the AND. Combining its raw 1
      // with 255 would give 1, which to_bool would turn into 0.
      cv::Mat cur = current->mat() > 0;
      cv::bitwise_and(above, cur, above);
    }
    return to_bool(above);
  }
};

class NullStep : public MaskOperation {
  VX_OPERATION_CLASS(NullStep, "Gives no mask.")
  static std::string get_display_name() { return "Null"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap&) override {
    calls().add("null_mask(" + mask_text(current) + ")");
    return std::nullopt;
  }
};

class FailingStep : public MaskOperation {
  VX_OPERATION_CLASS(FailingStep, "Always fails.")
  static std::string get_display_name() { return "Failing"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap& params) override {
    // Only the presence of "starve" counts, so a false value also selects bad_alloc. Neither path
    // writes to the call log.
    if (params.count("starve")) throw std::bad_alloc();
    throw RuntimeError("step failed");
  }
};

// A step whose channel cannot be read: the empty mask, and why.
class UnreadableStep : public MaskOperation {
  VX_OPERATION_CLASS(UnreadableStep, "Cannot read its channel.")
  static std::string get_display_name() { return "Unreadable"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

 protected:
  std::optional<Image> do_apply(const CaptureSet& capture, const std::optional<Image>& current,
                                const ParamMap&) override {
    calls().add("unreadable_mask(" + mask_text(current) + ")");
    // The failure is recorded rather than thrown, so control goes on to return a mask, unlike in
    // FailingStep.
    record_step_failure("Image 'Nothing' not found in measurement 'AAA'");
    return capture.empty_mask();
  }
};

class ClaimsRoi : public MaskOperation {
  VX_OPERATION_CLASS(ClaimsRoi, "Says it is a region operation.")
  static std::string get_display_name() { return "Claims ROI"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }
  // The attribute contradicts the base class on purpose of the fake: the type derives from
  // MaskOperation and so has no get_roi_regions of its own to offer.
  static OperationAttributes attributes() {
    return {
        ._is_roi_operation = true,
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

class BoxRoi : public RoiOperation {
  VX_OPERATION_CLASS(BoxRoi, "Boxes as regions.")
  static std::string get_display_name() { return "Box ROI"; }
  static std::vector<OperationParameter> get_parameters() {
    return {OperationParameter("reset_mask_chain", ParameterType::BOOL, false)};
  }

  // The parameters come in by non-const reference because the saved regions are written back into
  // them for the caller.
  RoiRegions get_roi_regions(const CaptureSet&, ParamMap& params_dict) override {
    auto cm = params_dict.find("current_mask");
    // Three cases stay apart in the log: no "current_mask" key at all, a key holding an image, and
    // a key holding something else, which is logged by its kind name.
    std::string seen = "absent";
    if (cm != params_dict.end()) seen = cm->second.is_image() ? "mask" : cm->second.kind_name();
    calls().add("box_roi.get_roi_regions(current_mask=" + seen + ")");
    // Thrown after the log entry, so a failed call still shows up in the log.
    if (params_dict.count("fail")) throw RuntimeError("roi failed");
    RoiRegions regions;
    ValueList saved;
    const ValueList boxes =
        params_dict.count("boxes") ? params_dict.at("boxes").as_list() : ValueList{};
    for (size_t i = 0; i < boxes.size(); ++i) {
      ParamMap one;
      // A map holding just this box makes union_of_boxes draw one region instead of all of them.
      one["boxes"] = Value::list({boxes[i]});
      std::string label = std::to_string(i + 1);
      // "labels" needs an entry for every box, as it is indexed by box position. Default labels
      // count from 1 while the saved "index" counts from 0, so the first box has index 0 and label
      // "1".
      if (params_dict.count("labels")) label = params_dict.at("labels").as_list()[i].as_text();
      regions.push_back({union_of_boxes(one), label});
      ValueMap entry;
      entry["index"] = static_cast<int64_t>(i);
      entry["label"] = label;
      entry["bbox"] = boxes[i];
      saved.push_back(Value(std::move(entry)));
    }
    // With "lock_regions" present but no boxes, an empty list is still stored.
    if (params_dict.count("lock_regions")) params_dict["_saved_regions"] = Value(saved);
    return regions;
  }

 protected:
  // The current mask is logged but not combined with the boxes, so the result covers them in full
  // whatever came before.
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap& params) override {
    calls().add("box_roi(" + mask_text(current) + ")");
    return union_of_boxes(params);
  }
};

class NoRegions : public RoiOperation {
  VX_OPERATION_CLASS(NoRegions, "Finds nothing.")
  static std::string get_display_name() { return "No regions"; }
  static std::vector<OperationParameter> get_parameters() { return {}; }

  RoiRegions get_roi_regions(const CaptureSet&, ParamMap&) override {
    calls().add("roi_finder.get_roi_regions");
    return {};
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>& current,
                                const ParamMap&) override {
    calls().add("roi_finder(" + mask_text(current) + ")");
    return std::nullopt;
  }
};

// Counts the pixels of the capture's applied mask (all pixels without one).
class CountObjects : public ResultOperation {
  VX_OPERATION_CLASS(CountObjects, "Counts masked pixels.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "count.objects",
        ._display_name = "Count",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& capture, const ResultMap*, const ParamMap&) override {
    const Image f0 = capture.get_band("F0");
    // Widening one factor first makes the product 64-bit. An unmasked 8 x 10 capture gives 80, and
    // one masked by a 3 x 2 box gives 6.
    int64_t n = f0.rows() * static_cast<int64_t>(f0.cols());
    if (capture.mask()) n = cv::countNonZero(capture.mask()->mat());
    ResultRecord r;
    r.metrics = ValueMap{{"count.objects.pixels", n}};
    // The first row holds the column titles and the second the single object, with the same count
    // as the metric.
    r.agg_roi_batch = TableRows{{"Object", "Pixels"}, {1, n}};
    // The -1 is fixed and does not follow the count, so this row can be told apart from one
    // computed out of the table.
    r.aggregated_global_row = ValueList{"all", -1};
    return r;
  }
};

class BrokenOperation : public ResultOperation {
  VX_OPERATION_CLASS(BrokenOperation, "Reports an error.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "broken.op",
        ._display_name = "Broken",
    };
  }

 protected:
  // The error travels as a returned record, whereas StarvedOperation leaves by exception and
  // yields no record.
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    return ResultRecord::failure("nothing to measure");
  }
};

class StarvedOperation : public ResultOperation {
  VX_OPERATION_CLASS(StarvedOperation, "Runs out of memory.")
  static OperationAttributes attributes() {
    return {
        ._operation_key = "starved.op",
        ._display_name = "Starved",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    throw std::bad_alloc();
  }
};

template <class Op>
OperationModule module(const std::string& key) {
  return mask_operation_module<Op>(key);
}

}  // namespace

// Values run from 0 to 79 and are unique because the column index stays below 10; with more
// columns, neighbouring rows would share values.
std::shared_ptr<CaptureSet> make_capture(const std::string& name, ImageSet bands) {
  cv::Mat f0(kRows, kCols, CV_16U);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) f0.at<uint16_t>(r, c) = static_cast<uint16_t>(r * 10 + c);
  }
  const Image g = arr::astype(Image(f0, DType::UInt16), DType::Float32);
  ImageSet a;
  a["F0"] = Image(f0, DType::UInt16);
  ImageSet b;
  b["G"] = g;
  CaptureSet::Measurements ms;
  ms["AAA"] = std::make_shared<FakeMeasurement>("AAA", a);
  ms["BBB"] = std::make_shared<FakeMeasurement>("BBB", b);
  return std::make_shared<CaptureSet>(name, nullptr, std::move(ms), std::move(bands));
}

Image box_mask(int x, int y, int w, int h, int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  // A zero or negative width or height leaves the mask all false. Other boxes must fit inside rows
  // x cols.
  if (w > 0 && h > 0) m(cv::Rect(x, y, w, h)) = 1;
  return Image(m, DType::Bool);
}

Value box(int x, int y, int w, int h) { return Value::list({x, y, w, h}); }

// Draining comes first so that a test sees only its own calls. A derived fixture that overrides
// this must call it, or the fakes are not registered.
void ExecutorTest::SetUp() {
  calls().take();
  set_mask_operation_modules_for_testing(std::vector<OperationModule>{
      module<ThresholdStep>("threshold_mask"),
      module<NullStep>("null_mask"),
      module<FailingStep>("failing_mask"),
      module<UnreadableStep>("unreadable_mask"),
      module<ClaimsRoi>("fake_roi"),
      module<BoxRoi>("box_roi"),
      module<NoRegions>("roi_finder"),
  });
  set_result_operation_modules_for_testing(std::vector<OperationModule>{
      result_operation_module<CountObjects>("count", "objects"),
      result_operation_module<BrokenOperation>("broken", "op"),
      result_operation_module<StarvedOperation>("starved", "op"),
  });
}

// Region run hooks are cleared here too, although SetUp sets none, so a test that installs them
// need not undo it.
void ExecutorTest::TearDown() {
  set_mask_operation_modules_for_testing(std::nullopt);
  set_result_operation_modules_for_testing(std::nullopt);
  set_region_run_hooks_for_testing(std::nullopt);
}

}  // namespace vx::test
