// Batch processing: the chosen folders and files, the run over many
// captures, and the aggregated tables and summary of the run.
#include <algorithm>
#include <exception>
#include <set>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "workflow/run_sweep.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Sources whose tables are merged sideways, into one row per file and region. Tables of other
// sources keep their own rows and are gathered per operation key. The order here is also the order
// in which the wide files are written.
const std::vector<std::string> kWideMergeSources = {"metrics", "agg_batch_numerical"};
// The columns that open the aggregated tables, in this order. tagged_row fills the same four
// names: a name changed in only one of the two places would leave a base column full of "n.a." and
// add the other name further right.
const std::vector<std::string> kBaseColumns = {"Filename", "Date", "Time", "ROI"};
const std::vector<std::string> kImagePatterns = {"*.png",  "*.jpg", "*.jpeg", "*.tif",
                                                 "*.tiff", "*.bmp", "*.gif"};

std::string folder_text(const std::optional<fs::path>& folder) {
  return folder ? path_text(*folder) : std::string("None");
}

std::string last_component(const std::string& path) { return path_text(fs::path(path).filename()); }

// Removes one leading occurrence; a text that does not begin with the prefix comes back unchanged.
// It keeps a cause short where the caller puts its own "Failed to load" wording in front.
std::string without_prefix(std::string text, const std::string& prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Replaces `path` with `content`, never leaving a partial file under its
// name; raises when not all of it was written.
void write_text_file(const fs::path& path, const std::string& content) {
  write_file_atomically(path, content);
}

bool excluded_column(const std::string& name) {
  for (const std::string& suffix : Controller::BATCH_AGGREGATION_EXCLUDED_METRIC_SUFFIXES) {
    // The size check must come first, because the subtraction is unsigned and would wrap for a
    // name shorter than the suffix. For a name of 8 characters and a suffix of 3, the comparison
    // covers the characters from index 5 on.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Shared by the writer and by the failure list, so a reported path is the one the write was tried
// on. The operation key becomes part of a file name here, hence the pass through
// safe_path_component.
fs::path aggregated_file_path(const fs::path& batch_folder, const std::string& source) {
  return batch_folder / safe_path_component("batch_aggregated_" + source + ".txt");
}

// The names of the files' last components.
std::vector<std::string> file_names(const std::vector<Controller::BatchSuccessfulFile>& files) {
  std::vector<std::string> names;
  for (const Controller::BatchSuccessfulFile& f : files) names.push_back(last_component(f.file));
  return names;
}

// ", batch_summary.txt and 2 aggregated tables not written", or nothing.
std::string batch_files_not_written(const Controller::BatchSummary& s) {
  std::vector<std::string> parts;
  if (s.summary_write_failure) parts.emplace_back("batch_summary.txt");
  if (!s.write_failures.empty()) {
    parts.push_back(
        text::counted(static_cast<int64_t>(s.write_failures.size()), "aggregated table"));
  }
  // The leading comma lets callers append the result to a status message without checking whether
  // it is empty.
  return parts.empty() ? std::string() : ", " + text::join(parts, " and ") + " not written";
}

// A run that ended with an error of its own, not of one file: the status
// line ends with it.
void store_run_failure(AppState& state, int64_t processed, int64_t total, const std::string& what) {
  // The running flag and the message change in one update. With 3 of 10 files analysed the status
  // line reads "Batch failed: 3/10 files processed", while the error carries the reason.
  state.update([&](AppStateFields& f) {
    f.batch_running = false;
    f.show(StatusNote::failure("Batch processing failed: " + what,
                               "Batch failed: " + std::to_string(processed) + "/" +
                                   std::to_string(total) + " files processed"));
  });
}

Controller::AggregatedRow tagged_row(const std::string& filename, const std::string& date,
                                     const std::string& time, const std::string& roi) {
  Controller::AggregatedRow row;
  row["Filename"] = filename;
  row["Date"] = date;
  row["Time"] = time;
  row["ROI"] = roi;
  return row;
}

}  // namespace

// ------------------------------------------------------------ Batch inputs

std::vector<fs::path> Controller::_find_batch_hdr_files(const fs::path& folder) const {
  // A failed scan is logged and gives an empty list, so callers cannot tell it from a folder
  // without matches.
  try {
    return list_dir(folder, "HDR_*.INF");
  } catch (const std::exception& e) {
    logger.error("Error scanning folder " + path_text(folder) + " for HDR files: " + e.what());
    return {};
  }
}

std::vector<fs::path> Controller::_find_batch_image_files(const fs::path& folder) const {
  try {
    // Names are compared ignoring letter case, so one pass per pattern
    // finds lower- and upper-case extensions alike.
    std::vector<fs::path> found;
    // Keeps a path once even if more than one pattern matches it, so that no capture is run twice.
    std::set<fs::path> seen;
    for (const std::string& pattern : kImagePatterns) {
      for (const fs::path& p : list_dir(folder, pattern)) {
        if (seen.insert(p).second) found.push_back(p);
      }
    }
    // The passes leave the files grouped by pattern, for example b.png before a.jpg. Sorting by
    // file name alone gives one order across the extensions, which is also the order in which the
    // batch list holds them.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return name_less(path_text(a.filename()), path_text(b.filename()));
    });
    return found;
  } catch (const std::exception& e) {
    logger.error("Error scanning folder " + path_text(folder) + " for image files: " + e.what());
    return {};
  }
}

