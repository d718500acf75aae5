#pragma once
// The program's measurement types, registered with the measurement registry.
#include "capture/registry.h"

namespace vx {

// Adds every measurement module of the program to `modules`.
void register_program_measurements(MeasurementModules& modules);

// Installs register_program_measurements as the registry's hook and the
// colour-photograph measurement for the capture loader; the program entry
// calls it before the first capture is loaded.
void install_program_measurements();

}  // namespace vx
