// The executor's analysis pass: result operations put in dependency order,
// run one after the other on the whole capture or on one region, and their
// records filed into the results folder.
#include <algorithm>
#include <exception>
#include <set>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "operations/result/op_scan.h"
#include "workflow/executor.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Both entry points, one for the whole capture and one for a region, take the same path: pick the
// masked or the plain capture, sort the operations, run them in one pass and pull the tables out
// of the returned records. The records live in one map keyed by operation that is handed to the
// later operations, so the sort has to come before the pass. Errors share one mapping as well:
// first the operations the sort dropped, then those that failed while running. A failed operation
// does not stop the pass, but a set cancel flag does.
std::vector<std::string> keys_of(const std::vector<ResultOperationConfig>& ops) {
  std::vector<std::string> keys;
  keys.reserve(ops.size());
  for (const ResultOperationConfig& op : ops) keys.push_back(op.op);
  return keys;
}

// "<context>: <text>", or the text alone without a context.
std::string with_context(const std::string& context, const std::string& text) {
  return context.empty() ? text : context + ": " + text;
}

// Holds every entry the walks were given in both outcomes, because a walk moves entries and never
// drops one; the fallback relies on this when the sort did not succeed.
struct WalkResult {
  std::vector<ResultOperationConfig> order;  // final, or as the last walk left it
  bool sorted = false;                       // false: the walk limit was reached
};

// The ordering walks: the first entry found ahead of one of its
// dependencies moves to the end, until a walk moves nothing or the walk
// limit is reached.
WalkResult ordering_walks(const std::vector<ResultOperationConfig>& operations) {
  // The walks work on a copy, so the caller's list keeps its order. For [A, B] where A depends on
  // B, walk 0 moves A and leaves [B, A]; walk 1 moves nothing and the list counts as sorted. An
  // empty list is sorted by its first walk.
  WalkResult result{operations, false};
  std::vector<ResultOperationConfig>& sorted_ops = result.order;
  const size_t n = sorted_ops.size();
  // Ends the walks when entries wait on each other, since two such entries would take turns at the
  // front forever. Two operations get max(4, 10) = 10 walks, four get 16.
  const size_t max_iterations = std::max<size_t>(n * n, 10);
  std::set<std::string> available_keys;
  for (const ResultOperationConfig& op : sorted_ops) available_keys.insert(op.op);

  logger.info("Executor: Starting dependency sort with " + std::to_string(n) + " operations");
  logger.info("Executor: Initial operation order: " + text::text_list(keys_of(sorted_ops)));

  for (size_t iteration = 0; iteration < max_iterations; ++iteration) {
    bool changed = false;
    std::set<std::string> completed;
    for (size_t i = 0; i < sorted_ops.size(); ++i) {
      const std::string key = sorted_ops[i].op;
      ResultOperationInfoPtr info;
      try {
        info = get_result_operation_info(key);
      } catch (const std::exception& e) {
        logger.error("Executor: Operation '" + key + "' not found in registry: " + e.what());
        // An unknown key ends the whole sort, not just this entry:
        // _sort_operations_by_dependencies calls the walks outside its try block, so the exception
        // reaches its caller.
        throw ValueError("Operation '" + key +
                         "' not found in registry. Check workflow configuration.");
      }
      std::vector<std::string> deps_to_check;
      // Required and optional dependencies count the same for the order; the difference matters
      // only in the fallback. Either list may be absent.
      for (const auto* deps : {&info->required_operations, &info->optional_operations}) {
        if (!*deps) continue;
        for (const std::string& dep : **deps) {
          // A dependency that is not in the list can never be completed, so it is not waited for:
          // an entry that depends on X keeps its place when X is not there.
          if (available_keys.count(dep)) deps_to_check.push_back(dep);
        }
      }
      const bool unmet = std::any_of(deps_to_check.begin(), deps_to_check.end(),
                                     [&](const std::string& d) { return !completed.count(d); });
      if (unmet) {
        ResultOperationConfig moved = std::move(sorted_ops[i]);
        sorted_ops.erase(sorted_ops.begin() + static_cast<std::ptrdiff_t>(i));
        sorted_ops.push_back(std::move(moved));
        changed = true;
        // The erase has shifted the later entries, so this walk ends here and the next one starts
        // at the front with an empty `completed`.
        break;
      }
      completed.insert(key);
    }
    if (!changed) {
      // The number logged counts the walks that moved an entry, so a list already in order reports
      // 0.
      logger.info("Executor: Sorted " + std::to_string(n) + " operations by dependencies in " +
                  std::to_string(iteration) + " iterations");
      logger.info("Executor: Final operation order: " + text::text_list(keys_of(sorted_ops)));
      result.sorted = true;
      return result;
    }
  }
  return result;
}

