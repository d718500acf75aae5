// The program entry. Region runs of the executor use a thread pool, so no
// process of this executable is ever a worker: it always starts the
// interface. The measurement types are installed before anything can load
// a capture.
#include "app/_startup.h"
#include "measurements/measurement_registrations.h"

int main(int argc, char** argv) {
  vx::install_program_measurements();
  return vx::run(argc, argv);
}
