#pragma once
// The workflow executor: turns a workflow's mask chain into masks, runs the
// result operations on a capture and writes a results folder.
//
// The executor holds no state; every call makes fresh operation instances.
// A region run cuts the capture into one RegionTask per region and analyses
// the regions on a pool of worker threads; each task carries its own copies
// (cut capture, cut mask; the workflow it only reads is shared) and returns
// its results by value, so the
// calling thread alone reports progress and merges.
//
// Its public calls are build_mask, run and run_and_save; the stages of a
// run are private (tests reach them through ExecutorTestAccess).
//
// Conventions shared by every stage:
// - A RunContext carries what the stages of one run share: the progress
//   callback (empty: no messages), the cancel flag (nullptr: no
//   cancellation; a cancelled run raises vx::CancelledError, "Operation
//   cancelled by user"), the run's write report and the picture threads.
// - Names from outside (capture names, operation keys, region labels) become
//   path components only through safe_path_component() (core/paths.h).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "core/cancel.h"
#include "core/file_write.h"
#include "core/image.h"
#include "core/ordered_map.h"
#include "core/result_pack.h"
#include "core/value.h"
#include "operations/framework/op_core.h"
#include "workflow/file_writer_pool.h"
#include "workflow/workflow.h"

namespace vx {

// Operation key -> error text.
using OperationErrors = OrderedMap<std::string, std::string>;

// A mask step that could not do its work (a channel it cannot read) and gave
// the empty mask: the run goes on with that mask and counts the step as
// failed (result_summary.txt, the exit code, the window, the batch).
struct MaskStepFailure {
  size_t step = 0;  // its place in the chain, from 1
  std::string op;
  std::string error;
  bool operator==(const MaskStepFailure&) const = default;
};
using MaskStepFailures = std::vector<MaskStepFailure>;

// A mask chain's outcome: its mask (none when no step ran or the last one
// gave none), what its steps found for the result operations (a later
// step's finding replaces an earlier one of the same key; they go onto the
// capture masked by the chain) and the steps that could not do their work.
struct MaskChainResult {
  std::optional<Image> mask;
  ValueMap findings;
  MaskStepFailures failures;
};

// The table of one operation that the batch run merges across captures.
struct BatchTable {
  // "agg_roi_batch", "agg_batch_table", "metrics" or "agg_batch_numerical".
  std::string source;
  // Header row first.
  TableRows table;
  // Only for "agg_roi_batch" with an "aggregated_global_row".
  std::optional<ValueList> global_row;

