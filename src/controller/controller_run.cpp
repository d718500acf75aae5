// Workflow files, result generation for the current capture and the
// switches of the hot-folder watcher.
#include <exception>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "core/text_form.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

std::string file_name(const fs::path& p) { return path_text(p.filename()); }

// Builds a separate workflow without touching the state, so an exception here leaves the current
// one as it was.
std::shared_ptr<const Workflow> read_workflow_file(const fs::path& path) {
  return std::make_shared<const Workflow>(Workflow::from_dict(load_yaml(path)));
}

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it also
// accepts classes derived from CancelledError.
bool is_cancellation(const std::exception& e) {
  return dynamic_cast<const CancelledError*>(&e) != nullptr;
}

// "; also <file>, <file>" for the files after the first that could not be
// written, relative to the results folder; the first ten in all are named,
// then how many more there are.
std::string other_files_text(const std::vector<WriteFailure>& failures, const fs::path& folder) {
  // The limit includes the first failure, which the caller names itself, so nine are left for this
  // text. Of 12 failures, 11 get here and nine are named.
  constexpr size_t kNamed = 10;
  if (failures.size() < 2) return {};
  std::vector<std::string> others;
  for (size_t i = 1; i < failures.size(); ++i) {
    // Works on the path text alone, without the disk. Under /out, /out/a/b.png becomes a/b.png,
    // while /tmp/x.png would become ../tmp/x.png and therefore keeps its full path. The empty test
    // must come first, as begin() of an empty path cannot be read.
    const fs::path rel = fs::path(failures[i].file).lexically_relative(folder);
    others.push_back(!rel.empty() && *rel.begin() != ".." ? path_text(rel) : failures[i].file);
  }
  return "; also " + Controller::first_names(others, kNamed - 1);
}

}  // namespace

// ---------------------------------------------------------- Workflow files

void Controller::show_success(const std::string& message) {
  state.show(StatusNote::success(message));
}

void Controller::show_failure(const std::string& error, const std::optional<std::string>& message) {
  state.show(StatusNote::failure(error, message));
}

void Controller::show_progress(const std::string& message) {
  state.show(StatusNote::progress(message));
}

// Failure is reported by a note and false, whether there is no workflow or the write throws;
// export_workflow_yaml lets the exception through instead.
bool Controller::save_workflow_to_file(const fs::path& file_path) {
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!wf) {
    show_failure("No workflow to save");
    return false;
  }
  try {
    save_yaml(file_path, wf->to_dict());
    show_success("Workflow saved to " + file_name(file_path));
    return true;
  } catch (const std::exception& e) {
    show_failure(std::string("Failed to save workflow: ") + e.what());
    return false;
  }
}

// A std::exception becomes a failure note and false, so callers need no handler of their own;
// import_workflow_yaml is the throwing counterpart.
bool Controller::load_workflow_from_file(const fs::path& file_path) {
  try {
    // Read and check the file before anything of the current workflow goes.
    const std::shared_ptr<const Workflow> loaded = read_workflow_file(file_path);
    if (state.current_workflow()) {
      logger.info("load_workflow_from_file: Clearing existing workflow and masks before loading");
    }
    // Cached results are keyed by step index alone, so old ones would pass for results of the new
    // workflow's steps.
    clear_intermediate_results_cache();
    set_workflow(loaded);
    show_success("Workflow loaded from " + file_name(file_path));
    return true;
  } catch (const std::exception& e) {
    show_failure(std::string("Failed to load workflow: ") + e.what());
    refresh_all_panels();
    return false;
  }
}

// With no workflow there is nothing to do, and no note is shown either.
void Controller::clear_workflow() {
  if (!state.current_workflow()) return;
  state.update([](AppStateFields& f) {
    f.current_workflow.reset();
    f.show(StatusNote::success("Workflow cleared"));
  });
  refresh_all_panels();
}

void Controller::export_workflow_yaml(const fs::path& path) {
  save_yaml(path, _wf()->to_dict());
  show_success("Exported " + file_name(path));
}

// Returns the workflow from the state and not the one read, because set_workflow stores a copy of
// its own.
std::shared_ptr<const Workflow> Controller::import_workflow_yaml(const fs::path& path) {
  set_workflow(read_workflow_file(path));
  return _wf();
}