// Dependency errors into the errors mapping, with their log lines; `prefix`
// starts each line ("Executor" or "Region <n>").
void record_dependency_errors(const OperationErrors& failed, OperationErrors& operation_errors,
                              const std::string& prefix) {
  if (failed.empty()) return;
  logger.warning(prefix + ": " + std::to_string(failed.size()) +
                 " operations skipped due to dependency errors");
  for (const auto& [key, reason] : failed) {
    // The prefix tells these operations, which never ran, apart from those that ran and failed,
    // since both kinds end up in the same mapping.
    operation_errors[key] = "Dependency error: " + reason;
    logger.warning(prefix + ": Skipping '" + key + "' - " + reason);
  }
}

// The per-object table of one operation: the tag columns, then its rows.
TableRows tagged_table(const TableRows& rows, const CaptureIdentity& identity,
                       const std::string& roi) {
  // `rows` must not be empty, because its first row is read as the header; the callers skip empty
  // tables first. A header {"n", "size"} becomes {"Filename", "Date", "Time", "ROI", "n", "size"},
  // and the later rows get the four values in the same places.
  TableRows table;
  table.reserve(rows.size());
  ValueList header{"Filename", "Date", "Time", "ROI"};
  header.insert(header.end(), rows.front().begin(), rows.front().end());
  table.push_back(std::move(header));
  for (size_t i = 1; i < rows.size(); ++i) {
    ValueList row{identity.filename, identity.date, identity.time, roi};
    row.insert(row.end(), rows[i].begin(), rows[i].end());
    table.push_back(std::move(row));
  }
  return table;
}

}  // namespace

// ------------------------------------------------------- Dependency ordering

