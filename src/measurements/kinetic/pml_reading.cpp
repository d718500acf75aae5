/*
 * Supplies the light pulse's kind and registers the class under its module name.
 */
#include "measurements/kinetic/pml_reading.h"

#include "capture/registry.h"

namespace vx {

// The mean names pair by position with Fs_prime and Fm_prime; true adds the Interval entry.
const PamPulseKind PMLMeasurement::pulse_kind{"PMLMeasurement",
                                              "LtPam",
                                              {"FBase1", "Fs_prime", "Fm_prime", "FBase2"},
                                              true,
                                              {"Fs' Mean", "Fm' Mean"}};

void register_pml_reading(MeasurementModules& modules) {
  modules.add("pml_reading", [] {
    return std::vector<MeasurementClass>{measurement_class<PMLMeasurement>("PMLMeasurement")};
  });
}

}  // namespace vx
