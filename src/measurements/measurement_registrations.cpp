/*
 * Gathers the registration calls of the measurement modules in one function and hands that
 * function to the registry as a hook. The modules are added to whichever registry object the
 * function is called with, so it keeps no state of its own. A new measurement type needs its
 * header included and its call added to the list here.
 */
#include "measurements/measurement_registrations.h"

#include "measurements/imaging/chl_reading.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/gfp_reading.h"
#include "measurements/imaging/rfp_reading.h"
#include "measurements/imaging/rgb_image_reading.h"
#include "measurements/imaging/spc_reading.h"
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
  register_adp_reading(modules);
  register_chl_reading(modules);
  register_clr_reading(modules);
  register_gfp_reading(modules);
  register_npq_reading(modules);
  register_pmd_reading(modules);
  register_pml_reading(modules);
  register_pmt_reading(modules);
  register_psd_reading(modules);
  register_psl_reading(modules);
  register_rfp_reading(modules);
  register_rgb_image_reading(modules);
  register_spc_reading(modules);
}

void install_program_measurements() {
  // Passes the function's address, so no registry object is needed at this point.
  set_measurement_registration_hook(&register_program_measurements);
  install_color_image_measurement();
}

}  // namespace vx