SortedOperations Executor::_sort_operations_by_dependencies(
    const std::vector<ResultOperationConfig>& operations) const {
  // When the walks succeed, nothing is reported as failed and all operations are runnable. In the
  // other outcomes each operation ends up either in `runnable` or in `failed`, and an empty
  // `runnable` is what the callers test for.
  WalkResult walked = ordering_walks(operations);
  if (walked.sorted) return {std::move(walked.order), {}};

  // Fallback: only operations without required operations are kept, and
  // ordered once more; every other one is reported with its reason.
  logger.warning("Executor: Could not sort all operations - separating valid from problematic");
  std::set<std::string> available_ops;
  for (const ResultOperationConfig& op : walked.order) available_ops.insert(op.op);

  SortedOperations out;
  std::vector<ResultOperationConfig> valid_ops;
  for (const ResultOperationConfig& op : walked.order) {
    std::string error_msg;
    try {
      ResultOperationInfoPtr info = get_result_operation_info(op.op);
      if (info->required_operations && !info->required_operations->empty()) {
        std::vector<std::string> missing;
        for (const std::string& dep : *info->required_operations) {
          if (!available_ops.count(dep)) missing.push_back(dep);
        }
        // Absent operations take precedence in the message: if an entry requires X, which is not
        // in the list, and B, which is, only X is named.
        error_msg = !missing.empty() ? "Missing required operations: " + text::join(missing, ", ")
                                     : "Circular dependency detected with: " +
                                           text::join(*info->required_operations, ", ");
      } else {
        valid_ops.push_back(op);
        continue;
      }
    } catch (const std::exception& e) {
      error_msg = std::string("Operation not found in registry: ") + e.what();
    }
    out.failed[op.op] = error_msg;
    logger.warning("Executor: Skipping '" + op.op + "' - " + error_msg);
  }

  if (valid_ops.empty()) {
    logger.warning("Executor: All " + std::to_string(out.failed.size()) +
                   " operations have unresolvable dependencies");
    return out;
  }
  logger.info("Executor: Attempting to sort " + std::to_string(valid_ops.size()) +
              " valid operations");
  // The entries left have no required operations, so only optional ones can still move them. The
  // walks look up keys in this shorter list, so an optional dependency on a dropped operation no
  // longer holds anything back.
  WalkResult sorted_valid = ordering_walks(valid_ops);
  if (sorted_valid.sorted) {
    logger.info("Executor: Successfully sorted " + std::to_string(sorted_valid.order.size()) +
                " operations");
    logger.info("Executor: Skipped " + std::to_string(out.failed.size()) +
                " operations due to dependency errors");
    out.runnable = std::move(sorted_valid.order);
    return out;
  }
  logger.error("Executor: Circular dependencies detected among valid operations");
  // Only optional dependencies that form a cycle lead here. None of these operations runs then,
  // and `runnable` stays empty.
  for (const ResultOperationConfig& op : valid_ops) {
    if (!out.failed.count(op.op)) out.failed[op.op] = "Circular dependency detected";
  }
  return out;
}

// ------------------------------------------------------------ One pass

namespace {

// For each operation of the pass, the last one that reads its record's
// "data" images: those operations that name it among those they depend on
// (itself when none does). After it has run, the images go, and their
// memory serves the next operations.
std::vector<size_t> last_uses(const std::vector<ResultOperationConfig>& sorted_operations) {
  // For the order [A, B, C] where B and C both depend on A, the result is [2, 1, 2]: A's images
  // stay until C has run, while B and C are needed only by themselves.
  const size_t n = sorted_operations.size();
  std::vector<size_t> last_use(n);
  for (size_t i = 0; i < n; ++i) last_use[i] = i;
  for (size_t j = 0; j < n; ++j) {
    try {
      const ResultOperationInfoPtr info = get_result_operation_info(sorted_operations[j].op);
      for (const auto* deps : {&info->required_operations, &info->optional_operations}) {
        if (!*deps) continue;
        for (const std::string& dep : **deps) {
          // Only earlier entries are searched, as an operation can read only records that exist
          // when it runs.
          for (size_t i = 0; i < j; ++i) {
            if (sorted_operations[i].op == dep) last_use[i] = std::max(last_use[i], j);
          }
        }
      }
    } catch (const std::exception&) {
      // An unknown key fails when it runs; it depends on nothing.
    }
  }
  return last_use;
}

}  // namespace

