/*
 * Runs a workflow over the entries of a folder from a background thread. start() loads the
 * workflow and gives the thread its own reference to the shared State; loop() then alternates
 * between poll(), which lists the folder and passes unseen entries to process_one(), and a wait
 * that stop() can cut short. The mutex in State covers stop, finished and seen, and it is released
 * while an entry is processed, so stop() and seen() need not wait for a capture read. The finished
 * flag, not the thread handle, decides whether the watcher counts as running.
 */
#include "workflow/watcher.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/serialisation.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Longest wait in stop(), and so in the destructor. The destructor's warning prints it as a whole
// number: 2.5 would read as 2.
constexpr double kStopWaitSeconds = 2.0;

void log_watcher_error(const std::string& text) {
  logger.error("FileWatcher.watch_loop: Watcher error - " + text);
}

}  // namespace

FileWatcher::FileWatcher(const std::string& input_dir, const std::string& output_dir,
                         const std::string& workflow_yaml_path, CaptureReader capture_reader,
                         DiscoverInputs discover_inputs, double poll_seconds)
    : state_(std::make_shared<State>()) {
  state_->input_dir = fs::path(input_dir);
  state_->output_dir = fs::path(output_dir);
  state_->workflow_yaml_path = fs::path(workflow_yaml_path);
  state_->capture_reader = std::move(capture_reader);
  state_->discover_inputs = discover_inputs ? std::move(discover_inputs) : &_default_discover;
  state_->poll_seconds = poll_seconds;
}

FileWatcher::~FileWatcher() {
  stop();
  if (!thread_.joinable()) return;
  if (is_running()) {
    // Still inside a capture read or a run after the bounded wait: it ends
    // on its own at its next check, holding the state it uses.
    logger.warning("FileWatcher: polling thread still busy after " +
                   std::to_string(static_cast<int>(kStopWaitSeconds)) +
                   " seconds; it ends on its own");
    thread_.detach();
  } else {
    // Reached when the loop ended between the timeout in stop() and the check above. A std::thread
    // destroyed while still joinable would terminate the program.
    thread_.join();  // it has left its loop
  }
}

bool FileWatcher::State::stop_requested() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stop;
}

bool FileWatcher::is_running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->finished;
}

std::set<fs::path> FileWatcher::seen() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->seen;
}

void FileWatcher::start() {
  if (is_running()) throw RuntimeError("FileWatcher is already running");
  if (thread_.joinable()) thread_.join();  // an earlier run that has ended
  {
    // An earlier stop() leaves the flag set, and the new loop would end before its first poll.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = false;
  }
  fs::create_directories(state_->output_dir);
  const Value document = load_yaml(state_->workflow_yaml_path);
  // Assigned without the lock: the earlier thread has been joined and the next one is not yet
  // made. If loading throws, finished is still true and start() can be called again.
  state_->workflow = Workflow::from_dict(document);

  {
    // Cleared before the thread exists; done afterwards, it could overwrite the true set by a loop
    // that had already ended.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = false;
  }
  try {
    thread_ = std::thread(&FileWatcher::loop, state_);
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = true;
    throw;
  }
  pthread_setname_np(thread_.native_handle(), "VerdexaWatcher");
}

void FileWatcher::stop() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
  // The wait releases the mutex, which the loop needs to set finished. With no thread started,
  // finished is already true and this returns at once.
  const bool ended = state_->done.wait_for(lock, std::chrono::duration<double>(kStopWaitSeconds),
                                           [&] { return state_->finished; });
  lock.unlock();
  // A thread still inside a capture read ends at its next check; the
  // destructor joins it.
  if (ended && thread_.joinable()) thread_.join();
}

std::vector<fs::path> FileWatcher::_default_discover(const fs::path& root) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  return files;
}

void FileWatcher::_poll(const Workflow& wf) { poll(*state_, wf); }

void FileWatcher::_process_one(const fs::path& item, const Workflow& wf) {
  process_one(*state_, item, wf);
}

void FileWatcher::process_one(State& state, const fs::path& item, const Workflow& wf) {
  std::shared_ptr<CaptureSet> capture = state.capture_reader(item);
  // The throw lands in poll()'s handler, so the entry stays out of seen and is tried again.
  if (!capture) throw RuntimeError("No capture read from " + path_text(item));
  state.executor.run(*capture, wf);  // the bundle is not kept
}

void FileWatcher::poll(State& state, const Workflow& wf) {
  std::vector<fs::path> items;
  try {
    items = state.discover_inputs(state.input_dir);
  } catch (const std::exception& e) {
    log_watcher_error(e.what());
    return;
  }
  // Failures of entries the listing no longer gives are forgotten (a file
  // that failed and then went away), so the record stays as small as the
  // folder.
  const std::set<fs::path> offered(items.begin(), items.end());
  std::erase_if(state.logged_failures, [&](const auto& f) { return !offered.count(f.first); });
  for (const fs::path& item : items) {
    if (state.stop_requested()) return;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.seen.count(item)) continue;
    }
    try {
      process_one(state, item, wf);
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Keyed by path and kept across stop() and start(): a file replaced under the same name is
        // not processed again.
        state.seen.insert(item);
      }
      // Pairs sort by path, then text, and the empty text sorts first, so this finds the item's
      // first failure. With (a, x), (a, y), (b, x) logged, success of a erases the first two.
      auto first = state.logged_failures.lower_bound({item, std::string()});
      auto last = first;
      while (last != state.logged_failures.end() && last->first == item) ++last;
      state.logged_failures.erase(first, last);
    } catch (const std::exception& e) {
      // Tried again at every poll; the same failure is logged once.
      if (state.logged_failures.insert({item, e.what()}).second) log_watcher_error(e.what());
    }
  }
}

void FileWatcher::loop(const std::shared_ptr<State>& state) {
  double seconds = state->poll_seconds;
  // Written as a negation so that NaN also becomes 0. The cap keeps huge values within what the
  // timed wait can represent: -1 gives 0, 1e9 gives 86400.
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 86400.0);
  const auto interval = std::chrono::duration<double>(seconds);
  for (;;) {
    if (state->stop_requested()) break;
    try {
      poll(*state, *state->workflow);
    } catch (const std::exception& e) {
      log_watcher_error(e.what());
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate is tested before sleeping, so a stop asked during the poll is not missed. The
    // interval counts from the end of a poll.
    state->wake.wait_for(lock, interval, [&] { return state->stop; });
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
  }
  state->done.notify_all();
}

}  // namespace vx
