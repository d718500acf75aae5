// The executor's entry points: the mask chain, a run, and a run with its
// results folder. The region stage is in executor_regions.cpp, the
// raw and masked images and the folder's files in executor_writers.cpp.
#include "workflow/executor.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "workflow/executor_steps.h"
#include "workflow/run_sweep.h"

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

namespace {

// The first `steps` steps of the chain, region operations included.
MaskChainResult run_chain(const CaptureSet& capture, const Workflow& wf, size_t steps) {
  const MaskOps ops = MASK_OPS();
  MaskChainResult chain;
  for (size_t i = 0; i < steps; ++i) {
    StepOutcome step = run_mask_step(ops, wf.mask_operations[i], capture, chain.mask);
    chain.mask = std::move(step.mask);
    add_findings(chain.findings, step.findings);
  }
  return chain;
}

}  // namespace

Image Executor::build_mask(const CaptureSet& capture, const Workflow& wf,
                           std::optional<int64_t> until_index, ValueMap* findings) const {
  const int64_t n = static_cast<int64_t>(wf.mask_operations.size());
  int64_t steps = n;
  if (until_index) steps = *until_index >= n ? n : std::max<int64_t>(0, *until_index + 1);
  MaskChainResult chain = run_chain(capture, wf, static_cast<size_t>(steps));
  if (findings) *findings = std::move(chain.findings);
  return chain.mask ? *chain.mask : capture.empty_mask();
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

namespace {

// The name the run's folder and files carry: the one asked for, else the
// capture's, else "results".
std::string run_capture_name(const CaptureSet& capture, const RunOptions& options) {
  if (options.capture_name && !options.capture_name->empty()) return *options.capture_name;
  if (!capture.name().empty()) return capture.name();
  return "results";
}

// The operations that failed, as error records in the bundle's results.
void add_error_records(ResultBundle& bundle, const OperationErrors& errors) {
  for (const auto& [key, error] : errors) {
    ValueMap record;
    record["error"] = error;
    bundle.results[key] = Value(std::move(record));
  }
}

// The region operation's switch of that name; false when it has none.
bool region_step_resets_chain(const std::vector<MaskOperationConfig>& roi_steps) {
  if (roi_steps.empty()) return false;
  const MaskOperationConfig& step = roi_steps.front();
  const ParamReader args(step.params, lookup_step_class(MASK_OPS(), step.op).get_parameters());
  return args.declares("reset_mask_chain") && args.flag("reset_mask_chain");
}

}  // namespace

RunAndSaveResult Executor::run_and_save(const CaptureSet& capture, const Workflow& workflow,
                                        const fs::path& output_base_dir,
                                        const RunOptions& options) const {
  // The result operations' registry is built (on first use in a process)
  // beside the mask chain, not after it.
  SideTask<void> registry_loaded;
  if (!workflow.result_operations.empty()) registry_loaded = run_beside(load_result_operations);
  const SideTask<void> swept = run_beside([&] { sweep_earlier_runs(output_base_dir); });
  // The run's own copy: the region operation writes into its step's params.
  Workflow wf = workflow;

  const std::string timestamp = text::local_time("%Y%m%d_%H%M%S");
  RunFolder folder;
  folder.capture_name_safe = run_capture_name(capture, options);
  folder.path = create_unique_folder(
      output_base_dir, timestamp + "_" + safe_path_component(folder.capture_name_safe));
  logger.info("Executor: Creating results in " + path_text(folder.path));
  // Every writer of the run reports the files it could not write here.
  WriteReport write_report;
  const WriteReportScope report_scope(&write_report);
  const RunContext run{.progress_cb = options.progress_cb,
                       .cancel_event = options.cancel_event,
                       .report = &write_report};

  try {
    MaskChainResult global = _build_mask_excluding_rois(capture, wf);
    MaskStepFailures failed_mask_steps = global.failures;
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
    const std::optional<RoiRegions> roi_regions = _extract_roi_regions(capture, wf, global.mask);
    std::optional<StepParamWrites> region_step_writes = written_region_params(workflow, wf);

    RunAndSaveResult result =
        roi_regions && !roi_regions->empty()
            ? _run_regions_and_save(capture, wf, *roi_regions, global, folder, run)
            : _run_whole_capture_and_save(capture, wf, std::move(global),
                                          non_roi == wf.mask_operations.size(), folder, run);
    result.region_step_writes = std::move(region_step_writes);
    result.failed_mask_steps = std::move(failed_mask_steps);
    return result;
  } catch (const std::exception& e) {
    logger.error("Executor: run_and_save failed: " + error_text(e));
    // A run refused or cancelled before it wrote anything leaves no folder
    // behind; a cancelled one that wrote something leaves it marked as
    // cancelled.
    std::error_code ec;
    if (fs::is_empty(folder.path, ec) && !ec) {
      fs::remove(folder.path, ec);
    } else if (!ec && dynamic_cast<const CancelledError*>(&e)) {
      _save_cancelled_summary(folder.path, write_report.failures());
    }
    throw;
  }
}

RunAndSaveResult Executor::_run_regions_and_save(const CaptureSet& capture, Workflow& wf,
                                                 const RoiRegions& roi_regions,
                                                 const MaskChainResult& global,
                                                 const RunFolder& folder,
                                                 const RunContext& run) const {
  const size_t count = roi_regions.size();
  logger.info("Multi-region workflow detected: " + std::to_string(count) + " regions");
  send(run.progress_cb, "SET_TOTAL_STEPS:" + std::to_string(count + 2));
  send(run.progress_cb, "Processing multi-region workflow...");
  check_cancelled(run.cancel_event);
  send(run.progress_cb, "Saving raw images...");
  check_cancelled(run.cancel_event);
  _save_raw_images(capture, folder.path);

  const CaptureIdentity identity = _get_filename_and_date_time(capture);
  const bool reset_mask_chain = region_step_resets_chain(_detect_roi_operations(wf));
  // The regions are cut from the capture with what the chain found.
  std::shared_ptr<CaptureSet> with_findings;
  if (!global.findings.empty()) {
    with_findings = std::make_shared<CaptureSet>(capture);
    add_findings(with_findings->operation_metadata(), global.findings);
  }
  RegionRunResult regions =
      _run_roi_regions_parallel(roi_regions, with_findings ? *with_findings : capture, wf, global,
                                reset_mask_chain, folder, identity, run);

  _save_workflow_file(wf, folder.path);
  _save_combined_region_tables(regions, identity, folder.path);

  ResultBundle bundle(global.mask, BundleResults{});
  if (!regions.all_operation_errors.empty()) {
    logger.warning("Executor: " + std::to_string(regions.all_operation_errors.size()) +
                   " operation(s) failed across all regions");
    add_error_records(bundle, regions.all_operation_errors);
  }
  // What finished is on disk; a cancelled region stage is still a
  // cancelled run.
  if (regions.cancelled) {
    logger.info("Executor: Operation cancelled by user");
    throw CancelledError();
  }
  logger.info("Multi-region processing completed: " + std::to_string(count) + " regions");
  // The run's summary beside the regions' folders, its last write: the
  // operations that failed in any region are counted once, as the window
  // counts them; a region that failed as a whole is listed with them.
  int64_t failed_operations = 0;
  for (const ResultOperationConfig& op : wf.result_operations) {
    if (regions.all_operation_errors.count(op.op)) ++failed_operations;
  }
  _save_result_summary(folder.path, wf, regions.all_operation_errors, folder.capture_name_safe,
                       run.report->failures(), global.failures, failed_operations);
  log_write_failures(*run.report, folder.path);
  return RunAndSaveResult{.bundle = std::move(bundle),
                          .output_folder = folder.path,
                          .batch_tables = std::move(regions.all_region_metrics),
                          .write_failures = run.report->failures(),
                          .regions = count};
}

void Executor::_save_combined_region_tables(const RegionRunResult& regions,
                                            const CaptureIdentity& identity,
                                            const fs::path& output_folder) const {
  const fs::path results_folder = output_folder / "results";
  create_folder_for_files(results_folder);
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
          results_folder / safe_path_component(identity.filename + "_" + key + "_all_regions.txt");
      current = combined_csv_path;
      write_table_file(combined_csv_path, final_rows);
      logger.info("Executor: Saved combined region CSV to " + path_text(combined_csv_path));
    } catch (const std::exception& e) {
      report_write_failure(current, e);
      logger.error("Executor: Failed to write combined CSV for " + key + ": " + error_text(e));
    }
  }
}

