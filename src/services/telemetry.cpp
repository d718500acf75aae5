#include "services/telemetry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/paths.h"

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

// The queue's folder (~/Verdexa), made for its owner alone, as the queue is.
void make_queue_folder(const fs::path& folder) {
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw RuntimeError("Cannot create '" + folder.string() + "': " + std::strerror(errno));
  }
}

}  // namespace

fs::path default_telemetry_queue_path() {
  const char* appdata = std::getenv("APPDATA");
  const fs::path base = appdata && *appdata ? fs::path(appdata) : fs::path(user_home_folder());
  return base / "Verdexa" / "telemetry_queue.json";
}

Telemetry::Telemetry(TelemetryOptions options) : options_(std::move(options)) {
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

Telemetry::~Telemetry() {
  wait_for_session_end(options_.exit_wait);
  abort_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

Value Telemetry::payload(const char* event, const std::string& machine_id) const {
  ValueMap p;
  p["event"] = Value(event);
  p["machine_id"] = Value(machine_id);
  p["client_name"] = Value(options_.client_name);
  p["version"] = Value(options_.version);
  return Value(std::move(p));
}

void Telemetry::start_thread(std::function<void()> work, bool session_end) {
  std::lock_guard lock(threads_mutex_);
  if (session_end) ++session_ends_running_;
  try {
    threads_.emplace_back([this, work = std::move(work), session_end] {
      try {
        work();
      } catch (const std::exception& e) {
        logger.warning(std::string("Telemetry: ") + e.what());
      }
      if (session_end) {
        std::lock_guard done(threads_mutex_);
        --session_ends_running_;
        session_end_done_.notify_all();
      }
    });
  } catch (const std::exception& e) {
    if (session_end) --session_ends_running_;
    logger.warning(std::string("Telemetry: could not start a thread - ") + e.what());
  }
}

void Telemetry::start_session(const std::string& machine_id) {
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

void Telemetry::end_session(const std::string& machine_id) {
  if (!session_start_) return;
  const auto elapsed = options_.clock() - *session_start_;
  Value session = payload("session", machine_id);
  session["duration_s"] = Value(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  start_thread([this, session = std::move(session)] { _post(session); }, true);
}

bool Telemetry::wait_for_session_end(std::chrono::milliseconds bound) {
  std::unique_lock lock(threads_mutex_);
  return session_end_done_.wait_for(lock, bound, [this] { return session_ends_running_ == 0; });
}

bool Telemetry::_post(const Value& event, bool queue_on_failure) {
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

fs::path Telemetry::_queue_path() const { return options_.queue_path(); }

std::optional<TelemetryQueue> Telemetry::read_queue_locked(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return std::nullopt;
    return TelemetryQueue{.is_array = true, .events = {}, .skipped = 0};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  TelemetryQueue queue = read_telemetry_queue(bytes);
  if (!queue.is_array) {
    fs::path bad = path;
    bad += ".bad";
    fs::remove(bad, ec);
    fs::rename(path, bad, ec);
    if (ec) {
      logger.warning("Telemetry: the queue file " + path.string() +
                     " is not a JSON array and cannot be set aside - " + ec.message());
      return std::nullopt;
    }
    logger.warning("Telemetry: the queue file " + path.string() +
                   " is not a JSON array; set aside as " + bad.string());
    return TelemetryQueue{.is_array = true, .events = {}, .skipped = 0};
  }
  if (queue.skipped) {
    logger.warning("Telemetry: left out " + std::to_string(queue.skipped) +
                   " queued entries that are not JSON objects");
  }
  return queue;
}

void Telemetry::write_queue_locked(const fs::path& path, ValueList& events, bool capped) {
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

void Telemetry::_enqueue(const Value& event) {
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

void Telemetry::_flush_queue() {
  ValueList queued;
  fs::path path;
  try {
    std::lock_guard lock(queue_mutex_);
    if (flushing_) return;  // another flush is sending them
    path = _queue_path();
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

void Telemetry::end_flush(const fs::path& path, ValueList& kept) {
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
