#include "measurements/measurement_registrations.h"

#include "measurements/induction/psd_reading.h"
#include "measurements/induction/psl_reading.h"
#include "measurements/kinetic/adp_reading.h"
#include "measurements/kinetic/npq_reading.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"
#include "measurements/kinetic/pmt_reading.h"

namespace vx {

// One line per measurement module; the registry files them by module name.
void register_program_measurements(MeasurementModules& modules) {
  register_psd_reading(modules);
  register_psl_reading(modules);
  register_adp_reading(modules);
  register_npq_reading(modules);
  register_pmd_reading(modules);
  register_pml_reading(modules);
  register_pmt_reading(modules);
}

void install_program_measurements() {
  set_measurement_registration_hook(&register_program_measurements);
}

}  // namespace vx
