/*
 * Supplies the dark pulse's kind, the constant data its shared base works from, and registers the
 * class under its module name.
 */
#include "measurements/kinetic/pmd_reading.h"

#include "capture/registry.h"

namespace vx {

const PamPulseKind PMDMeasurement::pulse_kind{
    "PMDMeasurement", "DkPam", {"FBase1", "F0", "Fm", "FBase2"}, false, {"F0 Mean", "Fm Mean"}};

void register_pmd_reading(MeasurementModules& modules) {
  modules.add("pmd_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<PMDMeasurement>("PMDMeasurement")};
  });
}

}  // namespace vx
