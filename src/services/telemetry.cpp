#include "services/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/regular_file.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

std::string field_text(const Value& payload, const char* key) {
  const Value v = payload.is_map() ? payload.get(key) : Value();
  return v.is_text() ? v.as_text() : std::string();
}

}  // namespace

TelemetryQueue read_telemetry_queue(std::string_view bytes) {
  TelemetryQueue queue;
  std::optional<Value> decoded;
  try {
    decoded = parse_json_text(bytes);
  } catch (const std::exception&) {
    return queue;  // nested too deeply: not a queue we wrote
  }
  if (!decoded || !decoded->is_list()) return queue;
  queue.is_array = true;
  for (const Value& entry : decoded->as_list()) {
    if (entry.is_map()) {
      queue.events.push_back(entry);
    } else {
      ++queue.skipped;
    }
  }
  return queue;
}

namespace {

// A queue folder an earlier version made open to others is closed to them,
// when it is the user's own folder (a link is left as it is).
void close_to_others(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0700) == 0) {
      logger.info("Telemetry: the folder " + folder.string() + " is now for its owner only");
    } else {
      logger.warning("Telemetry: cannot close the folder " + folder.string() + " to others - " +
                     std::strerror(errno));
    }
  }
  ::close(fd);
}

// The queue's folder (~/Verdexa), made for its owner alone, as the queue is.
void make_queue_folder(const fs::path& folder) {
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      throw RuntimeError("Cannot create '" + folder.string() + "': " + std::strerror(errno));
    }
    close_to_others(folder);
  }
}

}  // namespace

class Telemetry::Core : public std::enable_shared_from_this<Telemetry::Core> {
 public:
  explicit Core(TelemetryOptions options);

  void start_session(const std::string& machine_id);
  void end_session(const std::string& machine_id);
  bool wait_for_session_end(std::chrono::milliseconds bound);
  // Cuts every post short; true when all threads ended by `deadline`
  // (joined), false when some are still running (left to end by
  // themselves).
  bool stop(std::chrono::steady_clock::time_point deadline);
  bool _post(const Value& payload, bool queue_on_failure = true);
  void _enqueue(const Value& payload);
  void _flush_queue();
  fs::path _queue_path() const { return options_.queue_path(); }
  bool configured() const { return !options_.endpoint.empty(); }
  std::chrono::milliseconds exit_wait() const { return options_.exit_wait; }

 private:
  Value payload(const char* event, const std::string& machine_id) const;
  // The queue file's events (none when there is no file); a file that is
  // not a JSON array, or larger than any queue this program writes, is set
  // aside as "<name>.bad" and counts as empty. nullopt when it cannot be
  // read (anything but a regular file). Under queue_mutex_.
  std::optional<TelemetryQueue> read_queue_locked(const fs::path& path);
  // Writes the events, the oldest dropped from `events` beyond the cap
  // when `capped`, or removes the file when there are none. Under
  // queue_mutex_.
  void write_queue_locked(const fs::path& path, ValueList& events, bool capped = true);
  // Ends the flush under way: writes `kept` followed by the events queued
  // meanwhile, capped.
  void end_flush(const fs::path& path, ValueList& kept);
  void start_thread(std::function<void()> work, bool session_end);

  TelemetryOptions options_;
  std::optional<std::chrono::system_clock::time_point> session_start_;
  bool told_unconfigured_ = false;

  std::atomic<bool> abort_{false};
  std::mutex queue_mutex_;  // the queue file's read-and-rewrite cycles
  // While a flush sends the events it read, the file keeps them and the
  // events queued meanwhile are appended after them, uncapped, and noted
  // here too; end_flush() writes back what failed followed by these.
  bool flushing_ = false;          // under queue_mutex_
  ValueList queued_during_flush_;  // under queue_mutex_
  std::mutex threads_mutex_;
  std::condition_variable thread_done_;
  int session_ends_running_ = 0;  // under threads_mutex_
  int running_ = 0;               // under threads_mutex_
  std::vector<std::thread> threads_;
};

fs::path default_telemetry_queue_path() {
  const char* appdata = std::getenv("APPDATA");
  const fs::path base = appdata && *appdata ? fs::path(appdata) : fs::path(user_home_folder());
  return base / "Verdexa" / "telemetry_queue.json";
}

Telemetry::Core::Core(TelemetryOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.queue_path) options_.queue_path = default_telemetry_queue_path;
  if (!configured()) return;
  if (!options_.http) options_.http = default_http_client();
  if (!options_.verify_switch) {
    logger.warning(
        "Telemetry: the build profile switches certificate verification off; the service's "
        "certificate is verified all the same");
  }
}