namespace {

// The log texts that differ between the two kinds of input folder. `found` stands between the file
// count and the folder path, so it needs its leading space and its closing colon.
struct InputFolderTexts {
  const char* setting;
  const char* found;
  const char* failed;
};

// Common path of both input folder setters: the state is reset where needed, the folder is stored
// and announced, then `finder` lists the files and the list replaces the previous one. The finder
// is a member function pointer, so the HDR and image variants differ only in their scan and their
// texts.
void set_input_folder(Controller& c, const std::optional<fs::path>& folder,
                      const InputFolderTexts& texts,
                      std::vector<fs::path> (Controller::*finder)(const fs::path&) const) {
  logger.info(std::string(texts.setting) + folder_text(folder));
  c.state.update([&](AppStateFields& f) {
    // Choosing the same folder again does not reset by this test. The next test also resets when a
    // single file is open with its folder. The new folder is assigned after both, so its value
    // stands whatever a reset does to the field.
    if (f.batch_input_folder != folder) f.reset_system_state();
    if (f.current_file && f.current_folder) f.reset_system_state();
    f.batch_input_folder = folder;
    f.show(StatusNote::success(folder ? "Batch input folder set: " + path_text(*folder)
                                      : std::string("No batch input folder selected")));
  });
  std::vector<fs::path> files;
  if (folder) {
    try {
      files = (c.*finder)(*folder);
      logger.info("Found " + std::to_string(files.size()) + texts.found + path_text(*folder));
    } catch (const std::exception& e) {
      logger.error(std::string(texts.failed) + path_text(*folder) + ": " + e.what());
      files.clear();
    }
  }
  // Runs for a missing folder too: the empty list then replaces the files of the folder chosen
  // before.
  c.state.set_batch_file_list(std::move(files));
  c.refresh_all_panels();
}

}  // namespace

void Controller::set_batch_input_folder(const std::optional<fs::path>& folder) {
  set_input_folder(
      *this, folder,
      {"Controller.set_batch_input_folder: Setting batch input folder to ",
       " HDR_*.INF files in batch folder: ", "Error finding HDR files in batch folder "},
      &Controller::_find_batch_hdr_files);
}

void Controller::set_batch_input_image_folder(const std::optional<fs::path>& folder) {
  set_input_folder(*this, folder,
                   {"Controller.set_batch_input_image_folder: Setting batch input image folder to ",
                    " image files in batch folder: ", "Error finding image files in batch folder "},
                   &Controller::_find_batch_image_files);
}

void Controller::set_batch_output_folder(const std::optional<fs::path>& folder) {
  state.update([&](AppStateFields& f) {
    f.batch_output_folder = folder;
    f.show(StatusNote::success(folder ? "Batch output folder set: " + path_text(*folder)
                                      : std::string("No batch output folder selected")));
  });
  refresh_all_panels();
}

// A missing list and an empty one give the same "cleared" message, but the state keeps the
// difference, since the argument is stored as it came.
void Controller::set_batch_file_list(const std::optional<std::vector<fs::path>>& file_list) {
  state.update([&](AppStateFields& f) {
    f.batch_file_list = file_list;
    f.show(
        StatusNote::success(file_list && !file_list->empty()
                                ? "Batch file list set: " +
                                      text::counted(static_cast<int64_t>(file_list->size()), "file")
                                : std::string("Batch file list cleared")));
  });
  refresh_all_panels();
}

// --------------------------------------------------------------- Batch run

std::string Controller::first_names(const std::vector<std::string>& names, size_t shown) {
  // This early return also keeps the subtraction below from wrapping. With five names and `shown`
  // 3, the result is "a, b, c and 2 more"; with three names all are listed and nothing is added.
  if (names.size() <= shown) return text::join(names, ", ");
  const std::vector<std::string> first(names.begin(), names.begin() + static_cast<long>(shown));
  return text::join(first, ", ") + " and " + std::to_string(names.size() - shown) + " more";
}

