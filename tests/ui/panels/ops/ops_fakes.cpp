/*
 * Supplies fake result operations and in-memory captures to the panel tests. Plain holds the
 * shared attributes and a run that succeeds; the other fakes derive from it, replace the key,
 * texts and requirements through attributes().with, and override do_run where a run has to fail.
 * SetUp puts the fakes in place of the operation modules and TearDown takes them away again, so a
 * panel has to be built between the two to list them. plant_capture is independent of the registry
 * and builds its frames from plain loops.
 */
#include "ui/panels/ops/ops_fakes.h"

#include <opencv2/core.hpp>

#include "core/errors.h"
#include "operations/framework/op_core.h"
#include "operations/result/op_scan.h"
#include "support/fake_measurements.h"

namespace vx::test {

namespace {

// Base of the other fakes. A derived class that does not override do_run inherits a run that
// succeeds.
class Plain : public ResultOperation {
  VX_OPERATION_CLASS(Plain, "No requirements.")
  static OperationAttributes attributes() {
    // No measurement or mask requirement is set here, so a derived fake has only the requirements
    // it adds itself.
    return {
        ._operation_key = "generic.plain",
        ._display_name = "Plain",
        ._description = "Counts pixels.",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    // The result does not depend on the capture, the earlier results or the parameters: the metric
    // is 1 for a frame of any size.
    ResultRecord r;
    r.metrics = ValueMap{{"plain.count", 1}};
    return r;
  }
};

// Has no requirements, so its row can be ticked on a PSD capture and the failure appears during
// the run.
class Broken : public Plain {
  VX_OPERATION_CLASS(Broken, "Always fails.")
  static OperationAttributes attributes() {
    return Plain::attributes().with({
        ._operation_key = "generic.broken",
        ._display_name = "Broken",
        ._description = "Fails.",
    });
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    // Broken throws a RuntimeError and Failing a ValueError, so a run with both meets two error
    // types.
    throw RuntimeError("broken on purpose");
  }
};

class WithMask : public Plain {
  VX_OPERATION_CLASS(WithMask, "Needs a mask.")
  static OperationAttributes attributes() {
    // The "*" asks for at least one mask step, whatever its key.
    return Plain::attributes().with({
        ._operation_key = "generic.with_mask",
        ._display_name = "With mask",
        ._description = "Needs any mask.",
        ._requires_mask_operation = std::vector<std::string>{"*"},
    });
  }
  static std::vector<OperationParameter> _parameters() {
    // An INT with both bounds; the default 10 lies inside 1 to 100.
    return {OperationParameter({.name = "bins",
                                .param_type = ParameterType::INT,
                                .default_value = 10,
                                .min_value = 1,
                                .max_value = 100})};
  }
};

class WithBlob : public Plain {
  VX_OPERATION_CLASS(WithBlob, "Needs a blob or threshold step.")
  static OperationAttributes attributes() {
    // One matching pattern is enough: "blob_detect" fits "BLOB_*" because case is ignored, and
    // "thr1" fits "thr?".
    return Plain::attributes().with({
        ._operation_key = "generic.with_blob",
        ._display_name = "With blob",
        ._description = "Needs a blob step.",
        ._requires_mask_operation = std::vector<std::string>{"BLOB_*", "thr?"},
    });
  }
};

class FvFm : public Plain {
  VX_OPERATION_CLASS(FvFm, "Needs PSD.")
  static OperationAttributes attributes() {
    return Plain::attributes().with({
        ._operation_key = "photosynthesis.fv_fm",
        ._display_name = "Fv/Fm",
        ._description = "Maximum quantum yield.",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    });
  }
  static std::vector<OperationParameter> _parameters() {
    // One bounded number and one text without bounds. A new tick stores both defaults, low 0.5 and
    // label "x".
    return {OperationParameter({.name = "low",
                                .param_type = ParameterType::FLOAT,
                                .default_value = 0.5,
                                .min_value = 0.0,
                                .max_value = 1.0}),
            OperationParameter(
                {.name = "label", .param_type = ParameterType::STRING, .default_value = "x"})};
  }
};

class Light : public Plain {
  VX_OPERATION_CLASS(Light, "Needs a light-adapted type.")
  static OperationAttributes attributes() {
    // Either code is enough. A capture with PSD alone has neither, which gives Photosynthesis a
    // row that cannot run.
    return Plain::attributes().with({
        ._operation_key = "photosynthesis.light",
        ._display_name = "Light",
        ._description = "Light adapted.",
        ._required_measurements = RequiredMeasurements::any({"PSL", "PMT"}),
    });
  }
};

class Pixels : public Plain {
  VX_OPERATION_CLASS(Pixels, "Pixel ranges and channels.")
  static OperationAttributes attributes() {
    return Plain::attributes().with({
        ._operation_key = "photosynthesis.pixels",
        ._display_name = "Pixels",
        ._description = "Object sizes.",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    });
  }
  static std::vector<OperationParameter> _parameters() {
    // Both declarations are meant to be fitted to the capture: on 20 x 31 frames the editor shows
    // 620 instead of 1000 as the maximum.
    return {OperationParameter({.name = "size",
                                .param_type = ParameterType::IMAGE_PIXEL_RANGE,
                                .default_value = Value::list({10, 500}),
                                .min_value = 0,
                                .max_value = 1000}),
            OperationParameter({.name = "channel",
                                .param_type = ParameterType::CHANNEL_CHOICE,
                                .default_value = "Fm",
                                .choices = Value::list({"PSD/F0"})})};
  }
};

class Failing : public Plain {
  VX_OPERATION_CLASS(Failing, "Fails on PSD.")
  static OperationAttributes attributes() {
    return Plain::attributes().with({
        ._operation_key = "photosynthesis.failing",
        ._display_name = "Failing",
        ._description = "Fails.",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    });
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    throw ValueError("no frames");
  }
};

class Ndvi : public Plain {
  VX_OPERATION_CLASS(Ndvi, "Needs SPC and CLR.")
  static OperationAttributes attributes() {
    // Both codes are needed, so a PSD capture leaves the Spectral category without a row that can
    // run.
    return Plain::attributes().with({
        ._operation_key = "spectral.ndvi",
        ._display_name = "NDVI",
        ._description = "Vegetation index.",
        ._required_measurements = RequiredMeasurements::all({"SPC", "CLR"}),
    });
  }
};

}  // namespace

// An empty `types` gives a capture object without measurements, which is a different case from a
// null capture.
std::shared_ptr<CaptureSet> plant_capture(const std::vector<std::string>& types, int rows, int cols,
                                          const std::vector<std::string>& images) {
  CaptureSet::Measurements ms;
  for (const std::string& type : types) {
    ImageSet set;
    for (const std::string& name : images) {
      // Declared inside the loop because copies of a cv::Mat share their pixels; one frame outside
      // it would be shared by the images. CV_16U has to match the uint16_t used to write the
      // pixels.
      cv::Mat frame(rows, cols, CV_16U);
      for (int r = 0; r < rows; ++r) {
        // The value is row plus column, so default 6 x 8 frames run from 0 to 12.
        for (int c = 0; c < cols; ++c) frame.at<uint16_t>(r, c) = static_cast<uint16_t>(r + c);
      }
      set[name] = Image(frame, DType::UInt16);
    }
    // A type code named twice keeps one measurement, the later one.
    ms[type] = std::make_shared<FakeMeasurement>(type, set);
  }
  return std::make_shared<CaptureSet>("plant", nullptr, std::move(ms));
}

void OpsRegistryTest::SetUp() {
  // Plain is registered before Broken, yet the tree shows Broken first: the rows are ordered by
  // display name, not by this list.
  set_result_operation_modules_for_testing(std::vector<OperationModule>{
      result_operation_module<Plain>("generic", "plain"),
      result_operation_module<Broken>("generic", "broken"),
      result_operation_module<WithMask>("generic", "with_mask"),
      result_operation_module<WithBlob>("generic", "with_blob"),
      result_operation_module<FvFm>("photosynthesis", "fv_fm"),
      result_operation_module<Light>("photosynthesis", "light"),
      result_operation_module<Pixels>("photosynthesis", "pixels"),
      result_operation_module<Failing>("photosynthesis", "failing"),
      result_operation_module<Ndvi>("spectral", "ndvi"),
  });
}

// Passing nullopt drops the fakes, so they do not reach tests that run later in the same process.
void OpsRegistryTest::TearDown() { set_result_operation_modules_for_testing(std::nullopt); }

}  // namespace vx::test