bool Telemetry::Core::stop(std::chrono::steady_clock::time_point deadline) {
  abort_ = true;
  std::vector<std::thread> threads;
  bool ended = false;
  {
    std::unique_lock lock(threads_mutex_);
    ended = thread_done_.wait_until(lock, deadline, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (std::thread& t : threads) ended ? t.join() : t.detach();
  return ended;
}

Telemetry::Telemetry(TelemetryOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

Telemetry::~Telemetry() {
  core_->wait_for_session_end(core_->exit_wait());
  // An aborted post ends within moments; one that does not is no reason to
  // keep the program from ending.
  if (!core_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
    logger.warning(
        "Telemetry: a post did not end within the exit wait; it is left to end by itself");
  }
}

void Telemetry::start_session(const std::string& machine_id) { core_->start_session(machine_id); }
void Telemetry::end_session(const std::string& machine_id) { core_->end_session(machine_id); }
bool Telemetry::wait_for_session_end(std::chrono::milliseconds bound) {
  return core_->wait_for_session_end(bound);
}
bool Telemetry::_post(const Value& payload, bool queue_on_failure) {
  return core_->_post(payload, queue_on_failure);
}
void Telemetry::_enqueue(const Value& payload) { core_->_enqueue(payload); }
void Telemetry::_flush_queue() { core_->_flush_queue(); }
fs::path Telemetry::_queue_path() const { return core_->_queue_path(); }
bool Telemetry::configured() const { return core_->configured(); }

Value Telemetry::Core::payload(const char* event, const std::string& machine_id) const {
  ValueMap p;
  p["event"] = Value(event);
  p["machine_id"] = Value(machine_id);
  p["client_name"] = Value(options_.client_name);
  p["version"] = Value(options_.version);
  return Value(std::move(p));
}

void Telemetry::Core::start_thread(std::function<void()> work, bool session_end) {
  std::lock_guard lock(threads_mutex_);
  ++running_;
  if (session_end) ++session_ends_running_;
  try {
    threads_.emplace_back([self = shared_from_this(), work = std::move(work), session_end] {
      try {
        work();
      } catch (const std::exception& e) {
        logger.warning(std::string("Telemetry: ") + e.what());
      }
      std::lock_guard done(self->threads_mutex_);
      --self->running_;
      if (session_end) --self->session_ends_running_;
      self->thread_done_.notify_all();
    });
  } catch (const std::exception& e) {
    --running_;
    if (session_end) --session_ends_running_;
    logger.warning(std::string("Telemetry: could not start a thread - ") + e.what());
  }
}

void Telemetry::Core::start_session(const std::string& machine_id) {
  if (!configured()) {
    if (!told_unconfigured_) {
      logger.info("Telemetry: no service configured in this build; no events are sent");
      told_unconfigured_ = true;
    }
    return;
  }
  session_start_ = options_.clock();
  Value launch = payload("launch", machine_id);
  start_thread(
      [this, launch = std::move(launch)] {
        _flush_queue();
        _post(launch);
      },
      false);
}

void Telemetry::Core::end_session(const std::string& machine_id) {
  if (!session_start_) return;
  const auto elapsed = options_.clock() - *session_start_;
  Value session = payload("session", machine_id);
  session["duration_s"] = Value(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  start_thread([this, session = std::move(session)] { _post(session); }, true);
}

bool Telemetry::Core::wait_for_session_end(std::chrono::milliseconds bound) {
  std::unique_lock lock(threads_mutex_);
  return thread_done_.wait_for(lock, bound, [this] { return session_ends_running_ == 0; });
}

bool Telemetry::Core::_post(const Value& event, bool queue_on_failure) {
  if (!configured()) return false;
  const std::string name = field_text(event, "event");
  try {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = options_.endpoint + "/api/v1/telemetry";
    request.body = json_text(event);
    request.content_type = "application/json";
    request.timeout = options_.post_timeout;
    request.abort = &abort_;
    const HttpResponse response = options_.http->send(request);
    // The service is overloaded or down for a while: try again next time.
    if (response.status >= 500 || response.status == 429) {
      throw RuntimeError(status_description(response.status, response.reason));
    }
    logger.debug("Telemetry: sent event=" + name +
                 " machine=" + field_text(event, "machine_id").substr(0, 12) + "...");
    return true;
  } catch (const std::exception& e) {
    logger.warning("Telemetry: failed to send event=" + name + " - " + e.what());
    if (queue_on_failure) _enqueue(event);
    return false;
  }
}

std::optional<TelemetryQueue> Telemetry::Core::read_queue_locked(const fs::path& path) {
  const RegularFileBytes file = read_regular_file(path, kMaxQueueBytes);
  if (file.missing) return TelemetryQueue{.is_array = true, .events = {}, .skipped = 0};
  // Larger than any queue this program writes: as foreign as a file that is
  // no JSON array. Anything but a regular file is left alone.
  const bool oversized = file.too_large;
  if (!file.ok && !oversized) {
    logger.warning("Telemetry: the queue file " + path.string() + " is not read - " + file.reason);
    return std::nullopt;
  }
  TelemetryQueue queue = oversized ? TelemetryQueue{} : read_telemetry_queue(file.bytes);
  if (!queue.is_array) {
    const std::string what = oversized ? "larger than " + std::to_string(kMaxQueueBytes) + " bytes"
                                       : std::string("not a JSON array");
    std::error_code ec;
    fs::path bad = path;
    bad += ".bad";
    fs::remove(bad, ec);
    fs::rename(path, bad, ec);
    if (ec) {
      logger.warning("Telemetry: the queue file " + path.string() + " is " + what +
                     " and cannot be set aside - " + ec.message());
      return std::nullopt;
    }
    logger.warning("Telemetry: the queue file " + path.string() + " is " + what +
                   "; set aside as " + bad.string());
    return TelemetryQueue{.is_array = true, .events = {}, .skipped = 0};
  }
  if (queue.skipped) {
    logger.warning("Telemetry: left out " + std::to_string(queue.skipped) +
                   " queued entries that are not JSON objects");
  }
  return queue;
}

void Telemetry::Core::write_queue_locked(const fs::path& path, ValueList& events, bool capped) {
  if (capped && events.size() > kQueueCap) {
    const size_t drop = events.size() - kQueueCap;
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
    logger.warning("Telemetry: the queue holds at most " + std::to_string(kQueueCap) +
                   " events; dropped the " + std::to_string(drop) + " oldest");
  }
  if (events.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw RuntimeError("Cannot remove '" + path.string() + "': " + ec.message());
    return;
  }
  write_file_atomically(path, json_text(Value(events)), FileAccess::OwnerOnly);
}

void Telemetry::Core::_enqueue(const Value& event) {
  try {
    std::lock_guard lock(queue_mutex_);
    const fs::path path = _queue_path();
    make_queue_folder(path.parent_path());
    std::optional<TelemetryQueue> queue = read_queue_locked(path);
    if (!queue) throw RuntimeError("Cannot read '" + path.string() + "'");
    queue->events.push_back(event);
    write_queue_locked(path, queue->events, !flushing_);
    if (flushing_) queued_during_flush_.push_back(event);
  } catch (const std::exception& e) {
    logger.warning("Telemetry: could not queue event=" + field_text(event, "event") + " - " +
                   e.what());
  }
}

void Telemetry::Core::_flush_queue() {
  ValueList queued;
  fs::path path;
  try {
    std::lock_guard lock(queue_mutex_);
    if (flushing_) return;  // another flush is sending them
    path = _queue_path();
    close_to_others(path.parent_path());
    std::optional<TelemetryQueue> queue = read_queue_locked(path);
    if (!queue) throw RuntimeError("Cannot read '" + path.string() + "'");
    queued = std::move(queue->events);
    if (queue->skipped || queued.size() > kQueueCap) write_queue_locked(path, queued);
    if (queued.empty()) return;
    flushing_ = true;
  } catch (const std::exception& e) {
    logger.warning(std::string("Telemetry: could not read the queue - ") + e.what());
    return;
  }
  ValueList kept;
  try {
    for (const Value& event : queued) {
      if (abort_ || !_post(event, false)) kept.push_back(event);
    }
  } catch (...) {
    end_flush(path, queued);  // rather sent twice than lost
    throw;
  }
  end_flush(path, kept);
}

void Telemetry::Core::end_flush(const fs::path& path, ValueList& kept) {
  std::lock_guard lock(queue_mutex_);
  flushing_ = false;
  kept.insert(kept.end(), std::make_move_iterator(queued_during_flush_.begin()),
              std::make_move_iterator(queued_during_flush_.end()));
  queued_during_flush_.clear();
  try {
    write_queue_locked(path, kept);
  } catch (const std::exception& e) {
    logger.warning(std::string("Telemetry: could not rewrite the queue - ") + e.what());
  }
}

}  // namespace vx
