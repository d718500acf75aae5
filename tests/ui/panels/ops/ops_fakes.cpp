#include "ui/panels/ops/ops_fakes.h"

#include <opencv2/core.hpp>

#include "core/errors.h"
#include "operations/framework/op_core.h"
#include "operations/result/op_scan.h"
#include "support/fake_measurements.h"

namespace vx::test {

namespace {

class Plain : public ResultOperation {
  VX_OPERATION_CLASS(Plain, "No requirements.")
  static std::optional<std::string> _operation_key() { return "generic.plain"; }
  static std::optional<std::string> _display_name() { return "Plain"; }
  static std::optional<std::string> _description() { return "Counts pixels."; }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    ResultRecord r;
    r.metrics = ValueMap{{"plain.count", 1}};
    return r;
  }
};

class Broken : public Plain {
  VX_OPERATION_CLASS(Broken, "Always fails.")
  static std::optional<std::string> _operation_key() { return "generic.broken"; }
  static std::optional<std::string> _display_name() { return "Broken"; }
  static std::optional<std::string> _description() { return "Fails."; }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    throw RuntimeError("broken on purpose");
  }
};

class WithMask : public Plain {
  VX_OPERATION_CLASS(WithMask, "Needs a mask.")
  static std::optional<std::string> _operation_key() { return "generic.with_mask"; }
  static std::optional<std::string> _display_name() { return "With mask"; }
  static std::optional<std::string> _description() { return "Needs any mask."; }
  static std::optional<std::vector<std::string>> _requires_mask_operation() {
    return std::vector<std::string>{"*"};
  }
  static std::vector<OperationParameter> _parameters() {
    return {OperationParameter({.name = "bins",
                                .param_type = ParameterType::INT,
                                .default_value = 10,
                                .min_value = 1,
                                .max_value = 100})};
  }
};

class WithBlob : public Plain {
  VX_OPERATION_CLASS(WithBlob, "Needs a blob or threshold step.")
  static std::optional<std::string> _operation_key() { return "generic.with_blob"; }
  static std::optional<std::string> _display_name() { return "With blob"; }
  static std::optional<std::string> _description() { return "Needs a blob step."; }
  static std::optional<std::vector<std::string>> _requires_mask_operation() {
    return std::vector<std::string>{"BLOB_*", "thr?"};
  }
};

class FvFm : public Plain {
  VX_OPERATION_CLASS(FvFm, "Needs PSD.")
  static std::optional<std::string> _operation_key() { return "photosynthesis.fv_fm"; }
  static std::optional<std::string> _display_name() { return "Fv/Fm"; }
  static std::optional<std::string> _description() { return "Maximum quantum yield."; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"PSD"});
  }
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

class Light : public Plain {
  VX_OPERATION_CLASS(Light, "Needs a light-adapted type.")
  static std::optional<std::string> _operation_key() { return "photosynthesis.light"; }
  static std::optional<std::string> _display_name() { return "Light"; }
  static std::optional<std::string> _description() { return "Light adapted."; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::any({"PSL", "PMT"});
  }
};

class Pixels : public Plain {
  VX_OPERATION_CLASS(Pixels, "Pixel ranges and channels.")
  static std::optional<std::string> _operation_key() { return "photosynthesis.pixels"; }
  static std::optional<std::string> _display_name() { return "Pixels"; }
  static std::optional<std::string> _description() { return "Object sizes."; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"PSD"});
  }
  static std::vector<OperationParameter> _parameters() {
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
  static std::optional<std::string> _operation_key() { return "photosynthesis.failing"; }
  static std::optional<std::string> _display_name() { return "Failing"; }
  static std::optional<std::string> _description() { return "Fails."; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"PSD"});
  }

 protected:
  ResultRecord do_run(const CaptureSet&, const ResultMap*, const ParamMap&) override {
    throw ValueError("no frames");
  }
};

class Ndvi : public Plain {
  VX_OPERATION_CLASS(Ndvi, "Needs SPC and CLR.")
  static std::optional<std::string> _operation_key() { return "spectral.ndvi"; }
  static std::optional<std::string> _display_name() { return "NDVI"; }
  static std::optional<std::string> _description() { return "Vegetation index."; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"SPC", "CLR"});
  }
};

}  // namespace

std::shared_ptr<CaptureSet> plant_capture(const std::vector<std::string>& types, int rows, int cols,
                                          const std::vector<std::string>& images) {
  CaptureSet::Measurements ms;
  for (const std::string& type : types) {
    ImageSet set;
    for (const std::string& name : images) {
      cv::Mat frame(rows, cols, CV_16U);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) frame.at<uint16_t>(r, c) = static_cast<uint16_t>(r + c);
      }
      set[name] = Image(frame, DType::UInt16);
    }
    ms[type] = std::make_shared<FakeMeasurement>(type, set);
  }
  return std::make_shared<CaptureSet>("plant", nullptr, std::move(ms));
}

void OpsRegistryTest::SetUp() {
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

void OpsRegistryTest::TearDown() { set_result_operation_modules_for_testing(std::nullopt); }

}  // namespace vx::test
