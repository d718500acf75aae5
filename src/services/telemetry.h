#pragma once
// Usage telemetry: one "launch" event when a run starts and one "session"
// event with the run's length when it ends, each an HTTPS POST of a JSON
// object to <endpoint>/api/v1/telemetry:
//   {"event": "launch", "machine_id": ..., "client_name": ..., "version": ...}
//   {"event": "session", ..., "duration_s": whole seconds}
// An event that cannot be delivered (no answer, or a 5xx or 429 answer) is
// kept in the queue file "telemetry_queue.json" (a JSON array, oldest
// first, at most 100 events, readable by its owner only) and sent again at
// the next start. A build without a service address sends and stores
// nothing.
//
// The two public operations return at once; the posts run on threads of
// the service's own, which it joins when it is destroyed: the session-end
// post is waited for up to its bound, everything else is cut short.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "services/build_profile.h"
#include "services/http_client.h"

namespace vx {

// What a queue file holds. `is_array` false: the bytes are not a JSON array
// (not JSON at all, or another value). Entries that are not objects are
// left out and counted.
struct TelemetryQueue {
  bool is_array = false;
  ValueList events;
  size_t skipped = 0;
};

TelemetryQueue read_telemetry_queue(std::string_view bytes);

// "<APPDATA or the home folder>/Verdexa/telemetry_queue.json".
std::filesystem::path default_telemetry_queue_path();

struct TelemetryOptions {
  std::string endpoint = std::string(build_profile::API_ENDPOINT);
  std::string client_name = std::string(build_profile::CLIENT_NAME);
  std::string version = std::string(build_profile::VERSION);
  bool verify_switch = build_profile::SSL_VERIFY;                // false only logs a warning
  std::shared_ptr<HttpClient> http;                              // null: default_http_client()
  std::function<std::filesystem::path()> queue_path;             // null: the default path
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system's
  std::chrono::milliseconds post_timeout{3000};
  std::chrono::milliseconds exit_wait{3000};  // for the session-end post
};

class Telemetry {
 public:
  static constexpr size_t kQueueCap = 100;
  // An event this program queues takes a few hundred bytes: a queue file
  // beyond this is none it wrote, and is not read.
  static constexpr size_t kMaxEventBytes = 4096;
  static constexpr size_t kMaxQueueBytes = kQueueCap * kMaxEventBytes;

  explicit Telemetry(TelemetryOptions options = {});
  // Waits for the session-end post (at most exit_wait), then cuts the
  // rest short and waits for every thread, at most 1 s more: a thread still
  // running then is left to end by itself, and logged.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Records the start; re-sends the queue, then posts the launch event, on
  // a thread of its own.
  void start_session(const std::string& machine_id);
  // Posts the session event on a thread of its own; nothing without a
  // started session. The duration is taken now.
  void end_session(const std::string& machine_id);
  // Waits up to `bound` for the session-end posts under way; true when
  // none is left.
  bool wait_for_session_end(std::chrono::milliseconds bound);

  // One delivery; true when the service took the event. A failed one is
  // queued when `queue_on_failure`. False at once without a service.
  bool _post(const Value& payload, bool queue_on_failure = true);
  // Appends one event to the queue file (the oldest dropped beyond the cap).
  void _enqueue(const Value& payload);
  // Sends the queued events again and keeps those that still fail.
  void _flush_queue();
  std::filesystem::path _queue_path() const;

  bool configured() const;

 private:
  // Everything the posting threads use: they share it, so that one still
  // running when the service is destroyed never reaches freed memory.
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vx