// One batch run: its folder, summary, aggregated rows and its own copy of
// the workflow. It borrows the state's current capture and file (each file
// is loaded as the current capture) and gives them back when it ends,
// however it ends; the phase shows the run until its outcome is stored.
class Controller::BatchRun {
 public:
  // Captures the current capture and file before any batch file is loaded, since restore() can
  // only give back what was read here. `batch_folder` is moved from, so the body has to use
  // batch_folder_. `wf` is held by reference and must outlive the run, while run_wf_ is a copy
  // that the run may change.
  BatchRun(Controller& c, const Workflow& wf, fs::path batch_folder, int64_t total)
      : c_(c),
        wf_(wf),
        run_wf_(wf),
        batch_folder_(std::move(batch_folder)),
        total_(total),
        kept_capture_(c.state.current_capture()),
        kept_file_(c.state.current_file()) {
    summary_.total_files = total;
    summary_.batch_folder = path_text(batch_folder_);
    summary_.workflow_title = wf.title;
    // An earlier outcome is not this run's.
    c_.state.update([&](AppStateFields& f) {
      f.batch_running = true;
      f.show(StatusNote::progress("Starting batch processing of " + text::counted(total, "file") +
                                  "..."));
    });
  }
  // Covers the exits that reach neither the end of finish() nor fail(), such as a CancelledError
  // that leaves the file loop. No outcome message is stored on this path, so the phase is derived
  // again once the running flag is cleared.
  ~BatchRun() {
    if (finished_) return;
    restore();
    c_.state.update([](AppStateFields& f) {
      f.batch_running = false;
      f.derive_phase();
    });
  }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Every file in turn, until the end or a cancellation before a file.
  void process_files(const std::vector<fs::path>& files,
                     const BatchProgressCallback& progress_callback,
                     const ProgressCallback& overlay_progress_cb, const CancelToken* cancel_event) {
    // `current` counts from 1 for the messages and the callback, so the index is one less. total_
    // has to equal files.size(), because it is the only bound on the indexing.
    for (int64_t current = 1; current <= total_; ++current) {
      const fs::path& file_path = files[static_cast<size_t>(current - 1)];
      const std::string position = std::to_string(current) + "/" + std::to_string(total_);
      if (cancel_event && cancel_event->is_set()) {
        logger.info("Batch processing cancelled by user at file " + position);
        summary_.errors.push_back("Batch processing cancelled by user");
        // The file about to start counts as not reached, too. If the request is seen before file 4
        // of 6, files 4, 5 and 6 are listed and not_processed grows by 3.
        for (int64_t rest = current; rest <= total_; ++rest) {
          not_processed(files[static_cast<size_t>(rest - 1)]);
        }
        summary_.cancelled = true;
        break;
      }
      const std::string name = path_text(file_path.filename());
      // Called before the file is loaded, so the number names the file being started, not the
      // files finished. An exception from the callback is outside process_file's handling and ends
      // the whole run.
      if (progress_callback) progress_callback(current, total_, name);
      logger.info("Processing file " + position + ": " + name);
      process_file(file_path, position, overlay_progress_cb, cancel_event);
    }
    // Reached after a cancellation as well, since the loop is left by break. finish() does not
    // restore anything itself, so the user's capture has to be back before it is called.
    restore();
  }

  // The batch folder's tables and summary, the log lines and the outcome in
  // the state; the summary with what the region operation kept.
  BatchSummary finish() {
    // The order matters here. The tables are written first and their failures added to
    // failed_writes, so that batch_summary.txt can report them. The summary cannot list its own
    // failed write, which is counted afterwards, but still before the log lines and the status
    // message read the total.
    summary_.write_failures = c_._write_batch_aggregations(aggregation_, batch_folder_);
    summary_.failed_writes += static_cast<int64_t>(summary_.write_failures.size());
    summary_.summary_write_failure =
        c_._write_batch_summary(summary_, wf_.title, total_, batch_folder_);
    if (summary_.summary_write_failure) ++summary_.failed_writes;
    log_totals();
    store_outcome();
    // Set only after the outcome is stored: from here on the destructor leaves the state alone. An
    // exception before this point still gets its cleanup from fail() or the destructor.
    finished_ = true;
    summary_.region_step_writes = region_step_writes();
    // Empties summary_, so this must stay the last use of it and finish() can be called only once.
    return std::move(summary_);
  }

  // An error that ended the run outside the handling of one file.
  void fail(const std::string& what) {
    // Gives the capture back before the failure is shown, and sets finished_ so that the
    // destructor does not derive the phase again over the stored failure.
    restore();
    finished_ = true;
    store_run_failure(c_.state, analysed(), total_, what);
  }

 private:
  void restore() {
    c_.state.update([&](AppStateFields& f) {
      f.current_capture = kept_capture_;
      f.current_file = kept_file_;
    });
    // Steps computed meanwhile belong to a batch capture.
    c_.clear_mask_result_cache();
  }

  // Files the workflow ran through, whether or not all their results were written. Files that
  // failed or were not reached are left out.
  int64_t analysed() const {
    return static_cast<int64_t>(summary_.successful_files.size() +
                                summary_.incomplete_files.size());
  }

  // Makes the file's capture current; none when it cannot be read, with
  // the reason in `cause`. That is part of the batch's progress, not the
  // window's error; the status row keeps the batch's progress.
  std::shared_ptr<const CaptureSet> load(const fs::path& file_path, const std::string& position,
                                         std::string& cause) {
    // Loading writes to the same status as the batch, so the note is taken first and shown again
    // after a successful load.
    const StatusNote progress = c_.state.status();
    try {
      c_._on_capture_load_success(c_._do_load_capture(file_path));
    } catch (const std::exception& e) {
      logger.error(std::string("Capture loading failed: ") + e.what());
      cause =
          without_prefix(e.what(), "Failed to load capture from " + path_text(file_path) + ": ");
      // Without this the capture of the previous file would still be current, and the lookup below
      // would return it as if it were this file's.
      c_.state.set_current_capture(nullptr);
      c_.clear_mask_result_cache();
    }
    std::shared_ptr<const CaptureSet> capture = c_.state.current_capture();
    c_.state.update([&](AppStateFields& f) {
      if (capture) {
        f.show(progress);
        return;
      }
      // Without an exception there can still be no capture. The reason is then taken from the
      // error in the status, which has to be read before the new progress note replaces it.
      if (cause.empty()) {
        cause = without_prefix(f.status.error().value_or(""), "Failed to load capture: ");
      }
      f.show(StatusNote::progress("Batch: " + position + " - " + path_text(file_path.filename()) +
                                  " failed to load"));
    });
    return capture;
  }

