#pragma once
// The performance index on total basis per pixel of a dark-adapted induction
// capture: PIabs x delta R0 / (1 - delta R0), from the delta R0 and PIabs
// images of earlier operations, computed here (through VI and VJ) when they
// are absent. Pixels outside the display range are blanked, not clipped.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class PiTot : public InductionImageOperation {
  VX_OPERATION_CLASS(PiTot, "Performance index on total basis, per pixel.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.perf_index_total",
        ._display_name = "Performance Index - Total",
        ._description =
            "Calculate Performance Index on Total Basis: PERF_INDEX_TOTAL = PERF_INDEX_ABS * "
            "(delta_R0 / (1 - delta_R0))",
        ._required_operations = std::vector<std::string>{"photosynthesis.perf_index_abs",
                                                         "photosynthesis.vi", "photosynthesis.vj"},
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();
  // [0, 25], two whole numbers.
  static Value default_value_range() { return Value::list({0, 25}); }

  // The calculations of the other operations that a run may need, each
  // returning only the image; every one takes the run's automatic-contrast
  // flag and keeps its own default bounds.
  struct Calculations {
    std::function<Image(const CaptureSet&, bool)> vi;
    std::function<Image(const CaptureSet&, bool)> vj;
    std::function<Image(const CaptureSet&, const Image& vi, const Image& vj, bool)> delta_ro_param;
    std::function<Image(const CaptureSet&, const Image& vj, bool)> perf_index_abs;

    // VI._calculate_vi, VJ._calculate_vj, DeltaR0._calculate_delta_ro_param,
    // PERF_INDEX_ABS._calculate_perf_index_abs.
    static Calculations standard();
  };

  PiTot() : PiTot(Calculations::standard()) {}
  explicit PiTot(Calculations calculations) : calculations_(std::move(calculations)) {}

  // The two inputs: delta R0, then PIabs, each from `previous_results` or
  // computed; VI and VJ are obtained only for a missing input, VJ at most
  // once.
  struct Inputs {
    Image delta_ro;
    Image perf_index_abs;
  };
  Inputs resolve_inputs(const CaptureSet& source_capture, const ResultMap* previous_results,
                        bool apply_automatic_contrast) const;

  // PIabs x (delta R0 / (1 - delta R0)) in float32 where both are finite,
  // PIabs > 0 and 0 < delta R0 < 0.999; NaN elsewhere. The shape of PIabs;
  // ValueError for inputs of two shapes.
  static Image _perf_index_total_image(const Image& perf_index_abs, const Image& delta_ro);

  // The image with every pixel below `low` or above `high` NaN: a float32
  // image held nowhere else is changed where it lies, any other is copied.
  static Image blank_outside(Image image, double low, double high);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;

 private:
  Calculations calculations_;
};

OperationModule perf_index_total_module();

}  // namespace vx