// ------------------------------------------------------- Result generation

bool Controller::generate_results_v2(const std::string& save_folder, ProgressCallback progress_cb,
                                     const CancelToken* cancel_event) {
  // The run only reads the workflow and hands back the parameters it wants written; the merge then
  // stores them. A run that throws skips the merge, while one with failed file writes is still
  // merged and returns false.
  const ResultsRun run = _run_results(save_folder, std::move(progress_cb), cancel_event);
  _merge_results_run(run);
  return run.success;
}

void Controller::_merge_results_run(const ResultsRun& run) {
  if (!run.region_step_writes) return;
  // The edit goes to the workflow current at this point. If there is none any more, it reports
  // false and the parameters are dropped with a log line.
  const bool merged =
      _edit_workflow([&](Workflow& wf) { apply_step_param_writes(wf, *run.region_step_writes); });
  if (!merged) {
    logger.debug("Controller._merge_results_run: No workflow to keep the region parameters of " +
                 run.region_step_writes->op);
  }
}

// Ends in one of three ways: success, a result with success = false when files could not be
// written, or an exception passed on. Changes for the workflow are returned, not applied, which is
// the part of _merge_results_run.
Controller::ResultsRun Controller::_run_results(const std::string& save_folder,
                                                ProgressCallback progress_cb,
                                                const CancelToken* cancel_event) {
  try {
    logger.info("=== STARTING RESULTS GENERATION V2 ===");
    logger.info("Save folder: " + save_folder);
    // Both throw when nothing is loaded; inside the try, that becomes a failure note as well. The
    // shared pointers keep capture and workflow alive for the whole run, even if others become
    // current meanwhile.
    const std::shared_ptr<const CaptureSet> capture = _cap();
    const std::shared_ptr<const Workflow> wf = _wf();
    logger.info("Executing workflow with " + std::to_string(wf->mask_operations.size()) +
                " mask operations and " + std::to_string(wf->result_operations.size()) +
                " result operations");
    RunAndSaveResult run = executor.run_and_save(*capture, *wf, fs::path(save_folder),
                                                 RunOptions{.capture_name = capture->name(),
                                                            .progress_cb = std::move(progress_cb),
                                                            .cancel_event = cancel_event});
    const std::string folder = path_text(run.output_folder);
    // Files that could not be written make the run a failure, not a save;
    // what was written and the results stay available.
    std::optional<std::string> write_error;
    if (!run.write_failures.empty()) {
      const WriteFailure& first = run.write_failures.front();
      // The summary is named only when it is there to be read: it may be
      // among the failed writes.
      std::error_code ec;
      // With an error code the check does not throw; a path that cannot be examined counts as not
      // there.
      const bool summary_written =
          fs::is_regular_file(run.output_folder / "result_summary.txt", ec);
      // With three failures this reads "Results generation failed: 3 file(s) could not be written
      // (a.png: reason; also b.png, c.png); see result_summary.txt in", followed by the folder.
      write_error = "Results generation failed: " + std::to_string(run.write_failures.size()) +
                    " file(s) could not be written (" + first.file + ": " + first.reason +
                    other_files_text(run.write_failures, run.output_folder) + ")" +
                    (summary_written ? "; see result_summary.txt in " : " in ") + folder;
    }
    // Results, folder and note change in one update, so a reader never sees the new results beside
    // the old folder. Only the results are moved out of run; its other fields are still needed
    // below.
    state.update([&](AppStateFields& f) {
      f.last_results = std::move(run.bundle.results);
      f.last_saved_results_folder = folder;
      f.show(write_error ? StatusNote::failure(*write_error)
                         : StatusNote::success("Results saved to: " + folder));
    });
    if (write_error) {
      logger.error("Controller.generate_results_v2: " + *write_error);
      return ResultsRun{.success = false,
                        .region_step_writes = std::move(run.region_step_writes),
                        .failed_mask_steps = std::move(run.failed_mask_steps),
                        .regions = run.regions};
    }
    logger.info("=== RESULTS GENERATION V2 COMPLETED ===");
    logger.info("Results saved to: " + folder);
    return ResultsRun{.success = true,
                      .region_step_writes = std::move(run.region_step_writes),
                      .failed_mask_steps = std::move(run.failed_mask_steps),
                      .regions = run.regions};
  } catch (const std::exception& e) {
    // A cancelled run is no failure, so no failure note is shown. The bare throw passes on the
    // original object, letting callers recognise the type.
    if (is_cancellation(e)) {
      logger.info("Controller.generate_results_v2: Operation cancelled by user");
      throw;
    }
    logger.error(
        "Controller.generate_results_v2: Error generating results - " + error_text(e) + " ", e);
    show_failure("Results generation failed: " + error_text(e));
    throw;
  }
}