ResultMap Executor::_execute_and_save_operations(
    const std::string& capture_name, const CaptureSet& source_capture,
    const std::vector<ResultOperationConfig>& sorted_operations, const fs::path& output_folder,
    OperationErrors& operation_errors, const RunContext& run, const PassTexts& texts) const {
  // Runs the operations strictly in the order given and returns a record for each key, including
  // the failed ones. `operation_errors` is added to, not cleared, so the dependency errors already
  // in it remain.
  const std::string& context = texts.context;
  // A folder that cannot be made leaves its files unwritten, each reported.
  if (create_folder_for_files(output_folder) &&
      create_folder_for_files(output_folder / "histograms_and_csvs")) {
    create_folder_for_files(output_folder / "histograms_and_csvs" / "csv");
  }

  ResultMap previous_results;
  // Pictures are encoded on the pool while the next operations run; every
  // file of the pass is written, and logged, in the order it is handed in.
  FileWriterPool writer = run.writers ? FileWriterPool(*run.writers) : FileWriterPool();
  const size_t n = sorted_operations.size();
  const std::vector<size_t> last_use = last_uses(sorted_operations);
  // The data of the records whose last user is operation `done` or earlier.
  auto release_data = [&](size_t done) {
    // Walks all operations each time; resetting data that is already gone changes nothing. Only
    // "data" goes, so the tables and numbers of the record stay for the extraction after the pass.
    for (size_t i = 0; i < n; ++i) {
      if (last_use[i] > done) continue;
      auto it = previous_results.find(sorted_operations[i].op);
      if (it != previous_results.end()) it.value().data.reset();
    }
  };
  for (size_t i = 0; i < n; ++i) {
    // Done at the head of the next turn, so that it also covers a turn that ended through
    // `continue` or in the catch block.
    if (i > 0) release_data(i - 1);
    // Thrown outside the try block below, so a cancellation ends the pass instead of being
    // recorded as this operation's failure. The numerical results file is not written in that
    // case.
    if (run.cancel_event != nullptr && run.cancel_event->is_set()) throw CancelledError();
    const ResultOperationConfig& entry = sorted_operations[i];
    const std::string& key = entry.op;
    if (run.progress_cb) {
      run.progress_cb(!texts.progress_prefix.empty()
                          ? texts.progress_prefix + key
                          : "Running operation " + std::to_string(i + 1) + "/" + std::to_string(n) +
                                ": " + key);
    }
    logger.info(with_context(context, "Running operation '" + key + "'"));

    try {
      std::unique_ptr<ResultOperation> operation =
          get_result_operation(key).create_result_operation();
      // What the operation makes whole of the capture's deferred images goes
      // when it is done, unless its record keeps it.
      const CaptureSet::Reading reading(source_capture);
      // The operation finds the records of its dependencies in `previous_results` by key. Their
      // pictures have already been moved to the writer, so it can count on their data and numbers
      // but not on their pictures.
      ResultRecord record = operation->run(reading.capture(), &previous_results, entry.params);
      operation.reset();
      // `stored` refers to the record inside the map, so the pictures taken from it below are gone
      // from the returned results too. A key listed twice keeps the record of its last run.
      ResultRecord& stored = previous_results[key] = std::move(record);

      if (stored.error) {
        logger.error(
            with_context(context, "Operation '" + key + "' returned error: " + *stored.error));
        operation_errors[key] = *stored.error;
        // The record stays in the map with its error, where later operations can see it, but none
        // of its files is queued.
        continue;
      }
      _queue_record_files(writer, stored, output_folder, capture_name, key);
      logger.debug(with_context(context, "Operation '" + key + "' completed"));
    } catch (const std::exception& e) {
      const std::string said = error_text(e);
      logger.error(with_context(context, "Operation '" + key + "' failed: " + said), e);
      // Replaces whatever was stored, also when the failure came from queueing the files after the
      // operation itself had finished. The loop then goes on with the next operation.
      previous_results[key] = ResultRecord::failure(said);
      operation_errors[key] = said;
    }
  }
  // Each last use is at most n - 1, so this releases all data that is left, including that of the
  // last operation.
  release_data(n);
  // The queued files have to be done before the numerical results are written and before the
  // caller reads the list of failed writes for its summary.
  writer.wait();

  // Failure records count as well, so the file is attempted even if every operation failed.
  if (!previous_results.empty()) {
    _save_numerical_results(previous_results, output_folder,
                            texts.numbers_context.empty() ? context : texts.numbers_context,
                            capture_name);
  }
  return previous_results;
}