RunAndSaveResult Executor::_run_whole_capture_and_save(const CaptureSet& capture,
                                                       const Workflow& wf, MaskChainResult global,
                                                       bool global_is_whole_chain,
                                                       const RunFolder& folder,
                                                       const RunContext& run) const {
  logger.info("Standard single-mask workflow");
  send(run.progress_cb, "Building mask...");
  check_cancelled(run.cancel_event);
  const MaskStepFailures failed_mask_steps = global.failures;
  // Without a region step the global pass has run the whole chain: its
  // mask is the run's, not built a second time.
  const MaskChainResult chain =
      global_is_whole_chain ? std::move(global) : run_chain(capture, wf, wf.mask_operations.size());
  ResultBundle bundle = mask_bundle(capture, chain.mask ? *chain.mask : capture.empty_mask());
  logger.info("Executor: Mask building completed, " + std::to_string(wf.result_operations.size()) +
              " result operations will be executed during save");
  send(run.progress_cb, "Saving raw images...");
  check_cancelled(run.cancel_event);
  _save_raw_images(capture, folder.path);
  // One masked capture, with what the chain found, serves the masked
  // images and the result operations.
  std::shared_ptr<const CaptureSet> masked;
  if (bundle.mask && !wf.mask_operations.empty()) {
    send(run.progress_cb, "Saving masked measurements...");
    check_cancelled(run.cancel_event);
    masked = capture.apply_mask(*bundle.mask, "unknown", std::nullopt, true, chain.findings);
    _save_masked_measurements(capture, *bundle.mask, folder.path, masked);
  }
  check_cancelled(run.cancel_event);
  // The workflow before any summary: a summary never stands without it.
  _save_workflow_file(wf, folder.path);
  AnalysisResult analysis = _save_analysis_results(capture, wf, bundle, folder.path, run,
                                                   capture.name(), std::move(masked));
  if (!analysis.operation_errors.empty()) {
    logger.warning("Executor: " + std::to_string(analysis.operation_errors.size()) +
                   " operation(s) failed");
    add_error_records(bundle, analysis.operation_errors);
  }
  _save_result_summary(folder.path, wf, analysis.operation_errors, folder.capture_name_safe,
                       run.report->failures(), failed_mask_steps);
  if (run.report->size() == 0) {
    logger.info("Executor: All results saved to " + path_text(folder.path));
  } else {
    log_write_failures(*run.report, folder.path);
  }
  OrderedMap<std::string, BatchTables> batch_tables;
  batch_tables["all"] = std::move(analysis.batch_tables);
  return RunAndSaveResult{.bundle = std::move(bundle),
                          .output_folder = folder.path,
                          .batch_tables = std::move(batch_tables),
                          .write_failures = run.report->failures()};
}

}  // namespace vx
