// Batch processing: the chosen folders and files, the run over many
// captures, and the aggregated tables and summary of the run.
#include <algorithm>
#include <exception>
#include <set>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kWideMergeSources = {"metrics", "agg_batch_numerical"};
const std::vector<std::string> kBaseColumns = {"Filename", "Date", "Time", "ROI"};
const std::vector<std::string> kImagePatterns = {"*.png",  "*.jpg", "*.jpeg", "*.tif",
                                                 "*.tiff", "*.bmp", "*.gif"};

std::string folder_text(const std::optional<fs::path>& folder) {
  return folder ? path_text(*folder) : std::string("None");
}

std::string last_component(const std::string& path) { return path_text(fs::path(path).filename()); }

// Replaces `path` with `content`, never leaving a partial file under its
// name; raises when not all of it was written.
void write_text_file(const fs::path& path, const std::string& content) {
  write_file_atomically(path, content);
}

bool excluded_column(const std::string& name) {
  for (const std::string& suffix : Controller::BATCH_AGGREGATION_EXCLUDED_METRIC_SUFFIXES) {
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

fs::path aggregated_file_path(const fs::path& batch_folder, const std::string& source) {
  return batch_folder / safe_path_component("batch_aggregated_" + source + ".txt");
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
    std::set<fs::path> seen;
    for (const std::string& pattern : kImagePatterns) {
      for (const fs::path& p : list_dir(folder, pattern)) {
        if (seen.insert(p).second) found.push_back(p);
      }
    }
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

struct InputFolderTexts {
  const char* setting;
  const char* found;
  const char* failed;
};

void set_input_folder(Controller& c, const std::optional<fs::path>& folder,
                      const InputFolderTexts& texts,
                      std::vector<fs::path> (Controller::*finder)(const fs::path&) const) {
  logger.info(std::string(texts.setting) + folder_text(folder));
  c.state.update([&](AppStateFields& f) {
    if (f.batch_input_folder != folder) f.reset_system_state();
    if (f.current_file && f.current_folder) f.reset_system_state();
    f.batch_input_folder = folder;
    f.message = folder ? "Batch input folder set: " + path_text(*folder)
                       : std::string("No batch input folder selected");
    f.error.reset();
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
    f.message = folder ? "Batch output folder set: " + path_text(*folder)
                       : std::string("No batch output folder selected");
    f.error.reset();
  });
  refresh_all_panels();
}

void Controller::set_batch_file_list(const std::optional<std::vector<fs::path>>& file_list) {
  state.update([&](AppStateFields& f) {
    f.batch_file_list = file_list;
    f.message = file_list && !file_list->empty()
                    ? "Batch file list set: " +
                          text::counted(static_cast<int64_t>(file_list->size()), "file")
                    : std::string("Batch file list cleared");
    f.error.reset();
  });
  refresh_all_panels();
}

// --------------------------------------------------------------- Batch run

Controller::BatchSummary Controller::run_batch_processing(
    const std::vector<fs::path>& selected_files, const fs::path& output_folder,
    BatchProgressCallback progress_callback, ProgressCallback overlay_progress_cb,
    const CancelToken* cancel_event) {
  const int64_t total = static_cast<int64_t>(selected_files.size());
  logger.info("=== STARTING BATCH PROCESSING ===");
  logger.info("Files to process: " + std::to_string(total));
  logger.info("Output folder: " + path_text(output_folder));

  // A folder of its own, also when another batch started in the same second.
  const fs::path batch_folder =
      create_unique_folder(output_folder, "batch_results_" + text::local_time("%Y%m%d%H%M%S"));
  logger.info("Created batch results folder: " + path_text(batch_folder));

  BatchSummary summary;
  summary.total_files = total;
  const std::shared_ptr<const Workflow> wf = state.current_workflow();
  if (!wf) {
    const std::string text = "No workflow loaded - please load a workflow first";
    logger.error(text);
    state.set_error(text);
    summary.errors.push_back(text);
    return summary;
  }
  logger.info("Using workflow: " + wf->title);
  logger.info("Mask operations: " + std::to_string(wf->mask_operations.size()));
  logger.info("Result operations: " + std::to_string(wf->result_operations.size()));
  if (wf->result_operations.empty()) {
    logger.warning("No result operations found in workflow - will only apply masks");
  }
  summary.batch_folder = path_text(batch_folder);
  summary.workflow_title = wf->title;

  BatchAggregation aggregation;
  // The batch's own copy: what a region operation keeps (locked regions)
  // goes from one capture to the next here and back to the owner at the end.
  Workflow run_wf = *wf;
  const std::shared_ptr<const CaptureSet> kept_capture = state.current_capture();
  const std::optional<fs::path> kept_file = state.current_file();
  const auto restore = [&] {
    state.update([&](AppStateFields& f) {
      f.current_capture = kept_capture;
      f.current_file = kept_file;
    });
    // Steps computed meanwhile belong to a batch capture.
    clear_mask_result_cache();
  };
  // The phase shows the run until its outcome is stored.
  state.update([](AppStateFields& f) {
    f.batch_running = true;
    f.derive_phase();
  });

  try {
    for (int64_t current = 1; current <= total; ++current) {
      const fs::path& file_path = selected_files[static_cast<size_t>(current - 1)];
      const std::string name = path_text(file_path.filename());
      const std::string full = path_text(file_path);
      const std::string position = std::to_string(current) + "/" + std::to_string(total);
      if (cancel_event && cancel_event->is_set()) {
        logger.info("Batch processing cancelled by user at file " + position);
        summary.errors.push_back("Batch processing cancelled by user");
        summary.not_processed = total - current + 1;
        summary.cancelled = true;
        break;
      }
      if (progress_callback) progress_callback(current, total, name);
      logger.info("Processing file " + position + ": " + name);
      try {
        state.set_message("Batch processing: " + name + " (" + position + ")");
        load_capture_from_file(file_path);
        const std::shared_ptr<const CaptureSet> capture = state.current_capture();
        if (!capture) {
          const std::string text = "Failed to load capture from: " + full;
          logger.error(text);
          summary.failed_files.push_back({full, text});
          continue;
        }
        RunAndSaveResult run = executor.run_and_save(*capture, run_wf, batch_folder,
                                                     RunOptions{.capture_name = capture->name(),
                                                                .progress_cb = overlay_progress_cb,
                                                                .cancel_event = cancel_event});
        if (run.region_step_writes) apply_step_param_writes(run_wf, *run.region_step_writes);
        logger.info("Successfully processed: " + name);
        BatchSuccessfulFile done{full, path_text(run.output_folder), 0, {}, {}};
        // A mask step that could not make its mask counts as a failed operation.
        for (const MaskStepFailure& step : run.failed_mask_steps) {
          done.failed_operations.push_back(
              {step.op + " (mask step " + std::to_string(step.step) + ")", step.error});
        }
        for (const auto& [key, record] : run.bundle.results) {
          if (record.is_map() && record.contains("error")) {
            done.failed_operations.push_back({key, text::str(record.at("error"))});
          }
        }
        done.operation_errors = static_cast<int64_t>(done.failed_operations.size());
        done.write_failures = std::move(run.write_failures);
        if (!done.write_failures.empty()) {
          logger.warning("Some files could not be written for " + name + ": " +
                         std::to_string(done.write_failures.size()));
        }
        summary.failed_writes += static_cast<int64_t>(done.write_failures.size());
        if (!done.failed_operations.empty()) {
          std::string pairs;
          for (const BatchFailedOperation& op : done.failed_operations) {
            pairs += (pairs.empty() ? "" : ", ") + op.operation + ": " + op.error;
          }
          logger.warning("Some operations failed for " + name + ": " + pairs);
        }
        summary.failed_operations += done.operation_errors;
        summary.successful_files.push_back(std::move(done));
        _collect_batch_rows(aggregation, file_path, run.batch_tables);
      } catch (const std::exception& e) {
        const std::string text = "Error processing " + name + ": " + e.what();
        logger.error(text);
        logger.error(e.what(), e);
        summary.failed_files.push_back({full, text});
        // Also when no later file start sees the request.
        if (dynamic_cast<const CancelledError*>(&e)) summary.cancelled = true;
      }
    }
  } catch (...) {
    restore();
    state.update([](AppStateFields& f) {
      f.batch_running = false;
      f.derive_phase();
    });
    throw;
  }
  restore();

  summary.write_failures = _write_batch_aggregations(aggregation, batch_folder);
  summary.failed_writes += static_cast<int64_t>(summary.write_failures.size());
  if (!_write_batch_summary(summary, wf->title, total, batch_folder)) ++summary.failed_writes;

  const int64_t ok = static_cast<int64_t>(summary.successful_files.size());
  const int64_t failed = static_cast<int64_t>(summary.failed_files.size());
  const std::string of_total = "/" + std::to_string(total);
  logger.info("=== BATCH PROCESSING COMPLETED ===");
  logger.info("Successful: " + std::to_string(ok) + of_total);
  logger.info("Failed: " + std::to_string(failed) + of_total);
  if (summary.failed_operations > 0) {
    logger.warning("Failed operations in successful files: " +
                   std::to_string(summary.failed_operations));
  }
  if (summary.failed_writes > 0) {
    logger.warning("Files that could not be written: " + std::to_string(summary.failed_writes));
  }
  logger.info("Batch results saved to: " + path_text(batch_folder));

  const std::string files_failed = ", " + text::counted(failed, "file") + " failed";
  const std::string writes_failed =
      summary.failed_writes > 0 ? ", " + text::counted(summary.failed_writes, "write") + " failed"
                                : std::string();
  std::string other_failures;
  if (summary.failed_operations > 0) {
    other_failures += ", " + text::counted(summary.failed_operations, "operation") + " failed";
  }
  other_failures += writes_failed;
  // Every result operation failed in every file that was read.
  const auto operations = static_cast<int64_t>(wf->result_operations.size());
  const bool no_operation_ran =
      ok > 0 && operations > 0 && summary.failed_operations >= ok * operations;
  // A cancelled run says so, with the files done, failed and not reached;
  // one with failed files, operations or writes says that.
  std::string message;
  std::optional<std::string> error;
  if (summary.cancelled) {
    message = "Batch cancelled: " + std::to_string(ok) + of_total + " successful" + files_failed +
              other_failures + ", " + text::counted(summary.not_processed, "file") +
              " not processed";
  } else if (no_operation_ran) {
    message = "Batch failed: no operation could run on " + std::to_string(ok) + of_total +
              " files" + (failed > 0 ? files_failed : std::string()) + writes_failed;
  } else if (ok > 0) {
    message = "Batch completed" +
              std::string(failed == 0 && other_failures.empty() ? ": " : " with errors: ") +
              std::to_string(ok) + of_total + " successful";
    if (failed > 0) message += files_failed;
    message += other_failures;
  } else {
    message = "Batch failed: " + std::to_string(failed) + of_total + " files failed";
    error = "All batch processing files failed - check logs for details";
  }
  // The phase of the outcome: ERROR when anything failed, unless the user
  // stopped the run.
  const bool failures = failed > 0 || summary.failed_operations > 0 || summary.failed_writes > 0;
  state.update([&](AppStateFields& f) {
    f.message = message;
    f.error = error;
    if (ok > 0) f.last_saved_results_folder = path_text(batch_folder);
    f.batch_running = false;
    f.derive_phase();
    if (failures && !summary.cancelled) f.phase = Phase::ERROR;
  });
  for (size_t i = 0; i < wf->mask_operations.size(); ++i) {
    const MaskOperationConfig& step = wf->mask_operations[i];
    StepParamWrites writes =
        step_param_writes(step.op, step.params, run_wf.mask_operations[i].params);
    if (!writes.empty()) {
      summary.region_step_writes = std::move(writes);
      break;
    }
  }
  return summary;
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
        date.clear();
        time.clear();
      }
    }
    std::set<std::string> global_added;
    for (const auto& [region, tables] : region_tables) {
      OrderedMap<std::string, ValueMap> merged;  // wide source -> columns
      for (const auto& [op_key, record] : tables) {
        if (record.table.size() < 2) continue;
        const ValueList& header = record.table.front();
        std::vector<size_t> kept;
        for (size_t i = 0; i < header.size(); ++i) {
          if (!excluded_column(text::str(header[i]))) kept.push_back(i);
        }
        const auto column = [&](size_t i) { return text::str(header[i]); };
        const bool wide = std::find(kWideMergeSources.begin(), kWideMergeSources.end(),
                                    record.source) != kWideMergeSources.end();
        if (wide) {
          const ValueList& values = record.table[1];
          ValueMap& into = merged[record.source];
          for (size_t i : kept) {
            if (i < values.size()) into[column(i)] = values[i];
          }
          continue;
        }
        std::vector<AggregatedRow>& rows = aggregation.long_rows[op_key];
        if (record.global_row && !global_added.count(op_key)) {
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
  std::set<std::string> known(columns.begin(), columns.end());
  for (const AggregatedRow& row : rows) {
    for (const auto& [name, value] : row) {
      if (known.insert(name).second) columns.push_back(name);
    }
  }
  std::string content = "\xEF\xBB\xBF";
  for (size_t i = 0; i < columns.size(); ++i) content += (i ? "\t" : "") + columns[i];
  content += '\n';
  for (const AggregatedRow& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) content += '\t';
      auto it = row.find(columns[i]);
      content += it == row.end() ? std::string("n.a.") : text::str(it->second);
    }
    content += '\n';
  }
  const fs::path file = aggregated_file_path(batch_folder, source);
  write_text_file(file, content);
  logger.info("Batch aggregated results for '" + source + "' saved to: " + path_text(file));
}

bool Controller::_write_batch_summary(const BatchSummary& summary,
                                      const std::string& workflow_title, int64_t total_files,
                                      const fs::path& batch_folder) const {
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
    // Operations that failed inside successful files are failures too.
    if (summary.failed_operations > 0) {
      s += "Failed operations: " + std::to_string(summary.failed_operations) + "\n";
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
    if (!summary.failed_files.empty()) {
      s += "\nFailed files:\n";
      for (const BatchFailedFile& f : summary.failed_files) {
        s += last_component(f.file) + " - " + f.error + "\n";
      }
    }
    if (summary.failed_operations > 0) {
      s += "\nFailed operations:\n";
      for (const BatchSuccessfulFile& f : summary.successful_files) {
        for (const BatchFailedOperation& op : f.failed_operations) {
          s += last_component(f.file) + " - " + op.operation + ": " + op.error + "\n";
        }
      }
    }
    if (summary.failed_writes > 0) {
      s += "\nFailed writes:\n";
      for (const BatchSuccessfulFile& f : summary.successful_files) {
        for (const WriteFailure& w : f.write_failures) {
          s += last_component(f.file) + " - " + w.file + ": " + w.reason + "\n";
        }
      }
      for (const WriteFailure& w : summary.write_failures) {
        s += w.file + ": " + w.reason + "\n";
      }
    }
    const fs::path file = batch_folder / "batch_summary.txt";
    write_text_file(file, s);
    logger.info("Batch summary saved to: " + path_text(file));
    return true;
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to save batch summary: ") + e.what());
    return false;
  }
}

}  // namespace vx