  bool operator==(const BatchTable&) const = default;
};
// Operation key -> batch table.
using BatchTables = OrderedMap<std::string, BatchTable>;
// Operation key -> rows, header row first ("agg_roi_batch" tables).
using RowTables = OrderedMap<std::string, TableRows>;
// Operation key -> one whole-capture row ("aggregated_global_row").
using GlobalRows = OrderedMap<std::string, ValueList>;

// What the analysis of one region returns.
struct RegionResult {
  OperationErrors operation_errors;
  BatchTables batch_tables;
  RowTables aggregated_csv;  // as extracted, without tag columns
  GlobalRows global_rows;
  std::vector<WriteFailure> write_failures{};  // files of the region not written
};

// What the whole-capture analysis returns.
struct AnalysisResult {
  OperationErrors operation_errors;
  BatchTables batch_tables;
};

// The capture's file name, date ("%Y%m%d" or "") and time ("%H%M%S" or "").
struct CaptureIdentity {
  std::string filename{};
  std::string date{};
  std::string time{};
};

// Result operations in run order, and those that cannot run with the reason.
struct SortedOperations {
  std::vector<ResultOperationConfig> runnable;
  OperationErrors failed;
};

// What the stages of one run share. Every field has an initializer, so that
// callers name only what they give: {.progress_cb = cb, .cancel_event = &t}.
struct RunContext {
  ProgressCallback progress_cb{};
  const CancelToken* cancel_event = nullptr;
  // The run's report of the files it could not write, for the stages that
  // read it or hand their own over to it (the writers themselves report to
  // the thread's current one, core/file_write.h).
  WriteReport* report = nullptr;
  // Threads that encode a pass's pictures, shared with other passes (none:
  // the pass makes its own).
  FileWriterThreads* writers = nullptr;
};

// The texts of one analysis pass.
struct PassTexts {
  // Begins the pass's log lines ("Executor (masked)", "Region 2") and heads
  // its numerical results file, unless `numbers_context` is given for it.
  std::string context{};
  // Begins each operation's progress message ("Region 2/4: "); without it
  // the message is "Running operation <i>/<n>: <key>".
  std::string progress_prefix{};
  std::string numbers_context{};
};

// One region's work: a plain value holding its own cut of the capture and
// of the mask; the workflow, which the regions only read, is shared.
struct RegionTask {
  std::string capture_name{};
  std::shared_ptr<const CaptureSet> capture{};  // cut to the region's box
  std::shared_ptr<const Workflow> wf{};
  Image cropped_mask{};                // bool, the box's size
  std::filesystem::path output_dir{};  // <results folder>/results/roi_<label>
  int64_t region_num = 0;              // 1-based
  int64_t total_regions = 0;
  std::string region_label{};
  // The whole capture's: the tag columns of the region's tables.
  CaptureIdentity identity{};
  // The threads that encode the pictures of every region's pass: made once
  // for the stage, not once a region.
  FileWriterThreads* writers = nullptr;
  // The chain's failed steps, for the region's summary.
  MaskStepFailures failed_mask_steps{};
  // The run's: the region stops at its next operation once it is set.
  const CancelToken* cancel_event = nullptr;
  // The run's report of failed writes: a region stopped part way hands its
  // own to it (a whole one returns them in its result).
  WriteReport* report = nullptr;
};

// What the region stage returns. `cancelled`: the stage stopped early
// because `cancel_event` was set, leaving regions unanalysed.
struct RegionRunResult {
  OperationErrors all_operation_errors;
  OrderedMap<std::string, BatchTables> all_region_metrics;  // by region label
  RowTables combined_aggregated_csv;                        // tagged rows
  GlobalRows combined_global_rows;
  bool cancelled = false;
};

// Named arguments of run_and_save.
// Every field has an initializer, so that callers name only what they give:
// run_and_save(capture, wf, dir, {.progress_cb = cb, .cancel_event = &token}).
struct RunOptions {
  std::optional<std::string> capture_name{};  // names the results folder
  ProgressCallback progress_cb{};
  const CancelToken* cancel_event = nullptr;
};

struct RunAndSaveResult {
  ResultBundle bundle;
  std::filesystem::path output_folder;
  // "all" (no region operation) or region label -> batch tables.
  OrderedMap<std::string, BatchTables> batch_tables;
  // Every file of the run that could not be written, in the order of the
  // attempts; the run goes on after each.
  std::vector<WriteFailure> write_failures{};
  // What the region operation wrote into its step's params (none without a
  // region operation or when it wrote nothing).
  std::optional<StepParamWrites> region_step_writes{};
  // The mask steps that gave the empty mask without doing their work.
  MaskStepFailures failed_mask_steps{};
  // The regions of a region run, each with its folder "results/roi_<label>"
  // and summary; 0 for a whole-capture run.
  size_t regions = 0;
};

// Writes one table: each row's cells in their default text form joined by
// TAB, UTF-8 with a byte-order mark; an empty table is an empty file. Raises
// when the file cannot be written (nothing is left under its name then).
void write_table_file(const std::filesystem::path& path, const TableRows& rows);

// Mask-operation key -> class (region operations included), from the
// mask-operation registry.
OrderedMap<std::string, const OperationClass*> MASK_OPS();

class Executor {
 public:
  // Steps 0 .. until_index (all when none); never none. `findings`, when
  // given, receives what the steps found, for the capture masked by the
  // mask (CaptureSet::apply_mask).
  Image build_mask(const CaptureSet& capture, const Workflow& wf,
                   std::optional<int64_t> until_index = std::nullopt,
                   ValueMap* findings = nullptr) const;
  // The full chain's mask; no result operation runs, nothing is written.
  ResultBundle run(const CaptureSet& capture, const Workflow& wf) const;
  // Runs the workflow into a new time-stamped folder in `output_base_dir`.
  // The run works on its own copy of `wf`; what its region operation stores
  // in its params comes back in the result's region_step_writes.
  RunAndSaveResult run_and_save(const CaptureSet& capture, const Workflow& wf,
                                const std::filesystem::path& output_base_dir,
                                const RunOptions& options = {}) const;

