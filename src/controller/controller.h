#pragma once
// The one object between the interface and the model. It owns the
// application state, the executor, the event bus, the capture reader, the
// watcher when one runs and the cache of masked captures per mask step; the
// capture, the workflow, the previews and the last results live in the
// state record.
//
// Reporting: every step that writes the status row shows one whole note
// (a success, a failure or a progress, StatusNote) in place of the one
// before it, and the phase is derived again. Log lines of a step or
// failure start with "Controller.<operation>: ".
//
// Threads: panel calls (refresh, enable, focus) are made on the interface
// thread, the thread the controller was built on; a refresh asked for on a
// worker thread is queued to it. Other operations run on the interface
// thread or on a panel's worker while the interface waits; the state record
// and the step cache are guarded, the workflow object is edited in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "capture/capture_reader.h"
#include "controller/event_hub.h"
#include "controller/panel_interface.h"
#include "controller/state.h"
#include "core/file_write.h"
#include "core/ordered_map.h"
#include "operations/framework/op_core.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "workflow/executor.h"
#include "workflow/watcher.h"
#include "workflow/workflow.h"

namespace vx {

// Mask-step index (0-based) -> the capture after steps 0 up to that index.
using MaskResultCache = std::map<int64_t, std::shared_ptr<const CaptureSet>>;

class Controller {
 public:
  // Table columns ending in one of these are left out of batch tables.
  static const std::vector<std::string> BATCH_AGGREGATION_EXCLUDED_METRIC_SUFFIXES;