void Executor::_queue_record_files(FileWriterPool& writer, ResultRecord& stored,
                                   const fs::path& output_folder, const std::string& capture_name,
                                   const std::string& key) const {
  const fs::path histogram_folder = output_folder / "histograms_and_csvs";
  const fs::path csv_folder = histogram_folder / "csv";
  // Starts the names of the tables, numbers and plot. The histogram table and the batch table may
  // share it because they go into different folders.
  const std::string stem = capture_name + "_" + key;
  if (stored.images) {
    // The record lets go of its pictures: the pool holds each until it is
    // written.
    for (auto it = stored.images->begin(); it != stored.images->end(); ++it) {
      const std::string& image_name = it->first;
      // The letter case does not matter: both "Histogram_red" and "red_histogram" go to the
      // histogram folder.
      const fs::path& folder =
          text::contains_ci(image_name, "histogram") ? histogram_folder : output_folder;
      _queue_operation_image(writer, std::move(it.value()), folder,
                             capture_name + "_" + image_name);
    }
  }
  // Tables go through the same queue as the pictures to keep the order of the files, though there
  // is nothing to encode: the first argument is empty and the callback ignores what it is given.
  // The job owns its data, so later changes to the record cannot reach it.
  auto queue_table = [&](HistogramCsvData data, const fs::path& folder, std::string name) {
    writer.add({}, [this, data = std::move(data), folder, name](std::string, std::exception_ptr) {
      _save_operation_csv(data, folder, name);
    });
  };
  // Tables and numbers are copied, unlike the pictures, because the callers read the records again
  // after the pass to extract the batch tables.
  if (stored.histogram_csv_data) queue_table(*stored.histogram_csv_data, csv_folder, stem);
  if (stored.agg_batch_table) {
    queue_table(HistogramCsvData(*stored.agg_batch_table), output_folder, stem);
  }
  if (stored.agg_batch_numerical) {
    // Both files would share one name; the numbers then get their own.
    writer.add({}, [this, numbers = *stored.agg_batch_numerical, output_folder,
                    name = stored.agg_batch_table ? stem + "_numerical" : stem](
                       std::string, std::exception_ptr) {
      _save_agg_batch_numerical(numbers, output_folder, name);
    });
  }
  if (stored.plot_figure) {
    _queue_operation_image(writer, ResultImage(*stored.plot_figure), output_folder, stem + "_plot");
  }
}

// ---------------------------------------------------- Whole-capture analysis

AnalysisResult Executor::_save_analysis_results(const CaptureSet& capture, const Workflow& wf,
                                                const ResultBundle& result_pack,
                                                const fs::path& output_folder,
                                                const RunContext& run,
                                                const std::string& capture_name,
                                                std::shared_ptr<const CaptureSet> masked_in) const {
  AnalysisResult out;
  try {
    // Returns before any folder is made, so a workflow without result operations leaves no
    // "results" folder from here.
    if (wf.result_operations.empty()) {
      logger.info(
          "Executor: No result operations defined in workflow, skipping analysis results saving");
      return out;
    }
    const fs::path results_folder = output_folder / "results";
    create_folder_for_files(results_folder);

    // Both are needed: a mask in the bundle is ignored when the workflow has no mask steps, and
    // the files then go to "no_mask_results".
    const bool masked = result_pack.mask.has_value() && !wf.mask_operations.empty();
    const std::string n_ops = std::to_string(wf.result_operations.size());
    std::shared_ptr<const CaptureSet> masked_capture;
    if (masked) {
      logger.info("Executor: Executing " + n_ops + " MASKED analysis operations");
      masked_capture = masked_in
                           ? std::move(masked_in)
                           : capture.apply_mask(*result_pack.mask, "unknown", std::nullopt, true);
    } else {
      logger.info("Executor: Executing " + n_ops + " NO-MASK analysis operations");
    }
    SortedOperations sorted = _sort_operations_by_dependencies(wf.result_operations);
    record_dependency_errors(sorted.failed, out.operation_errors, "Executor");
    // The result still carries the dependency errors, so the caller learns why nothing ran.
    if (sorted.runnable.empty()) {
      logger.error(masked ? "Executor: No valid operations to execute"
                          : "Executor: No valid operations to execute (no-mask branch)");
      return out;
    }
    const ResultMap results = _execute_and_save_operations(
        capture_name, masked ? *masked_capture : capture, sorted.runnable,
        results_folder / (masked ? "masked_results" : "no_mask_results"), out.operation_errors, run,
        {.context = masked ? "Executor (masked)" : "Executor (no-mask)"});
    // Lets go of this method's hold on the masked images before the tables are built; the
    // remaining steps need only the records and the unmasked capture's identity.
    masked_capture.reset();

    out.batch_tables = _extract_batch_tables(results);
    const RowTables per_object = _extract_aggregated_csv(results);
    const CaptureIdentity identity = _get_filename_and_date_time(capture);

    for (const auto& [key, rows] : per_object) {
      // tagged_table reads the first row, so an empty table must not reach it.
      if (rows.empty()) continue;
      try {
        // A whole-capture run has no region, so the ROI column reads "all" in each row. The try
        // block is per table: one that fails is logged and the next is still written.
        _save_operation_csv(HistogramCsvData(tagged_table(rows, identity, "all")), results_folder,
                            identity.filename + "_" + key);
        logger.info("Executor: Saved aggregated CSV for '" + key + "' to " +
                    path_text(results_folder));
      } catch (const std::exception& e) {
        logger.error("Executor: Failed to write aggregated CSV for '" + key + "': " + e.what());
      }
    }

    logger.info("Executor: Analysis results organized in " + path_text(results_folder));
    return out;
  } catch (const std::exception& e) {
    // Logged here and passed on, so an unknown operation key or a cancellation still reaches the
    // caller.
    logger.error(std::string("Executor: Failed to save analysis results: ") + e.what());
    throw;
  }
}

