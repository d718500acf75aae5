// The telemetry queue file as the next start reads it: a JSON array of
// event objects (entries of other kinds left out and counted). The events
// kept are written back as the queue writer writes them and must read back
// the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_text.h"
#include "core/value.h"
#include "fuzz_support.h"
#include "services/telemetry.h"

using vx::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const vx::TelemetryQueue queue = vx::read_telemetry_queue(bytes);
  if (!queue.is_array) {
    require(queue.events.empty() && queue.skipped == 0,
            "nothing read from a file that is no queue");
    return 0;
  }
  for (const vx::Value& event : queue.events) require(event.is_map(), "events are objects");

  std::string again;
  try {
    again = vx::json_text(vx::Value(queue.events));
  } catch (const vx::ValueError&) {
    // A text that is not valid UTF-8 (a JSON escape of a lone surrogate).
    return 0;
  }
  const vx::TelemetryQueue reread = vx::read_telemetry_queue(again);
  require(reread.is_array && reread.skipped == 0, "a written queue is an array of objects");
  require(vx::json_text(vx::Value(reread.events)) == again, "a written queue reads back unchanged");
  return 0;
}
