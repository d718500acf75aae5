#pragma once
// The memory of image pixels. Large pixel buffers (a megabyte and up) are
// mapped from the system directly, and the most recently freed of them are
// kept, up to a bound, to be handed out again, also for a request up to a
// quarter smaller: an analysis makes many temporaries of a few image sizes,
// and a kept buffer costs no page faults when it is used again. Smaller buffers
// come from the ordinary heap. Installed as OpenCV's default allocator, so
// that every matrix the program or OpenCV makes is served this way.
#include <cstddef>

namespace vx {

// Installs the allocator (once; later calls do nothing) and fixes the C
// library's mapping bound for large heap blocks, so that freed ones leave
// the process. The image code installs it before main() runs.
void install_image_memory();

struct ImageMemoryStats {
  size_t kept_bytes = 0;  // freed large buffers kept for reuse now
  size_t reused = 0;      // large allocations served from them so far
  size_t mapped = 0;      // large allocations mapped from the system so far
};
ImageMemoryStats image_memory_stats();

}  // namespace vx