  // Loads one file and runs the workflow on it; a failure is the file's.
  void process_file(const fs::path& file_path, const std::string& position,
                    const ProgressCallback& overlay_progress_cb, const CancelToken* cancel_event) {
    const std::string name = path_text(file_path.filename());
    const std::string full = path_text(file_path);
    try {
      std::string cause;
      const std::shared_ptr<const CaptureSet> capture = load(file_path, position, cause);
      // A load failure is recorded with its cause kept apart from the full text, and the loop goes
      // on with the next file.
      if (!capture) {
        const std::string text =
            "Failed to load capture from: " + full + (cause.empty() ? "" : ": " + cause);
        logger.error(text);
        summary_.failed_files.push_back({full, text, cause});
        return;
      }
      RunAndSaveResult run = c_.executor.run_and_save(*capture, run_wf_, batch_folder_,
                                                      RunOptions{.capture_name = capture->name(),
                                                                 .progress_cb = overlay_progress_cb,
                                                                 .cancel_event = cancel_event});
      // Carries what the region step kept on this capture over to the next. If file 1 locks its
      // regions, run_wf_ holds them when file 2 starts, so the result depends on the order of the
      // files. The owner's workflow stays untouched.
      if (run.region_step_writes) apply_step_param_writes(run_wf_, *run.region_step_writes);
      record_analysed(file_path, run);
    } catch (const CancelledError&) {
      // Stopped by the user, not failed: the file is not processed, and the
      // run is cancelled also when no later file start sees the request.
      logger.info("Batch processing cancelled by user while processing " + position + ": " + name);
      // Files finished earlier keep their results. If file 3 of 5 is interrupted, it is noted
      // here; the loop then finds the request still set before file 4 and adds files 4 and 5,
      // which makes three not processed.
      not_processed(file_path);
      summary_.cancelled = true;
    } catch (const std::exception& e) {
      const std::string text = "Error processing " + name + ": " + e.what();
      logger.error(text);
      logger.error(e.what(), e);
      // The cause is left out, as it is filled only for files that could not be loaded. Results
      // are recorded after the workflow has returned, so a file whose run throws adds no rows to
      // the aggregated tables.
      summary_.failed_files.push_back({full, text});
    }
  }

  // The list and its count change only together here, which keeps the number in the status line
  // equal to the names in the summary.
  void not_processed(const fs::path& file_path) {
    summary_.not_processed_files.push_back(path_text(file_path));
    ++summary_.not_processed;
  }

  // A capture is successful only when every file of its results was
  // written; its failed mask steps and result operations are counted apart.
  void record_analysed(const fs::path& file_path, RunAndSaveResult& run) {
    const std::string name = path_text(file_path.filename());
    // The zero is the count of failed operations; it is set further down, once the list has been
    // filled.
    BatchSuccessfulFile done{path_text(file_path), path_text(run.output_folder), 0, {}, {}, {}};
    for (const MaskStepFailure& step : run.failed_mask_steps) {
      done.failed_mask_steps.push_back(
          {step.op + " (mask step " + std::to_string(step.step) + ")", step.error});
    }
    // An operation that failed does not throw: it leaves a map with an "error" entry under its
    // result key. This scan is what turns such entries into failures of the file.
    for (const auto& [key, record] : run.bundle.results) {
      if (record.is_map() && record.contains("error")) {
        done.failed_operations.push_back({key, text::str(record.at("error"))});
      }
    }
    done.operation_errors = static_cast<int64_t>(done.failed_operations.size());
    done.write_failures = std::move(run.write_failures);
    const auto pairs = [](const std::vector<BatchFailedOperation>& ops) {
      std::vector<std::string> out;
      for (const BatchFailedOperation& op : ops) out.push_back(op.operation + ": " + op.error);
      return text::join(out, ", ");
    };
    if (!done.failed_mask_steps.empty()) {
      logger.warning("Some mask steps failed for " + name + ": " + pairs(done.failed_mask_steps));
    }
    if (!done.failed_operations.empty()) {
      logger.warning("Some operations failed for " + name + ": " + pairs(done.failed_operations));
    }
    summary_.failed_operations += done.operation_errors;
    summary_.failed_mask_steps += static_cast<int64_t>(done.failed_mask_steps.size());
    summary_.failed_writes += static_cast<int64_t>(done.write_failures.size());
    // Has to run while this file's capture is still current, because the date and time of the rows
    // are read from the state. Incomplete files contribute rows too: their values were computed
    // even though a file could not be written.
    c_._collect_batch_rows(aggregation_, file_path, run.batch_tables);
    // Only write failures decide between the two lists. A file whose operations or mask steps
    // failed still counts as successful here, and those failures show up in the separate totals.
    if (done.write_failures.empty()) {
      logger.info("Successfully processed: " + name);
      summary_.successful_files.push_back(std::move(done));
    } else {
      logger.warning("Some files could not be written for " + name + ": " +
                     std::to_string(done.write_failures.size()));
      summary_.incomplete_files.push_back(std::move(done));
    }
  }