  // `capture_reader` reads one instrument capture from its header file; an
  // empty function means get_default_capture_reader().
  explicit Controller(CaptureReader capture_reader = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  AppState state;
  Executor executor;
  UIEventBus events;
  CaptureReader capture_reader;

  // ---- Panel registry

  // "batch", "watcher", "analysis" or "all", from the panel's module path
  // (".batchprocessing_mode.", ".filewatcher_mode.", ".analysis_mode.", in
  // this order).
  static std::string get_panel_mode(const IPanel& panel);
  // Appends the panel (a panel registered twice is listed twice).
  void register_panel(IPanel* panel);
  // Removes every entry of the panel; panels call it from their destructor.
  void unregister_panel(IPanel* panel);
  // The registered panels, in registration order.
  std::vector<IPanel*> registered_panels() const;

  // ---- Operation registries, forwarded at each call

  OrderedMap<std::string, const OperationClass*> get_mask_operations_list() const;
  // ValueError "Unknown mask operation: <key>".
  const OperationClass& get_mask_operation_class(const std::string& key) const;
  OrderedMap<std::string, MaskOperationInfoPtr> get_mask_operation_infos() const;
  OrderedMap<std::string, std::vector<ResultOperationInfoPtr>> get_result_operations_by_category()
      const;
  // ValueError "Unknown result operation: <key>".
  ResultOperationInfoPtr get_result_operation_info(const std::string& key) const;

  // ---- Panel refresh and system reset

  // Every registered "StatusBarPanel".
  void refresh_only_status();
  // The first registered panel of that class name (exact).
  void refresh_specific_panel(const std::string& panel_name);
  // The panels of the current processing mode ("analysis" when none is set)
  // and the "all" panels, in registration order. A panel's failure reaches
  // the caller when called on the interface thread.
  void refresh_all_panels();
  // Drops the capture, the workflow, the step cache, the previews and the
  // results for a new capture file; keeps the folder, the file, the batch
  // fields, the pick mode and the watcher. A failure is shown as its note.
  void reset_system_state();

  // ---- Navigation

  // Resets the state, emits system_reset, refreshes the panels of the mode
  // being left, then stores the mode.
  void set_processing_mode(const std::string& mode_str);
  void set_current_folder(const std::filesystem::path& folder);
  void set_current_file(const std::optional<std::filesystem::path>& file);
  void set_pipeline_step(std::optional<int> index);

  // ---- Pick mode

  // The image_viewer member of the first registered panel that exposes one
  // (whatever it holds); nullopt when none does.
  std::optional<IImageViewer*> _get_image_viewer() const;
  // Starts picking for `operation_key`: the viewer gets the tool of the
  // interaction's mode and the cross cursor, every panel without the viewer
  // is disabled, pick_mode_changed(true) is emitted. `existing_count` is the
  // number of items the operation holds already (kept by the caller).
  void enter_pick_mode(const PickInteraction& interaction, const std::string& operation_key,
                       PickCallback callback, int64_t existing_count = 0);
  // Ends picking (also when not active): clears the viewer, enables every
  // panel, emits pick_mode_changed(false); then, given geometry, converts it
  // against the current capture's size ((1, 1) without a capture) and calls
  // the callback with the operation key, the interaction and the pick.
  // Conversion and callback failures reach the caller after pick mode ended.
  void exit_pick_mode(const std::optional<ViewerGeometry>& geometry = std::nullopt);
  // Viewer pixels to a normalised pick for "rect", "point", "points" and
  // "rects" (no clamping); nullopt for other modes and for a zero width or
  // height. `image_shape` is (height, width). TypeError for geometry of the
  // wrong kind.
  static std::optional<PickGeometry> _qt_geometry_to_pick(const std::string& mode,
                                                          const ViewerGeometry& qt_geometry,
                                                          std::pair<int64_t, int64_t> image_shape);

  // ---- The current workflow and capture

  // RuntimeError "No workflow loaded".
  std::shared_ptr<const Workflow> _wf() const;
  // RuntimeError "No capture loaded".
  std::shared_ptr<const CaptureSet> _cap() const;

  // ---- Workflow editing (each edit replaces the current workflow by an
  // edited copy inside the state's update; the old one is never changed)

  // Runs `edit` on a copy of the current workflow and makes the copy
  // current, under the state's lock; false, and nothing runs, without a
  // workflow. `edit` must not touch the state.
  template <class F>
  bool _edit_workflow(F&& edit) {
    return state.update([&](AppStateFields& f) {
      if (!f.current_workflow) return false;
      auto edited = std::make_shared<Workflow>(*f.current_workflow);
      std::forward<F>(edit)(*edited);
      f.current_workflow = std::move(edited);
      return true;
    });
  }

  // A new empty workflow, made current with set_workflow.
  std::shared_ptr<const Workflow> new_empty_workflow(const std::string& title = "untitled");
  // Makes a copy of `workflow` current and empties the step cache; with a
  // capture loaded, its available result operations seed the copy's
  // enabled_operations_cache. Derives the phase; the status row's note
  // stays, the step that set the workflow says its own outcome.
  void set_workflow(const std::shared_ptr<const Workflow>& workflow);
  // Appends a mask step as given (neither looked up nor validated).
  void add_mask_op(const std::string& op_name, ParamMap params = {});
  // Sets one parameter of step `index` (negative counts from the end;
  // IndexError outside the chain); that step and the later ones leave the
  // step cache.
  void update_mask_param(int64_t index, const std::string& key, Value value);

  // ---- Result-operation availability

  // Brings the workflow's result operations in line with what the loaded
  // capture and the mask chain allow: kept entries keep their parameters,
  // newly available operations are added with their defaults, unavailable
  // ones are dropped, and operations the workflow left out while available
  // (removed by the user) are not added back, also after they were
  // unavailable in between. Emits workflow_result_operations_changed when
  // the set of keys changed.
  void handle_mask_dependencies();
  // Available keys in registry order; nullopt (logged) when the capture's
  // measurement types cannot be read.
  std::optional<std::vector<std::string>> _get_available_op_keys(const Workflow& workflow) const;
  // The two requirement rules for one operation; the availability lists
  // call op_availability's rules, to which these pass.
  static bool _check_measurement_requirements(const ResultOperationInfo& op_info,
                                              const std::vector<std::string>& current_measurements);
  static bool _check_mask_requirements(const ResultOperationInfo& op_info,
                                       const std::vector<std::string>& workflow_mask_keys);
  // Rewrites the workflow's result operations to `operation_keys`, in that
  // order: known keys keep their parameters, others get their defaults.
  // Never raises; emits workflow_result_operations_changed.
  void sync_result_operations_to_workflow(const std::vector<std::string>& operation_keys);

  // ---- Mask-operation selection and plain preview

  // Chooses the operation the user sets up (ValueError "Unknown mask
  // operation: <key>"), stores its validated parameters, previews it and
  // refreshes the panels.
  void set_mask_operation(const std::string& operation_name,
                          const std::optional<ParamMap>& params = std::nullopt);
  void update_mask_operation_params(const ParamMap& params);
  // The chosen operation alone on the loaded capture, into preview_mask and
  // preview_mask_images. Never raises: a failure is shown as its note.
  void update_mask_preview();
  // Type code -> {"masked_images": {name: image}, "overlay_images": {name:
  // picture}, "mask_preview": 100 x 100 picture}; empty on failure.
  ValueMap _generate_mask_preview_images(const Image& mask_array, const std::string& operation_name,
                                         const ParamMap& operation_params) const;
  void toggle_mask_preview(bool show);
  std::optional<ValueMap> get_mask_preview_images() const;
  OrderedMap<std::string, const OperationClass*> get_available_mask_operations() const;
  ResultOperationInfos get_available_result_operations() const;

  // ---- Mask chain

  // The mask of the chain's steps on the unmasked capture, stopping before
  // the first step whose key is `up_to_but_not_including`; a failing step
  // is logged and ends the accumulation. None without capture, workflow or
  // steps.
  std::optional<Image> build_accumulated_mask(
      const std::optional<std::string>& up_to_but_not_including = std::nullopt) const;

  struct MaskPreview {
    std::optional<Image> mask;
    std::unique_ptr<MaskStepOperation> operation;  // the instance that computed it
  };
  // One operation over the accumulated mask of the steps before it
  // (intersected unless its class says otherwise). Nothing is stored;
  // failures reach the caller.
  MaskPreview run_mask_preview(const std::string& operation_name, const ParamMap& params) const;
  // The masked capture after steps 0 .. mask_index, from the step cache or
  // computed (and cached) step by step. None outside the chain, without
  // capture or workflow, or when a step fails (logged; retried next time).
  std::shared_ptr<const CaptureSet> get_mask_result(int64_t mask_index);
  // One step on `input_capture` (its mask is the step's current mask).
  // ValueError when the operation gives no mask; failures reach the caller.
  std::shared_ptr<const CaptureSet> _compute_mask_step(
      int64_t mask_index, const CaptureSet& input_capture,
      const MaskOperationConfig& mask_op_config) const;
  void clear_intermediate_results_cache();

  // ---- Mask-chain editing

  // Validates the parameters, computes the new step on the end of the chain
  // (when a capture is loaded), then appends it (creating "Auto-Generated
  // Workflow" when none is current), caches it and updates the result
  // operations. Returns the step's capture (none without a capture). A
  // failure is shown as its note and raised again; the workflow and the
  // cache are then as before.
  std::shared_ptr<const CaptureSet> apply_mask_to_workflow(const std::string& operation_name,
                                                           const ParamMap& params);
  // Removes step `mask_index`, keeps the cache entries before it, updates
  // the result operations and emits mask_operation_removed. False (logged)
  // without a workflow or for an index outside the chain; never raises.
  bool remove_mask_from_workflow(int64_t mask_index);

  // ---- Capture loading

  struct CaptureLoadResult {
    std::shared_ptr<const CaptureSet> capture_group;
    std::filesystem::path file_path;
  };
  // Reads and applies one capture (photograph suffixes, any letter case,
  // load as photographs; anything else through capture_reader). Never
  // raises for a capture that cannot be read: the failure is shown. No
  // path: "No file selected".
  void load_capture_from_file(const std::optional<std::filesystem::path>& file_path);
  // Reads only. RuntimeError "Failed to load capture from <path>: <cause>".
  CaptureLoadResult _do_load_capture(const std::filesystem::path& file_path) const;
  // Makes the capture current, empties the step cache; outside the "batch"
  // and "watcher" modes creates a workflow named after the capture when
  // none is current and updates the result operations. Never raises.
  void _on_capture_load_success(const CaptureLoadResult& result);
  void _on_capture_load_error(const std::string& error_message);
  // The status row's note of a step: its success, its failure (with its
  // own message, when it has one) or its progress, each in place of the
  // note before it; the phase is derived.
  void show_success(const std::string& message);
  void show_failure(const std::string& error,
                    const std::optional<std::string>& message = std::nullopt);
  void show_progress(const std::string& message);
  // Asks the first panel offering it to select its default image.
  void _trigger_auto_selection();

  // ---- Workflow files

  // False, with the failure shown, on failure; never raise.
  bool save_workflow_to_file(const std::filesystem::path& file_path);
  // Reads and checks the file first: on failure the current workflow stays
  // as it was, the failure is shown and the panels are refreshed.
  bool load_workflow_from_file(const std::filesystem::path& file_path);
  void clear_workflow();
  // The same transfers without reporting: failures reach the caller.
  void export_workflow_yaml(const std::filesystem::path& path);
  std::shared_ptr<const Workflow> import_workflow_yaml(const std::filesystem::path& path);

  // ---- Result generation

  // Runs the current workflow on the current capture into a new results
  // folder inside `save_folder` (created when missing) and stores the
  // results and the folder, with the success "Results saved to: <folder>".
  // A failure is shown and raised again; a cancellation (CancelledError)
  // leaves the state untouched. Files that could not be written give false
  // with a failure naming them; the results and the folder are stored all
  // the same.
  // The run and the merge of its write-back below, one after the other.
  bool generate_results_v2(const std::string& save_folder, ProgressCallback progress_cb = {},
                           const CancelToken* cancel_event = nullptr);
  // What a results run hands back to the interface thread.
  struct ResultsRun {
    bool success = false;
    // What the region operation wrote into its step's params.
    std::optional<StepParamWrites> region_step_writes{};
    // The mask steps that gave the empty mask without doing their work.
    MaskStepFailures failed_mask_steps{};
    // The regions of a region run (0: a whole-capture run).
    size_t regions = 0;
  };
  // The run of generate_results_v2, for a worker thread: the executor works
  // on its own copy of the current workflow, the state's result fields are
  // set as above, and the current workflow is left alone.
  ResultsRun _run_results(const std::string& save_folder, ProgressCallback progress_cb = {},
                          const CancelToken* cancel_event = nullptr);
  // On the interface thread: what the run wrote into its region step goes
  // into the current workflow's step of the same key.
  void _merge_results_run(const ResultsRun& run);
  // A copy of `base_workflow` whose result operations are `operation_keys`
  // without parameters (none for an empty list).
  Workflow _prepare_workflow_for_execution(const Workflow& base_workflow,
                                           const std::vector<std::string>& operation_keys) const;

  // ---- Watcher control

  // Stores the settings for the next start.
  void configure_watcher(const std::string& input_dir, const std::string& output_dir,
                         const std::string& workflow_yaml_path, double poll_seconds = 2.0);
  bool is_watcher_running() const;
  // Replaces any running watcher by a new one started from the settings.
  // RuntimeError "Watcher not configured: ..." when a setting is empty;
  // failures of the new watcher's start reach the caller.
  void start_watcher();
  void stop_watcher();

  // ---- Image display and intermediate results

  // Emits image_selected (no overlay) and sets "Displaying: <context>".
  // Never raises.
  void show_image_in_viewer(const Image& image_data, const std::string& context_info,
                            const std::string& measurement_type = "Unknown",
                            const std::string& image_key = "Unknown");
  void show_image_in_viewer_without_refresh(const Image& image_data,
                                            const std::string& context_info,
                                            const std::string& measurement_type = "Unknown",
                                            const std::string& image_key = "Unknown");

  struct MaskIntermediateResult {
    Image mask;
    OrderedMap<std::string, ImageSet> masked_images;  // by type code
    MaskOperationConfig mask_operation;
  };
  // The mask after steps 0 .. mask_index and the images it masks; none
  // (logged) on failure, none for an index outside the chain.
  std::optional<MaskIntermediateResult> generate_mask_intermediate_results(int64_t mask_index);

  struct OperationIntermediateResult {
    ResultRecord operation_result;
    ResultOperationConfig operation_config;
    std::shared_ptr<const CaptureSet> masked_capture_used;
  };
  // One result operation run alone on the capture masked by the whole
  // chain; nothing is saved. None (logged) on failure.
  std::optional<OperationIntermediateResult> generate_operation_intermediate_results(
      int64_t operation_index);

  // "<name>_mask_<index>": each measurement with a mask-stack entry at the
  // index is a copy holding the images masked by that entry, the others are
  // shared unchanged. Failures reach the caller.
  std::shared_ptr<CaptureSet> _create_masked_capture_for_index(const CaptureSet& capture,
                                                               int64_t mask_index) const;

  // ---- Batch inputs

  // Stores the folder (a different folder starts the batch set-up over with
  // the state's reset) and lists its "HDR_*.INF" files into
  // batch_file_list; refreshes the panels.
  void set_batch_input_folder(const std::optional<std::filesystem::path>& folder);
  // The same for a folder of colour photographs.
  void set_batch_input_image_folder(const std::optional<std::filesystem::path>& folder);
  void set_batch_output_folder(const std::optional<std::filesystem::path>& folder);
  void set_batch_file_list(
      const std::optional<std::vector<std::filesystem::path>>& file_list = std::nullopt);
  // The matching entries directly inside `folder` (names compared ignoring
  // letter case, the folder path taken literally), sorted by name ignoring
  // letter case; empty for a missing or unreadable folder. Never raise.
  std::vector<std::filesystem::path> _find_batch_hdr_files(
      const std::filesystem::path& folder) const;
  std::vector<std::filesystem::path> _find_batch_image_files(
      const std::filesystem::path& folder) const;

  // ---- Batch run

  // Called with the 1-based file number, the number of files and the file's
  // name, once at the start of each file.
  using BatchProgressCallback =
      std::function<void(int64_t current, int64_t total, const std::string& filename)>;

  struct BatchFailedOperation {
    std::string operation;  // result-operation key, or a mask step "<key> (mask step N)"
    std::string error;
  };
  // A capture the workflow ran on.
  struct BatchSuccessfulFile {
    std::string file;                                     // the selected file's full path
    std::string output_folder;                            // the results folder the executor wrote
    int64_t operation_errors = 0;                         // its failed result operations
    std::vector<BatchFailedOperation> failed_operations;  // result operations only
    // Files of the capture's results folder that could not be written.
    std::vector<WriteFailure> write_failures;
    // Mask steps that gave the empty mask without doing their work.
    std::vector<BatchFailedOperation> failed_mask_steps{};
  };
  struct BatchFailedFile {
    std::string file;
    std::string error;
    // Why its capture could not be read; empty when it was read.
    std::string load_cause{};
  };
  struct BatchSummary {
    int64_t total_files = 0;  // the number of selected files
    // Analysed, with every file of their results written.
    std::vector<BatchSuccessfulFile> successful_files;
    std::vector<BatchFailedFile> failed_files;
    // Run-level errors ("Batch processing cancelled by user").
    std::vector<std::string> errors;
    // Absent when no workflow was loaded.
    std::optional<std::string> batch_folder;
    std::optional<std::string> workflow_title;
    // Result operations that failed inside analysed files, in all.
    int64_t failed_operations = 0;
    // Aggregated tables of the batch folder that could not be written.
    std::vector<WriteFailure> write_failures;
    // Files that could not be written, in all: those of the analysed
    // files' results folders, the aggregated tables and the summary file.
    int64_t failed_writes = 0;
    // Whether the run was cancelled: it stopped before a file, or the
    // analysis of a file ended by cancellation.
    bool cancelled = false;
    // Files not processed because the run was cancelled: the one whose
    // analysis the cancellation ended and those the run did not reach.
    int64_t not_processed = 0;
    std::vector<std::string> not_processed_files{};  // their full paths, in order
    // What the region operation wrote into its step over the batch, for
    // the interface thread to merge (_merge_results_run).
    std::optional<StepParamWrites> region_step_writes{};
    // Analysed, but some files of their results could not be written; not
    // counted successful.
    std::vector<BatchSuccessfulFile> incomplete_files{};
    // Mask steps that could not make their mask, in all analysed files.
    int64_t failed_mask_steps = 0;
    // "batch_summary.txt" when it could not be written.
    std::optional<WriteFailure> summary_write_failure{};
  };

  // "a, b, c and 2 more": the first `shown` of `names`.
  static std::string first_names(const std::vector<std::string>& names, size_t shown = 3);

  // Runs the current workflow over `selected_files` into a new
  // "batch_results_<%Y%m%d%H%M%S>" folder inside `output_folder`: one
  // results folder per capture, the aggregated tables and
  // "batch_summary.txt". `overlay_progress_cb` and `cancel_event` are handed
  // to the executor; the run stops before the next file once `cancel_event`
  // is set. The current capture and file are restored at the end.
  BatchSummary run_batch_processing(const std::vector<std::filesystem::path>& selected_files,
                                    const std::filesystem::path& output_folder,
                                    BatchProgressCallback progress_callback = {},
                                    ProgressCallback overlay_progress_cb = {},
                                    const CancelToken* cancel_event = nullptr);

  // One row of an aggregated table: "Filename", "Date", "Time", "ROI", then
  // the value columns in the order they were added.
  using AggregatedRow = OrderedMap<std::string, Value>;
  using AggregatedRows = OrderedMap<std::string, std::vector<AggregatedRow>>;
  struct BatchAggregation {
    // "metrics" and "agg_batch_numerical": one row per capture and region.
    AggregatedRows wide{{"metrics", {}}, {"agg_batch_numerical", {}}};
    // Operation key -> its rows (every other source).
    AggregatedRows long_rows;
  };
  // Adds one capture's rows (its date and time from the current capture's
  // header). Never raises: a failure is logged and the rows collected so far
  // stay.
  void _collect_batch_rows(BatchAggregation& aggregation, const std::filesystem::path& file_path,
                           const OrderedMap<std::string, BatchTables>& region_tables) const;
  // Every "batch_aggregated_<source>.txt" of the run. Never raises: each
  // table is tried, and those that could not be written are returned.
  std::vector<WriteFailure> _write_batch_aggregations(
      const BatchAggregation& aggregation, const std::filesystem::path& batch_folder) const;
  // One aggregated table (nothing for no rows); failures reach the caller.
  void _write_aggregated_file(const std::filesystem::path& batch_folder, const std::string& source,
                              const std::vector<AggregatedRow>& rows,
                              const std::vector<std::string>& base_cols) const;
  // "batch_summary.txt". Never raises; the failure when it could not be
  // written.
  std::optional<WriteFailure> _write_batch_summary(const BatchSummary& summary,
                                                   const std::string& workflow_title,
                                                   int64_t total_files,
                                                   const std::filesystem::path& batch_folder) const;

  // ---- Step cache

  // A copy of the masked-capture cache (the captures are shared).
  MaskResultCache mask_result_cache() const;

 private:
  // One run of run_batch_processing (controller_batch.cpp).
  class BatchRun;

  // Runs `f` now on the interface thread, else queues it there (failures of
  // a queued call are logged).
  void on_interface_thread(const char* what, std::function<void()> f);
  bool on_interface_thread_now() const;
  void refresh_all_panels_now();
  bool is_registered(const IPanel* panel) const;
  void for_each_panel(const std::function<void(IPanel*)>& f) const;
  void clear_mask_result_cache();
  std::shared_ptr<const CaptureSet> cached_step(int64_t index) const;
  void cache_step(int64_t index, std::shared_ptr<const CaptureSet> capture);
  void erase_cached_step(int64_t index);
  void keep_cached_steps_below(int64_t index);

  std::unique_ptr<FileWatcher> _watcher;
  // Stopped watchers whose thread had not ended yet.
  std::vector<std::unique_ptr<FileWatcher>> retired_watchers_;

  mutable std::mutex panels_mutex_;
  std::vector<IPanel*> _ui_panels;

  mutable std::mutex cache_mutex_;
  MaskResultCache _mask_result_cache;
};

}  // namespace vx
