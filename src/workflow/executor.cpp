// The executor's entry points: the mask chain, a run, and a run with its
// results folder. The region stage is in executor_regions.cpp, the
// raw and masked images and the folder's files in executor_writers.cpp.
#include "workflow/executor.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "workflow/executor_steps.h"

namespace vx {

namespace fs = std::filesystem;
using namespace executor_steps;

namespace {

// What the run wrote into the region step of its copy `ran` of `given`.
std::optional<StepParamWrites> written_region_params(const Workflow& given, const Workflow& ran) {
  const MaskOps ops = MASK_OPS();
  for (size_t i = 0; i < given.mask_operations.size() && i < ran.mask_operations.size(); ++i) {
    const MaskOperationConfig& step = given.mask_operations[i];
    if (!is_region_step(ops, step)) continue;
    StepParamWrites writes = step_param_writes(step.op, step.params, ran.mask_operations[i].params);
    if (writes.empty()) return std::nullopt;
    return writes;
  }
  return std::nullopt;
}

void check_cancelled(const CancelToken* cancel_event) {
  if (is_cancelled(cancel_event)) {
    logger.info("Executor: Operation cancelled by user");
    throw CancelledError();
  }
}

// The count of files that could not be written, at error level; the
// summary is named when the folder holds one.
void log_write_failures(const WriteReport& report, const fs::path& output_folder) {
  const size_t n = report.size();
  if (n == 0) return;
  std::error_code ec;
  const bool summary = fs::is_regular_file(output_folder / "result_summary.txt", ec);
  logger.error("Executor: " + std::to_string(n) + " file(s) could not be written" +
               (summary ? "; see result_summary.txt" : ""));
}

}  // namespace

OrderedMap<std::string, const OperationClass*> MASK_OPS() {
  return get_available_mask_operations();
}

Image Executor::build_mask(const CaptureSet& capture, const Workflow& wf,
                           std::optional<int64_t> until_index) const {
  const MaskOps ops = MASK_OPS();
  const int64_t n = static_cast<int64_t>(wf.mask_operations.size());
  int64_t steps = n;
  if (until_index) steps = *until_index >= n ? n : std::max<int64_t>(0, *until_index + 1);
  std::optional<Image> mask;
  for (int64_t i = 0; i < steps; ++i) {
    mask = run_mask_step(ops, wf.mask_operations[static_cast<size_t>(i)], capture, mask);
  }
  return mask ? *mask : capture.empty_mask();
}

namespace {

// The bundle of a run whose chain made `mask`.
ResultBundle mask_bundle(const CaptureSet& capture, Image mask) {
  if (any_measurement_masked(capture)) {
    logger.info("Workflow executor: Using existing masked measurements to preserve mask tracking");
  } else {
    logger.info("Workflow executor: Applying workflow mask to create masked capture");
  }
  return ResultBundle(std::move(mask), BundleResults{});
}

}  // namespace

ResultBundle Executor::run(const CaptureSet& capture, const Workflow& wf) const {
  return mask_bundle(capture, build_mask(capture, wf));
}

// -------------------------------------------------------------- Run and save

RunAndSaveResult Executor::run_and_save(const CaptureSet& capture, const Workflow& workflow,
                                        const fs::path& output_base_dir,
                                        const RunOptions& options) const {
  // The result operations' registry is built (on first use in a process)
  // beside the mask chain, not after it.
  std::future<void> registry_loaded;
  if (!workflow.result_operations.empty()) {
    try {
      registry_loaded = std::async(std::launch::async, load_result_operations);
    } catch (const std::system_error&) {
      // No thread to be had: built when the operations are sorted.
    }
  }
  // The run's own copy: the region operation writes into its step's params.
  Workflow wf = workflow;
  const ProgressCallback& progress_cb = options.progress_cb;
  const CancelToken* cancel_event = options.cancel_event;

  const std::string timestamp = text::local_time("%Y%m%d_%H%M%S");
  std::string capture_name_safe = "results";
  if (options.capture_name && !options.capture_name->empty()) {
    capture_name_safe = *options.capture_name;
  } else if (!capture.name().empty()) {
    capture_name_safe = capture.name();
  }
  const fs::path output_folder = create_unique_folder(
      output_base_dir, timestamp + "_" + safe_path_component(capture_name_safe));
  logger.info("Executor: Creating results in " + path_text(output_folder));
  // Every writer of the run reports the files it could not write here.
  WriteReport write_report;
  const WriteReportScope report_scope(&write_report);
  std::optional<StepParamWrites> region_step_writes;
  MaskStepFailures failed_mask_steps;

  try {
    const std::optional<Image> global_mask =
        _build_mask_excluding_rois(capture, wf, &failed_mask_steps);
    if (!failed_mask_steps.empty()) {
      logger.warning("Executor: " + std::to_string(failed_mask_steps.size()) +
                     " mask step(s) failed; the run goes on with their empty mask");
    }
    size_t non_roi = 0;
    {
      const MaskOps ops = MASK_OPS();
      for (const MaskOperationConfig& step : wf.mask_operations) {
        if (!is_region_step(ops, step)) ++non_roi;
      }
      logger.info("Global mask built from " + std::to_string(non_roi) + " non-ROI operations");
    }
    const std::optional<RoiRegions> roi_regions = _extract_roi_regions(capture, wf, global_mask);
    region_step_writes = written_region_params(workflow, wf);

    if (roi_regions && !roi_regions->empty()) {
      const size_t count = roi_regions->size();
      logger.info("Multi-region workflow detected: " + std::to_string(count) + " regions");
      send(progress_cb, "SET_TOTAL_STEPS:" + std::to_string(count + 2));
      send(progress_cb, "Processing multi-region workflow...");
      check_cancelled(cancel_event);
      send(progress_cb, "Saving raw images...");
      check_cancelled(cancel_event);
      _save_raw_images(capture, output_folder);

      const CaptureIdentity identity = _get_filename_and_date_time(capture);
      bool reset_mask_chain = false;
      const std::vector<MaskOperationConfig> roi_steps = _detect_roi_operations(wf);
      if (!roi_steps.empty()) {
        // The region operation's switch of that name; false when it has none.
        const MaskOperationConfig& step = roi_steps.front();
        const ParamReader args(step.params,
                               lookup_step_class(MASK_OPS(), step.op).get_parameters());
        reset_mask_chain = args.declares("reset_mask_chain") && args.flag("reset_mask_chain");
      }

      RegionRunResult regions = _run_roi_regions_parallel(
          *roi_regions, capture, wf, global_mask, reset_mask_chain, capture_name_safe,
          output_folder, identity.filename, identity.date, identity.time, progress_cb, cancel_event,
          failed_mask_steps);

      _save_workflow_file(wf, output_folder);

      const fs::path results_folder = output_folder / "results";
      fs::create_directories(results_folder);
      for (const auto& [key, table] : regions.combined_aggregated_csv) {
        fs::path current = results_folder;
        try {
          TableRows final_rows;
          auto global = regions.combined_global_rows.find(key);
          if (global != regions.combined_global_rows.end() && !table.empty()) {
            ValueList global_row{identity.filename, identity.date, identity.time, "ALL"};
            global_row.insert(global_row.end(), global->second.begin(), global->second.end());
            final_rows.push_back(table.front());
            final_rows.push_back(std::move(global_row));
            final_rows.insert(final_rows.end(), table.begin() + 1, table.end());
          } else {
            final_rows = table;
          }
          const fs::path combined_csv_path =
              results_folder /
              safe_path_component(identity.filename + "_" + key + "_all_regions.txt");
          current = combined_csv_path;
          write_table_file(combined_csv_path, final_rows);
          logger.info("Executor: Saved combined region CSV to " + path_text(combined_csv_path));
        } catch (const std::exception& e) {
          report_write_failure(current, e);
          logger.error("Executor: Failed to write combined CSV for " + key + ": " + e.what());
        }
      }

      ResultBundle bundle(global_mask, BundleResults{});
      if (!regions.all_operation_errors.empty()) {
        logger.warning("Executor: " + std::to_string(regions.all_operation_errors.size()) +
                       " operation(s) failed across all regions");
        for (const auto& [key, error] : regions.all_operation_errors) {
          ValueMap record;
          record["error"] = error;
          bundle.results[key] = Value(std::move(record));
        }
      }
      // What finished is on disk; a cancelled region stage is still a
      // cancelled run.
      if (regions.cancelled) {
        logger.info("Executor: Operation cancelled by user");
        throw CancelledError();
      }
      logger.info("Multi-region processing completed: " + std::to_string(count) + " regions");
      log_write_failures(write_report, output_folder);
      return RunAndSaveResult{std::move(bundle),
                              output_folder,
                              std::move(regions.all_region_metrics),
                              write_report.failures(),
                              std::move(region_step_writes),
                              std::move(failed_mask_steps)};
    }

    logger.info("Standard single-mask workflow");
    send(progress_cb, "Building mask...");
    check_cancelled(cancel_event);
    // Without a region step the global pass has run the whole chain: its
    // mask is the run's, not built a second time.
    ResultBundle bundle =
        non_roi == wf.mask_operations.size()
            ? mask_bundle(capture, global_mask ? *global_mask : capture.empty_mask())
            : run(capture, wf);
    logger.info("Executor: Mask building completed, " +
                std::to_string(wf.result_operations.size()) +
                " result operations will be executed during save");
    send(progress_cb, "Saving raw images...");
    check_cancelled(cancel_event);
    _save_raw_images(capture, output_folder);
    // One masked capture serves the masked images and the result operations.
    std::shared_ptr<const CaptureSet> masked;
    if (bundle.mask && !wf.mask_operations.empty()) {
      send(progress_cb, "Saving masked measurements...");
      check_cancelled(cancel_event);
      if (!any_measurement_masked(capture)) {
        masked = capture.apply_mask(*bundle.mask, "unknown", std::nullopt, true);
      }
      _save_masked_measurements(capture, *bundle.mask, output_folder, masked);
    }
    check_cancelled(cancel_event);
    AnalysisResult analysis =
        _save_analysis_results(capture, wf, bundle, output_folder, progress_cb, cancel_event,
                               capture.name(), std::move(masked));
    if (!analysis.operation_errors.empty()) {
      logger.warning("Executor: " + std::to_string(analysis.operation_errors.size()) +
                     " operation(s) failed");
      for (const auto& [key, error] : analysis.operation_errors) {
        ValueMap record;
        record["error"] = error;
        bundle.results[key] = Value(std::move(record));
      }
    }
    _save_workflow_file(wf, output_folder);
    _save_result_summary(output_folder, wf, analysis.operation_errors, capture_name_safe,
                         write_report.failures(), failed_mask_steps);
    if (write_report.size() == 0) {
      logger.info("Executor: All results saved to " + path_text(output_folder));
    } else {
      log_write_failures(write_report, output_folder);
    }
    OrderedMap<std::string, BatchTables> batch_tables;
    batch_tables["all"] = std::move(analysis.batch_tables);
    return RunAndSaveResult{std::move(bundle),
                            output_folder,
                            std::move(batch_tables),
                            write_report.failures(),
                            std::move(region_step_writes),
                            std::move(failed_mask_steps)};
  } catch (const std::exception& e) {
    logger.error(std::string("Executor: run_and_save failed: ") + e.what());
    // A run cancelled before it wrote anything leaves no folder behind.
    if (dynamic_cast<const CancelledError*>(&e)) {
      std::error_code ec;
      if (fs::is_empty(output_folder, ec) && !ec) fs::remove(output_folder, ec);
    }
    throw;
  }
}

}  // namespace vx