  void log_totals() const {
    const std::string of_total = "/" + std::to_string(total_);
    logger.info("=== BATCH PROCESSING COMPLETED ===");
    logger.info("Successful: " + std::to_string(summary_.successful_files.size()) + of_total);
    logger.info("Failed: " + std::to_string(summary_.failed_files.size()) + of_total);
    if (!summary_.incomplete_files.empty()) {
      logger.warning("Files with results not all written: " +
                     std::to_string(summary_.incomplete_files.size()) + of_total);
    }
    if (summary_.failed_operations > 0) {
      logger.warning("Failed operations in analysed files: " +
                     std::to_string(summary_.failed_operations));
    }
    if (summary_.failed_mask_steps > 0) {
      logger.warning("Failed mask steps in analysed files: " +
                     std::to_string(summary_.failed_mask_steps));
    }
    if (summary_.failed_writes > 0) {
      logger.warning("Files that could not be written: " + std::to_string(summary_.failed_writes));
    }
    logger.info("Batch results saved to: " + path_text(batch_folder_));
  }

  // The message (and error) of the outcome, and its phase: ERROR when
  // anything failed, unless the user stopped the run.
  void store_outcome() {
    const BatchSummary& s = summary_;
    const int64_t ok = static_cast<int64_t>(s.successful_files.size());
    const int64_t incomplete = static_cast<int64_t>(s.incomplete_files.size());
    const int64_t done = ok + incomplete;
    const int64_t failed = static_cast<int64_t>(s.failed_files.size());
    const std::string of_total = "/" + std::to_string(total_);
    // Built even when nothing failed: the cancelled message states the number in any case, while
    // the other branches add it only when it is above zero.
    const std::string files_failed = ", " + text::counted(failed, "file") + " failed";
    // What was lost of the results: the captures' files and the batch's own.
    std::string lost;
    if (incomplete > 0) {
      lost += ", " + text::counted(incomplete, "capture") + " lost files (" +
              first_names(file_names(s.incomplete_files)) + ")";
    }
    // Counts every failed write of the batch, so it includes the tables named right after it. One
    // capture with 2 unwritten files and one lost table give "1 capture lost files (HDR_1.INF), 3
    // writes failed, 1 aggregated table not written".
    if (s.failed_writes > 0) {
      lost += ", " + text::counted(s.failed_writes, "write") + " failed";
    }
    lost += batch_files_not_written(s);
    // Kept apart from the operation count because the message for a batch in which no operation
    // ran leaves that count out but still names the mask steps and lost files.
    std::string mask_steps_failed;
    if (s.failed_mask_steps > 0) {
      mask_steps_failed = ", " + text::counted(s.failed_mask_steps, "mask step") + " failed";
    }
    std::string other_failures;
    if (s.failed_operations > 0) {
      other_failures += ", " + text::counted(s.failed_operations, "operation") + " failed";
    }
    other_failures += mask_steps_failed + lost;
    // Every result operation failed in every file analysed; failed mask
    // steps are not result operations.
    const auto operations = static_cast<int64_t>(wf_.result_operations.size());
    // With 3 analysed files and 2 result operations the limit is 6: six failures mean that nothing
    // ran, five still mean a batch completed with errors. A workflow without result operations
    // cannot get here, as `operations` is then 0.
    const bool no_operation_ran =
        done > 0 && operations > 0 && s.failed_operations >= done * operations;
    // A cancelled run says so, with the files done, failed and not reached;
    // one with failed files, operations, mask steps or writes says that.
    std::string message;
    std::optional<std::string> error;
    // The order of the cases matters. Cancellation goes first because a stopped run may also hold
    // failures. The case without any working operation must precede `ok > 0`, since files whose
    // operations all failed are still in the successful list when their writes went through.
    if (s.cancelled) {
      message = "Batch cancelled: " + std::to_string(ok) + of_total + " successful" + files_failed +
                other_failures + ", " + text::counted(s.not_processed, "file") + " not processed";
    } else if (no_operation_ran) {
      message = "Batch failed: no operation could run on " + std::to_string(done) + of_total +
                " files" + (failed > 0 ? files_failed : std::string()) + mask_steps_failed + lost;
    } else if (ok > 0) {
      // With 4 of 5 files successful and 1 failed to load, this gives "Batch completed with
      // errors: 4/5 successful, 1 file failed".
      message = "Batch completed" +
                std::string(failed == 0 && other_failures.empty() ? ": " : " with errors: ") +
                std::to_string(ok) + of_total + " successful";
      if (failed > 0) message += files_failed;
      message += other_failures;
    } else if (done > 0) {
      message = "Batch failed: 0" + of_total + " successful";
      if (failed > 0) message += files_failed;
      message += other_failures;
      // Only this case and the next set `error`. The others are shown as success notes, and their
      // failures appear in the message text and, unless cancelled, in the phase.
      error = "No capture's results could all be written - check logs for details";
    } else {
      message = "Batch failed: " + std::to_string(failed) + of_total + " files failed" +
                batch_files_not_written(s);
      error = "All batch processing files failed - check logs for details";
    }
    const bool failures =
        failed > 0 || s.failed_operations > 0 || s.failed_mask_steps > 0 || s.failed_writes > 0;
    c_.state.update([&](AppStateFields& f) {
      // A batch folder without its summary is not shown as the last save.
      if (done > 0) {
        if (s.summary_write_failure) {
          f.last_saved_results_folder.reset();
        } else {
          f.last_saved_results_folder = path_text(batch_folder_);
        }
      }
      f.batch_running = false;
      f.show(error ? StatusNote::failure(*error, message) : StatusNote::success(message));
      // Must follow show(), so that the phase set here is the one that remains. A batch with
      // partial failures thus ends in ERROR although its note is a success note.
      if (failures && !s.cancelled) f.phase = Phase::ERROR;
    });
  }