// Keeps the mask steps of the base and replaces its result operations with one per key, in the
// order given; the base itself is unchanged. A key listed twice gives two entries, and an empty
// list leaves a workflow that only applies masks.
Workflow Controller::_prepare_workflow_for_execution(
    const Workflow& base_workflow, const std::vector<std::string>& operation_keys) const {
  Workflow copy = base_workflow;
  copy.result_operations.clear();
  if (operation_keys.empty()) {
    logger.info("No operations selected - workflow will only apply masks");
    return copy;
  }
  std::vector<std::string> created;
  for (const std::string& key : operation_keys) {
    copy.result_operations.push_back(result_op(key));
    created.push_back(key);
  }
  logger.info("Controller: Created " + std::to_string(copy.result_operations.size()) +
              " result operations from " + std::to_string(operation_keys.size()) +
              " selected keys");
  logger.debug("Controller: Selected operation keys: " + text::text_list(operation_keys));
  logger.debug("Controller: Created result operations: " + text::text_list(created));
  return copy;
}

// --------------------------------------------------------- Watcher control

void Controller::configure_watcher(const std::string& input_dir, const std::string& output_dir,
                                   const std::string& workflow_yaml_path, double poll_seconds) {
  // Only stores the settings. start_watcher reads them, so a watcher that is already running goes
  // on with its old ones until the next start.
  state.update([&](AppStateFields& f) {
    f.watcher_config = WatcherConfig{.input_dir = input_dir,
                                     .output_dir = output_dir,
                                     .workflow_yaml_path = workflow_yaml_path,
                                     .poll_seconds = poll_seconds};
    f.show(StatusNote::success("Watcher configured"));
  });
}

// This is the state's flag, not the thread's: it can be false while a stopped watcher is still
// finishing an entry.
bool Controller::is_watcher_running() const { return state.watcher_running(); }

void Controller::start_watcher() {
  const WatcherConfig config = state.watcher_config();
  // Checked before the running watcher is stopped, so an incomplete configuration leaves that one
  // at work.
  if (config.input_dir.empty() || config.output_dir.empty() || config.workflow_yaml_path.empty()) {
    throw RuntimeError("Watcher not configured: set input_dir, output_dir, workflow_yaml_path");
  }
  stop_watcher();
  _watcher = std::make_unique<FileWatcher>(config.input_dir, config.output_dir,
                                           config.workflow_yaml_path, capture_reader,
                                           FileWatcher::DiscoverInputs{}, config.poll_seconds);
  // The flag is set only after start has returned. If start throws, it keeps the false that
  // stop_watcher has just written.
  _watcher->start();
  state.update([](AppStateFields& f) {
    f.watcher_running = true;
    f.show(StatusNote::success("Watcher started"));
  });
}

// May be called with no watcher present; the flag and the note are set all the same. start_watcher
// relies on this to clear the way for a new one.
void Controller::stop_watcher() {
  if (_watcher) {
    try {
      _watcher->stop();
    } catch (const std::exception&) {
      // The controller reports the watcher stopped whatever its thread does.
    }
    // A thread still busy with an entry ends at its next check; it is kept
    // aside so that no one waits for it here.
    if (_watcher->is_running()) retired_watchers_.push_back(std::move(_watcher));
  }
  // Frees a watcher whose thread has ended; one that was set aside above has already left this
  // pointer empty.
  _watcher.reset();
  // Each stop also frees the watchers set aside earlier that have ended by now; those still busy
  // wait for a later call.
  std::erase_if(retired_watchers_,
                [](const std::unique_ptr<FileWatcher>& w) { return !w->is_running(); });
  state.update([](AppStateFields& f) {
    f.watcher_running = false;
    f.show(StatusNote::success("Watcher stopped"));
  });
}

}  // namespace vx