 private:
  friend struct ExecutorTestAccess;
  friend RegionResult _region_worker(const RegionTask& task);

  // ---- The steps of run_and_save (executor.cpp) ----

  // The run's results folder and the name its files carry.
  struct RunFolder {
    std::string capture_name_safe;
    std::filesystem::path path;
  };
  // With a region step that found regions: the raw images, every region,
  // then the workflow copy and the combined tables. `wf` receives what the
  // region step writes.
  RunAndSaveResult _run_regions_and_save(const CaptureSet& capture, Workflow& wf,
                                         const RoiRegions& roi_regions,
                                         const MaskChainResult& global, const RunFolder& folder,
                                         const RunContext& run) const;
  // The regions' tables with the tag columns, one file per operation, the
  // whole capture's row first ("ALL") when there is one.
  void _save_combined_region_tables(const RegionRunResult& regions, const CaptureIdentity& identity,
                                    const std::filesystem::path& output_folder) const;
  // Otherwise: the chain's mask, the raw and masked images, the analysis
  // pass on the masked capture, the workflow copy and the summary.
  // `global_is_whole_chain`: `global` ran every step (no region step).
  RunAndSaveResult _run_whole_capture_and_save(const CaptureSet& capture, const Workflow& wf,
                                               MaskChainResult global, bool global_is_whole_chain,
                                               const RunFolder& folder,
                                               const RunContext& run) const;

  // ---- Mask chain and region extraction (executor_regions.cpp) ----

  // The region steps of the chain, in order (unknown keys left out).
  std::vector<MaskOperationConfig> _detect_roi_operations(const Workflow& wf) const;
  // The regions of the chain's one region operation, or none when it has
  // none. The step's own `params` receive "current_mask" during the call
  // and keep what the operation writes there.
  std::optional<RoiRegions> _extract_roi_regions(
      const CaptureSet& capture, Workflow& wf,
      const std::optional<Image>& current_mask = std::nullopt) const;
  // The chain without its region operation: its mask (or none), findings
  // and failed steps.
  MaskChainResult _build_mask_excluding_rois(const CaptureSet& capture, const Workflow& wf) const;
  // {"x", "y", "width", "height"} of the mask's true elements; the whole
  // image for an empty mask.
  ValueMap _get_mask_bounding_box(const Image& mask) const;

  // ---- Raw and masked measurement images (executor_writers.cpp) ----

  void _save_raw_images(const CaptureSet& capture,
                        const std::filesystem::path& output_folder) const;
  // `masked`: the capture masked by `mask` when the caller has made it
  // already (it is made here otherwise).
  void _save_masked_measurements(const CaptureSet& capture, const Image& mask,
                                 const std::filesystem::path& output_folder,
                                 std::shared_ptr<const CaptureSet> masked = nullptr) const;

  // ---- Parallel region runs (executor_regions.cpp) ----

  // Every region on the pool, each on its cut of `capture`, under the mask
  // and failed steps of `global`; the tag columns of the combined rows are
  // `identity`'s.
  RegionRunResult _run_roi_regions_parallel(const RoiRegions& roi_region_masks,
                                            const CaptureSet& capture, const Workflow& wf,
                                            const MaskChainResult& global, bool reset_mask_chain,
                                            const RunFolder& folder,
                                            const CaptureIdentity& identity,
                                            const RunContext& run = {}) const;
  // The capture a region works on: `capture` cut to `bbox` together with
  // everything of frame shape it carries (bands, masks). Its measurements
  // carry no mask stack: the region's own mask is applied to it.
  std::shared_ptr<const CaptureSet> _crop_capture_for_region(const CaptureSet& capture,
                                                             const ValueMap& bbox) const;
  // The label as a folder or file-name part: the label itself when it is a
  // safe path component, else the region number.
  static std::string _region_path_label(const std::string& region_label, int64_t region_num);

  // ---- Analysis pass (executor_analysis.cpp) ----
  // Result operations on the whole capture or one region, dependency order.