  // What the region operation wrote into its step over the batch.
  std::optional<StepParamWrites> region_step_writes() const {
    for (size_t i = 0; i < wf_.mask_operations.size(); ++i) {
      const MaskOperationConfig& step = wf_.mask_operations[i];
      StepParamWrites writes =
          step_param_writes(step.op, step.params, run_wf_.mask_operations[i].params);
      if (!writes.empty()) return writes;
    }
    return std::nullopt;
  }

  Controller& c_;
  // A reference into the workflow that run_batch_processing holds through a shared pointer, so
  // loading another workflow into the state meanwhile does not end its life.
  const Workflow& wf_;
  // The batch's own copy: what a region operation keeps (locked regions)
  // goes from one capture to the next here and back to the owner at the end.
  Workflow run_wf_;
  const fs::path batch_folder_;
  const int64_t total_;
  const std::shared_ptr<const CaptureSet> kept_capture_;
  const std::optional<fs::path> kept_file_;
  BatchSummary summary_;
  BatchAggregation aggregation_;
  // True once an outcome is in the state; it decides whether the destructor still has to clean up.
  bool finished_ = false;
};

Controller::BatchSummary Controller::run_batch_processing(
    const std::vector<fs::path>& selected_files, const fs::path& output_folder,
    BatchProgressCallback progress_callback, ProgressCallback overlay_progress_cb,
    const CancelToken* cancel_event) {
  const int64_t total = static_cast<int64_t>(selected_files.size());
  logger.info("=== STARTING BATCH PROCESSING ===");
  logger.info("Files to process: " + std::to_string(total));
  logger.info("Output folder: " + path_text(output_folder));

  // A folder of its own, also when another batch started in the same second.
  fs::path batch_folder;
  // Without a folder of its own the batch cannot start, so the failure is stored and thrown on. No
  // BatchRun exists yet to store it.
  try {
    batch_folder =
        create_unique_folder(output_folder, "batch_results_" + text::local_time("%Y%m%d%H%M%S"));
  } catch (const std::exception& e) {
    logger.error(std::string("Cannot create the batch results folder: ") + e.what());
    store_run_failure(state, 0, total, e.what());
    throw;
  }
  logger.info("Created batch results folder: " + path_text(batch_folder));
  // What killed runs and batches left in the output folder goes beside the
  // batch; its own runs sweep only the batch's folder.
  const SideTask<void> swept = run_beside([&] { sweep_earlier_runs(output_folder); });

  // One shared pointer serves the whole run: the files are all processed with the workflow that
  // was current at this moment.
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!wf) {
    const std::string text = "No workflow loaded - please load a workflow first";
    logger.error(text);
    // A missing workflow is reported through `errors` in the returned summary, not thrown. Callers
    // have to look there, since the lists of files are all empty.
    show_failure(text);
    BatchSummary summary;
    summary.total_files = total;
    summary.errors.push_back(text);
    return summary;
  }
  logger.info("Using workflow: " + wf->title);
  logger.info("Mask operations: " + std::to_string(wf->mask_operations.size()));
  logger.info("Result operations: " + std::to_string(wf->result_operations.size()));
  if (wf->result_operations.empty()) {
    logger.warning("No result operations found in workflow - will only apply masks");
  }

  // From here on the state shows a running batch and its current capture is borrowed. Each way out
  // of the function passes through this object, which gives both back.
  BatchRun run(*this, *wf, batch_folder, total);
  try {
    run.process_files(selected_files, progress_callback, overlay_progress_cb, cancel_event);
    return run.finish();
  } catch (const CancelledError&) {
    // A cancellation that gets this far is not stored as a failure; the destructor of `run`
    // restores the capture and clears the running flag.
    throw;
  } catch (const std::exception& e) {
    logger.error(std::string("Batch processing stopped: ") + e.what());
    // Stores the failure before the exception goes on, so the status is already right when the
    // caller sees it.
    run.fail(e.what());
    throw;
  }
}

// ------------------------------------------------- Aggregated tables