// --------------------------------------------------------- Region analysis

RegionResult Executor::_save_region_analysis(const RegionTask& task, const RunContext& run) const {
  // Everything the region needs comes from the task, while progress, cancellation and writer
  // threads are taken from `run`: the task's own `cancel_event` and `writers` are not read here,
  // so the caller has to pass them on.
  const CaptureSet& capture = *task.capture;
  const Workflow& wf = *task.wf;
  const fs::path& output_dir = task.output_dir;
  const std::string region = "Region " + std::to_string(task.region_num);
  // The region's files name it as its folder does, by its label; its log
  // lines by its place in the run.
  const std::string path_label = _region_path_label(task.region_label, task.region_num);
  RegionResult out;
  // The region's own failed writes, for its summary; handed to the caller's
  // report as well when the caller has one.
  WriteReport region_report;
  // Makes the region's report the current one of this thread, which keeps its failed writes apart
  // from those of regions running on other threads.
  const WriteReportScope report_scope(&region_report);
  auto hand_over = [&]() -> RegionResult& {
    // Taken when the method returns, after the summary has been written, so a summary that could
    // not be written is included as well.
    out.write_failures = region_report.failures();
    if (run.report) run.report->add_all(out.write_failures);
    return out;
  };
  // A region stopped part way (the run is cancelled) hands what it could
  // not write to the run's report at once; a whole one hands it over in its
  // result, merged in region order.
  struct HandOverOnFailure {
    const WriteReport& own;
    WriteReport* to;
    // Compared with the count in the destructor to tell a throw from a normal return: 0 here and 1
    // during unwinding means this call failed. Testing for any exception would also fire if the
    // method were called while another one was unwinding. As the guard is declared after the
    // report, it is destroyed first and can still read it.
    const int failing = std::uncaught_exceptions();
    ~HandOverOnFailure() {
      if (to && std::uncaught_exceptions() > failing) to->add_all(own.failures());
    }
  } hand_over_on_failure{region_report, run.report ? run.report : task.report};

  create_folder_for_files(output_dir);
  logger.info("Saving analysis results for region " + std::to_string(task.region_num) + "/" +
              std::to_string(task.total_regions));
  // Such a region gets its folder but no summary.
  if (wf.result_operations.empty()) {
    logger.info(region + ": No result operations defined, skipping");
    return hand_over();
  }

  const bool has_mask_ops = !wf.mask_operations.empty();
  std::shared_ptr<CaptureSet> masked_capture;
  if (has_mask_ops) {
    masked_capture = capture.apply_mask(task.cropped_mask, "unknown", std::nullopt, true);
  }

  SortedOperations sorted = _sort_operations_by_dependencies(wf.result_operations);
  record_dependency_errors(sorted.failed, out.operation_errors, region);
  if (sorted.runnable.empty()) {
    logger.error(region + ": No valid operations to execute");
    // The region still gets a summary, which lists why each operation was dropped.
    _save_result_summary(output_dir, wf, out.operation_errors,
                         task.capture_name + "_region_" + path_label, region_report.failures(),
                         task.failed_mask_steps);
    return hand_over();
  }

  if (has_mask_ops) {
    logger.info(region + ": Saving masked measurements (cropped to region)");
    // The capture masked above is passed along so that the mask is not applied a second time; the
    // operations below use the same one.
    _save_masked_measurements(capture, task.cropped_mask, output_dir, masked_capture);
  }
  const std::string n_ops = std::to_string(wf.result_operations.size());
  if (has_mask_ops) {
    logger.info(region + ": Executing " + n_ops + " operations on MASKED data");
  } else {
    logger.info(region + ": Executing " + n_ops +
                " operations on ORIGINAL data (no mask operations in workflow)");
  }
  // For region 2 of 4 the log lines begin with "Region 2" and the progress messages with "Region
  // 2/4: ", while the numerical results are headed by the label, as the files are.
  const ResultMap results = _execute_and_save_operations(
      task.capture_name, has_mask_ops ? *masked_capture : capture, sorted.runnable,
      output_dir / (has_mask_ops ? "masked_results" : "no_mask_results"), out.operation_errors,
      RunContext{.progress_cb = run.progress_cb,
                 .cancel_event = run.cancel_event,
                 .report = &region_report,
                 .writers = run.writers},
      {.context = region,
       .progress_prefix = region + "/" + std::to_string(task.total_regions) + ": ",
       .numbers_context = "Region " + path_label});
  masked_capture.reset();

  out.batch_tables = _extract_batch_tables(results);
  out.aggregated_csv = _extract_aggregated_csv(results);
  for (const auto& [key, record] : results) {
    // A failed operation contributes no row.
    if (!record.has_error() && record.aggregated_global_row) {
      out.global_rows[key] = *record.aggregated_global_row;
    }
  }
  // Comes before the summary, so that tables which could not be written are among the failures it
  // lists.
  _save_region_tables(task, out.aggregated_csv, path_label);

  _save_result_summary(output_dir, wf, out.operation_errors,
                       task.identity.filename + "_region_" + path_label, region_report.failures(),
                       task.failed_mask_steps);
  logger.info(region + "/" + std::to_string(task.total_regions) + ": Analysis completed");
  return hand_over();
}

void Executor::_save_region_tables(const RegionTask& task, const RowTables& aggregated_csv,
                                   const std::string& path_label) const {
  const std::string region = "Region " + std::to_string(task.region_num);
  for (const auto& [key, rows] : aggregated_csv) {
    if (rows.empty()) continue;
    try {
      // The ROI column carries the label unchanged while the file name uses the path form: in
      // region 3, a label that is no safe path component stays as it is in the cells, and the file
      // name ends in "_3".
      _save_operation_csv(HistogramCsvData(tagged_table(rows, task.identity, task.region_label)),
                          task.output_dir, task.identity.filename + "_" + key + "_" + path_label);
      logger.info(region + ": Saved individual aggregated CSV for '" + key + "' to " +
                  path_text(task.output_dir));
    } catch (const std::exception& e) {
      logger.error("Executor: Failed to write individual region CSV for '" + key +
                   "': " + e.what());
    }
  }
}

}  // namespace vx