  // The analysis of one region into its task's folder.
  RegionResult _save_region_analysis(const RegionTask& task, const RunContext& run = {}) const;
  // `masked`: the capture masked by the bundle's mask when the caller has
  // made it already (it is made here otherwise). The summary is the
  // caller's, written once when the run has ended.
  AnalysisResult _save_analysis_results(const CaptureSet& capture, const Workflow& wf,
                                        const ResultBundle& result_pack,
                                        const std::filesystem::path& output_folder,
                                        const RunContext& run = {},
                                        const std::string& capture_name = "",
                                        std::shared_ptr<const CaptureSet> masked = nullptr) const;
  ResultMap _execute_and_save_operations(
      const std::string& capture_name, const CaptureSet& source_capture,
      const std::vector<ResultOperationConfig>& sorted_operations,
      const std::filesystem::path& output_folder, OperationErrors& operation_errors,
      const RunContext& run = {}, const PassTexts& texts = {}) const;
  // The files of one operation's record, queued on the pass's writer; the
  // record lets go of its pictures.
  void _queue_record_files(FileWriterPool& writer, ResultRecord& record,
                           const std::filesystem::path& output_folder,
                           const std::string& capture_name, const std::string& key) const;
  // The region's per-object tables with the tag columns, into its folder.
  void _save_region_tables(const RegionTask& task, const RowTables& aggregated_csv,
                           const std::string& path_label) const;
  SortedOperations _sort_operations_by_dependencies(
      const std::vector<ResultOperationConfig>& operations) const;

  // ---- The results folder's files (executor_writers.cpp) ----
  // The writers log their failures and report them; none raises.

  void _save_workflow_file(const Workflow& workflow,
                           const std::filesystem::path& output_folder) const;
  void _save_operation_image(const ResultImage& image_data,
                             const std::filesystem::path& output_folder,
                             const std::string& image_filename) const;
  // The same write as a job of `pool`: encoded there, written and logged in
  // its turn.
  void _queue_operation_image(FileWriterPool& pool, ResultImage image_data,
                              const std::filesystem::path& output_folder,
                              const std::string& image_filename) const;
  void _save_agg_batch_numerical(const ValueMap& numerical_data,
                                 const std::filesystem::path& output_folder,
                                 const std::string& file_name) const;
  void _save_operation_csv(const HistogramCsvData& csv_data,
                           const std::filesystem::path& output_folder,
                           const std::string& file_name) const;
  // `write_failures`: the files of the run that could not be written, listed
  // after the failed operations; `failed_mask_steps` before them.
  // `failed_operations`: the count of failed operations, when it is not that
  // of `operation_errors` (a region run's errors name regions too).
  void _save_result_summary(const std::filesystem::path& output_folder, const Workflow& workflow,
                            const OperationErrors& operation_errors,
                            const std::string& capture_name,
                            const std::vector<WriteFailure>& write_failures = {},
                            const MaskStepFailures& failed_mask_steps = {},
                            std::optional<int64_t> failed_operations = std::nullopt) const;
  // The summary of a run cancelled after it wrote something: it says so and
  // lists the files written and those that could not be.
  void _save_cancelled_summary(const std::filesystem::path& output_folder,
                               const std::vector<WriteFailure>& write_failures) const;
  BatchTables _extract_batch_tables(const ResultMap& results) const;
  RowTables _extract_aggregated_csv(const ResultMap& results) const;
  CaptureIdentity _get_filename_and_date_time(const CaptureSet& capture) const;
  void _save_numerical_results(const ResultMap& results, const std::filesystem::path& output_folder,
                               const std::string& context, const std::string& capture_name) const;
};

// What a pool thread runs for one region: a fresh Executor's
// _save_region_analysis of the task, without progress; a cancellation of the
// run ends it at its next operation (CancelledError). Failures leave it.
RegionResult _region_worker(const RegionTask& task);

// Tests: replace the region worker and the processor count the pool is
// sized by (nullopt restores both).
struct RegionRunHooks {
  std::function<RegionResult(const RegionTask&)> worker;  // empty: _region_worker
  std::optional<unsigned> processor_count;                // 0: not reported
};
void set_region_run_hooks_for_testing(std::optional<RegionRunHooks> hooks);

}  // namespace vx
