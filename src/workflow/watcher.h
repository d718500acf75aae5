#pragma once
// The hot-folder watcher: polls an input folder on a thread of its own
// ("VerdexaWatcher") and, one entry at a time, reads each new entry as a
// capture and builds the workflow's mask on it. It writes no results; the
// output folder is created at start and stays empty.
//
// The polling thread shares one state object with the watcher (kept alive
// by both), so it never reaches into a watcher that is gone. stop() asks the
// thread to end and waits for it up to two seconds; the destructor does the
// same and joins a thread that has ended, and leaves one still inside a
// capture read to end on its own (it owns the state it uses), so a hanging
// read never holds up the program's exit.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_reader.h"
#include "workflow/executor.h"
#include "workflow/workflow.h"

namespace vx {

class FileWatcher {
 public:
  // Folder -> the paths to offer, in order.
  using DiscoverInputs =
      std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>;

  // Tests nothing and starts nothing: the folders and the file need not
  // exist yet. An empty `discover_inputs` means _default_discover.
  FileWatcher(const std::string& input_dir, const std::string& output_dir,
              const std::string& workflow_yaml_path, CaptureReader capture_reader,
              DiscoverInputs discover_inputs = {}, double poll_seconds = 2.0);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Creates the output folder, loads the workflow file and starts the
  // polling thread. Failures reach the caller and start no thread; a
  // watcher that is already running is a RuntimeError.
  void start();
  // Asks the thread to end (a sleeping thread wakes at once) and waits for
  // it at most two seconds.
  void stop();
  bool is_running() const;

  // The regular files directly in `root`, in listing order.
  static std::vector<std::filesystem::path> _default_discover(const std::filesystem::path& root);

  // One poll with `wf`: every discovered path not yet processed, each
  // guarded on its own; a processed path is remembered, a failing one is
  // tried again at the next poll (the same failure is logged once while the
  // listing keeps giving the entry). Returns early when a stop is asked
  // between entries.
  void _poll(const Workflow& wf);
  // Reads one entry and builds the workflow's mask on it. The watcher thread
  // calls process_one on the shared state, which may outlive the watcher.
  void _process_one(const std::filesystem::path& item, const Workflow& wf);

  const std::filesystem::path& input_dir() const { return state_->input_dir; }
  const std::filesystem::path& output_dir() const { return state_->output_dir; }
  const std::filesystem::path& workflow_yaml_path() const { return state_->workflow_yaml_path; }
  double poll_seconds() const { return state_->poll_seconds; }
  const std::optional<Workflow>& workflow() const { return state_->workflow; }
  // The entries processed without failure.
  std::set<std::filesystem::path> seen() const;

 private:
  struct State {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    std::filesystem::path workflow_yaml_path;
    CaptureReader capture_reader;
    DiscoverInputs discover_inputs;
    double poll_seconds = 2.0;
    Executor executor;
    std::optional<Workflow> workflow;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;     // guarded by `mutex`
    bool finished = true;  // the thread has left its loop; guarded by `mutex`
    std::condition_variable done;

    std::set<std::filesystem::path> seen;  // guarded by `mutex`
    // Failures already logged, by entry and text, of entries the last
    // listing gave; polling thread only.
    std::set<std::pair<std::filesystem::path, std::string>> logged_failures;

    bool stop_requested() const;
  };

  static void poll(State& state, const Workflow& wf);
  static void loop(const std::shared_ptr<State>& state);
  static void process_one(State& state, const std::filesystem::path& item, const Workflow& wf);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vx
