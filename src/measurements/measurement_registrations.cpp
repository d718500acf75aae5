#include "measurements/measurement_registrations.h"

#include "measurements/induction/psd_reading.h"
#include "measurements/induction/psl_reading.h"

namespace vx {

// One line per measurement module; the registry files them by module name.
void register_program_measurements(MeasurementModules& modules) {
  register_psd_reading(modules);
  register_psl_reading(modules);
}

void install_program_measurements() {
  set_measurement_registration_hook(&register_program_measurements);
}

}  // namespace vx