void Controller::_collect_batch_rows(
    BatchAggregation& aggregation, const fs::path& file_path,
    const OrderedMap<std::string, BatchTables>& region_tables) const {
  const std::string filename = path_text(file_path.filename());
  try {
    std::string date;
    std::string time;
    if (const std::shared_ptr<const CaptureSet> capture = state.current_capture();
        capture && capture->header()) {
      try {
        std::tie(date, time) = capture->header()->get_capture_name_and_time();
      } catch (const std::exception&) {
        // A header without a readable name and time costs only these two columns; the rows are
        // still collected, with both left empty.
        date.clear();
        time.clear();
      }
    }
    // Lives across the regions of one file. A global row may come with the table of each region,
    // but belongs in the output once per operation.
    std::set<std::string> global_added;
    for (const auto& [region, tables] : region_tables) {
      OrderedMap<std::string, ValueMap> merged;  // wide source -> columns
      for (const auto& [op_key, record] : tables) {
        // The first row is the header, so a table needs at least two rows to hold values. Its
        // global row, if any, is skipped along with it.
        if (record.table.size() < 2) continue;
        const ValueList& header = record.table.front();
        // Indexes into the original header, not a shortened copy, because the value rows still
        // have their excluded columns. If the middle one of three columns is excluded, `kept`
        // holds 0 and 2 and the values are read from those positions.
        std::vector<size_t> kept;
        for (size_t i = 0; i < header.size(); ++i) {
          if (!excluded_column(text::str(header[i]))) kept.push_back(i);
        }
        const auto column = [&](size_t i) { return text::str(header[i]); };
        const bool wide = std::find(kWideMergeSources.begin(), kWideMergeSources.end(),
                                    record.source) != kWideMergeSources.end();
        if (wide) {
          // Only the first value row of a wide table is used. Several operations of the same
          // source fill one map, so for a column name they share, the operation that comes later
          // wins.
          const ValueList& values = record.table[1];
          ValueMap& into = merged[record.source];
          for (size_t i : kept) {
            if (i < values.size()) into[column(i)] = values[i];
          }
          continue;
        }
        std::vector<AggregatedRow>& rows = aggregation.long_rows[op_key];
        if (record.global_row && !global_added.count(op_key)) {
          // "ALL" stands in the ROI column because these values belong to the file and not to one
          // region. The row goes in before the region rows of the same operation.
          AggregatedRow row = tagged_row(filename, date, time, "ALL");
          for (size_t i : kept) {
            if (i < record.global_row->size()) row[column(i)] = (*record.global_row)[i];
          }
          rows.push_back(std::move(row));
          global_added.insert(op_key);
        }
        for (size_t r = 1; r < record.table.size(); ++r) {
          const ValueList& values = record.table[r];
          AggregatedRow row = tagged_row(filename, date, time, region);
          // A row shorter than its header keeps the columns it has.
          for (size_t i : kept) {
            if (i < values.size()) row[column(i)] = values[i];
          }
          rows.push_back(std::move(row));
        }
      }
      // Done after all operations of the region, when the merged columns are complete. Two regions
      // in one file therefore give two wide rows for each source that has values.
      for (const auto& [source, values] : merged) {
        AggregatedRow row = tagged_row(filename, date, time, region);
        for (const auto& [name, value] : values) row[name] = value;
        aggregation.wide[source].push_back(std::move(row));
      }
    }
  } catch (const std::exception& e) {
    logger.warning("Could not collect aggregation rows for " + filename + ": " + e.what());
  }
}

// Writes the wide tables first, then one file per operation key. Failures are returned instead of
// thrown, and an empty list means that each attempted write went through without an exception.
std::vector<WriteFailure> Controller::_write_batch_aggregations(
    const BatchAggregation& aggregation, const fs::path& batch_folder) const {
  std::vector<WriteFailure> failures;
  // Every table is tried: one that cannot be written costs no other.
  const auto write = [&](const std::string& source, const std::vector<AggregatedRow>& rows) {
    try {
      _write_aggregated_file(batch_folder, source, rows, kBaseColumns);
    } catch (const std::exception& e) {
      logger.error(std::string("Failed to write batch aggregated results: ") + e.what());
      failures.push_back(WriteFailure{path_text(aggregated_file_path(batch_folder, source)),
                                      write_failure_reason(e)});
    }
  };
  for (const std::string& source : kWideMergeSources) {
    // A source is absent when no file delivered a usable table for it, and then no file is
    // created.
    auto it = aggregation.wide.find(source);
    if (it != aggregation.wide.end()) write(source, it->second);
  }
  for (const auto& [op_key, rows] : aggregation.long_rows) write(op_key, rows);
  return failures;
}

void Controller::_write_aggregated_file(const fs::path& batch_folder, const std::string& source,
                                        const std::vector<AggregatedRow>& rows,
                                        const std::vector<std::string>& base_cols) const {
  if (rows.empty()) return;
  std::vector<std::string> columns = base_cols;
  // Columns found in the rows are appended in the order they first appear. If the first row brings
  // A and B and the second B and C, the header is the base columns followed by A, B and C.
  std::set<std::string> known(columns.begin(), columns.end());
  for (const AggregatedRow& row : rows) {
    for (const auto& [name, value] : row) {
      if (known.insert(name).second) columns.push_back(name);
    }
  }
  // The UTF-8 byte order mark, which lets spreadsheet programs recognise the encoding.
  std::string content = "\xEF\xBB\xBF";
  for (size_t i = 0; i < columns.size(); ++i) content += (i ? "\t" : "") + columns[i];
  content += '\n';
  for (const AggregatedRow& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) content += '\t';
      auto it = row.find(columns[i]);
      // A cell the row does not have is written as "n.a.", so each line keeps the same number of
      // tabs as the header. Captures with different columns can share one table this way.
      content += it == row.end() ? std::string("n.a.") : text::str(it->second);
    }
    content += '\n';
  }
  const fs::path file = aggregated_file_path(batch_folder, source);
  // Throws when the write fails; _write_batch_aggregations catches that and records the file.
  write_text_file(file, content);
  logger.info("Batch aggregated results for '" + source + "' saved to: " + path_text(file));
}

