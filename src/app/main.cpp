// The program entry. Region runs of the executor use a thread pool, so no
// process of this executable is ever a worker: it always starts the
// interface (the start-up routine installs the measurement types).
#include "app/_startup.h"
#include "core/file_write.h"

int main(int argc, char** argv) {
  vx::ignore_file_size_signal();
  return vx::run(argc, argv);
}
