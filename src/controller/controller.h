#pragma once
// The one object between the interface and the model. It owns the
// application state, the executor, the event bus, the capture reader, the
// watcher when one runs and the cache of masked captures per mask step; the
// capture, the workflow, the previews and the last results live in the
// state record.
//
// Reporting: a status text goes to state.message, an error text to
// state.error; operations that start a new situation clear the error and
// derive the phase. Log lines of a step or failure start with
// "Controller.<operation>: ".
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
  // fields, the pick mode and the watcher. Failures go to state.error.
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

  // ---- Step cache

  // A copy of the masked-capture cache (the captures are shared).
  MaskResultCache mask_result_cache() const;

 private:
  // Runs `f` now on the interface thread, else queues it there (failures of
  // a queued call are logged).
  void on_interface_thread(const char* what, std::function<void()> f);
  bool on_interface_thread_now() const;
  void refresh_all_panels_now();
  bool is_registered(const IPanel* panel) const;
  void for_each_panel(const std::function<void(IPanel*)>& f) const;
  void clear_mask_result_cache();

  std::unique_ptr<FileWatcher> _watcher;

  mutable std::mutex panels_mutex_;
  std::vector<IPanel*> _ui_panels;

  mutable std::mutex cache_mutex_;
  MaskResultCache _mask_result_cache;
};

}  // namespace vx