// Builds the whole text in memory and writes it in one step at the end. Returns nothing on success
// and the failure otherwise, so that a lost summary does not stop the run from storing its
// outcome.
std::optional<WriteFailure> Controller::_write_batch_summary(const BatchSummary& summary,
                                                             const std::string& workflow_title,
                                                             int64_t total_files,
                                                             const fs::path& batch_folder) const {
  const fs::path file = batch_folder / "batch_summary.txt";
  try {
    std::string s;
    s += "Verdexa Batch Processing Summary\n";
    s += "===================================\n";
    s += "Generated: " + text::local_time("%Y-%m-%d %H:%M:%S") + "\n";
    s += "Workflow: " + workflow_title + "\n";
    s += "Total files: " + std::to_string(total_files) + "\n";
    s += "Successful: " + std::to_string(summary.successful_files.size()) + "\n";
    s += "Failed: " + std::to_string(summary.failed_files.size()) + "\n";
    s += "Batch folder: " + path_text(batch_folder) + "\n";
    // Analysed files whose results were not all written are not successful.
    if (!summary.incomplete_files.empty()) {
      s += "Incomplete (files not written): " + std::to_string(summary.incomplete_files.size()) +
           "\n";
    }
    // Operations that failed inside analysed files are failures too.
    if (summary.failed_operations > 0) {
      s += "Failed operations: " + std::to_string(summary.failed_operations) + "\n";
    }
    if (summary.failed_mask_steps > 0) {
      s += "Failed mask steps: " + std::to_string(summary.failed_mask_steps) + "\n";
    }
    // Its own write is not among them.
    if (summary.failed_writes > 0) {
      s += "Failed writes: " + std::to_string(summary.failed_writes) + "\n";
    }
    if (summary.cancelled) {
      s += "Not processed (cancelled): " + std::to_string(summary.not_processed) + "\n";
    }
    s += "\n";
    if (!summary.successful_files.empty()) {
      s += "Successful files:\n";
      for (const BatchSuccessfulFile& f : summary.successful_files) {
        s += last_component(f.file) + " -> " + last_component(f.output_folder) + "\n";
      }
    }
    if (!summary.incomplete_files.empty()) {
      s += "\nIncomplete files:\n";
      for (const BatchSuccessfulFile& f : summary.incomplete_files) {
        s += last_component(f.file) + " -> " + last_component(f.output_folder) + " (" +
             text::counted(static_cast<int64_t>(f.write_failures.size()), "file") +
             " not written)\n";
      }
    }
    if (!summary.failed_files.empty()) {
      s += "\nFailed files:\n";
      for (const BatchFailedFile& f : summary.failed_files) {
        s += last_component(f.file) + " - " + f.error + "\n";
      }
    }
    if (!summary.not_processed_files.empty()) {
      s += "\nNot processed files (cancelled):\n";
      for (const std::string& f : summary.not_processed_files) s += last_component(f) + "\n";
    }
    // The analysed files: the successful ones, then the incomplete ones.
    std::vector<const BatchSuccessfulFile*> analysed;
    for (const auto* list : {&summary.successful_files, &summary.incomplete_files}) {
      for (const BatchSuccessfulFile& f : *list) analysed.push_back(&f);
    }
    // Gathers the lines first and adds the title only when there are some, so an empty section
    // leaves no heading. `items_of` picks the list to print, which lets operations and mask steps
    // share the code; its explicit reference return type avoids copying that list for each file.
    const auto section = [&](const char* title, auto&& items_of) {
      std::string lines;
      for (const BatchSuccessfulFile* f : analysed) {
        for (const BatchFailedOperation& op : items_of(*f)) {
          lines += last_component(f->file) + " - " + op.operation + ": " + op.error + "\n";
        }
      }
      if (!lines.empty()) s += std::string("\n") + title + ":\n" + lines;
    };
    section(
        "Failed operations",
        [](const BatchSuccessfulFile& f) -> const auto& { return f.failed_operations; });
    section(
        "Failed mask steps",
        [](const BatchSuccessfulFile& f) -> const auto& { return f.failed_mask_steps; });
    // Two groups follow: writes lost by a capture, which begin with the capture's name, and
    // aggregated tables, which belong to the batch as a whole and show only their path.
    if (summary.failed_writes > 0) {
      s += "\nFailed writes:\n";
      for (const BatchSuccessfulFile* f : analysed) {
        for (const WriteFailure& w : f->write_failures) {
          s += last_component(f->file) + " - " + w.file + ": " + w.reason + "\n";
        }
      }
      for (const WriteFailure& w : summary.write_failures) {
        s += w.file + ": " + w.reason + "\n";
      }
    }
    write_text_file(file, s);
    logger.info("Batch summary saved to: " + path_text(file));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to save batch summary: ") + e.what());
    return WriteFailure{path_text(file), write_failure_reason(e)};
  }
}

}  // namespace vx
