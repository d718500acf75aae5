/*
 * Keeps the list of interface panels, moves panel work onto the interface thread, resets and
 * navigates the application state, and runs the pick-on-image cycle. Panel calls go over a copy of
 * the list taken under its mutex, so a panel may register or leave while it is being called. The
 * refresh functions pass through on_interface_thread, which runs the work at once or queues it on
 * the event bus. A pick starts in enter_pick_mode, which stores the interaction and callback in
 * the state, and ends in exit_pick_mode, which restores the interface before it converts the
 * geometry and calls back. The panel list and the mask step cache have separate mutexes.
 */
#include "controller/controller.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <exception>

#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"

namespace vx {

namespace fs = std::filesystem;

const std::vector<std::string> Controller::BATCH_AGGREGATION_EXCLUDED_METRIC_SUFFIXES = {
    ".histogram.bins"};

namespace {

// The viewer tool of each pick mode; "pan_zoom" for any other.
std::string tool_for_pick_mode(const std::string& mode) {
  // Only "rect" has a tool of another name; the modes below are passed on as their own tool names.
  if (mode == "rect") return "rectangle";
  if (mode == "point" || mode == "points" || mode == "rects" || mode == "circle" ||
      mode == "polygon") {
    return mode;
  }
  return "pan_zoom";
}

// Sums the masks over all measurements of the capture; a null measurement counts as none.
int64_t count_applied_masks(const CaptureSet& capture) {
  int64_t total = 0;
  for (const auto& [code, m] : capture.measurements()) {
    if (m) total += static_cast<int64_t>(m->masks().size());
  }
  return total;
}

std::string index_text(std::optional<int> index) {
  return index ? std::to_string(*index) : std::string("None");
}

// The viewer gives a corner and a size, the pick a centre and a size, each as a fraction of the
// image. With w = 100, x = 10 and width = 20 give cx_norm = (10 + 10) / 100 = 0.2 and w_norm =
// 0.2.
PickRect rect_to_pick(const ViewerRect& r, double w, double h) {
  return PickRect{.cx_norm = (r.x + r.width / 2.0) / w,
                  .cy_norm = (r.y + r.height / 2.0) / h,
                  .w_norm = r.width / w,
                  .h_norm = r.height / h};
}

// The reference returned points into `g`, so it is valid only as long as the caller's geometry.
// Another alternative of the variant raises TypeError, naming the mode and the expected kind.
template <class T>
const T& geometry_as(const ViewerGeometry& g, const std::string& mode, const char* expected) {
  const T* p = std::get_if<T>(&g);
  if (!p) throw TypeError("Pick mode '" + mode + "' expects " + expected);
  return *p;
}

}  // namespace

Controller::Controller(CaptureReader reader)
    : capture_reader(reader ? std::move(reader) : get_default_capture_reader()) {}

// Members are destroyed in reverse order of declaration, so the watchers go before the event bus,
// the executor and the state.
Controller::~Controller() = default;

// ---------------------------------------------------------- Panel registry

std::string Controller::get_panel_mode(const IPanel& panel) {
  // The dots on both sides are part of the match: "x.analysis_mode.panel" gives "analysis", while
  // a path that ends in ".analysis_mode" gives "all".
  const std::string path = panel.panel_module_path();
  if (path.find(".batchprocessing_mode.") != std::string::npos) return "batch";
  if (path.find(".filewatcher_mode.") != std::string::npos) return "watcher";
  if (path.find(".analysis_mode.") != std::string::npos) return "analysis";
  return "all";
}

void Controller::register_panel(IPanel* panel) {
  if (!panel) throw TypeError("Controller.register_panel: no panel given");
  const std::string name = panel->panel_class_name();
  logger.info("Controller.register_panel: Registering panel " + name);
  logger.debug("Controller.register_panel: Panel " + name +
               " detected as mode: " + get_panel_mode(*panel));
  // The lock is taken only after the panel's own methods were called, so no panel code runs under
  // it. The list holds plain pointers and does not own the panels, hence a panel must unregister
  // before it is gone.
  std::lock_guard lock(panels_mutex_);
  _ui_panels.push_back(panel);
}

void Controller::unregister_panel(IPanel* panel) {
  std::lock_guard lock(panels_mutex_);
  // Pointers are only compared here, never followed, so the call is valid from a panel's
  // destructor. A pointer that is not listed changes nothing.
  _ui_panels.erase(std::remove(_ui_panels.begin(), _ui_panels.end(), panel), _ui_panels.end());
}

std::vector<IPanel*> Controller::registered_panels() const {
  std::lock_guard lock(panels_mutex_);
  return _ui_panels;
}

bool Controller::is_registered(const IPanel* panel) const {
  std::lock_guard lock(panels_mutex_);
  return std::find(_ui_panels.begin(), _ui_panels.end(), panel) != _ui_panels.end();
}

// The mutex is not held while `f` runs; it is not recursive, so a panel registering from inside
// `f` would otherwise deadlock. Panels added during the walk are not visited, and one registered
// twice is visited twice.
void Controller::for_each_panel(const std::function<void(IPanel*)>& f) const {
  // A panel's call may build or destroy panels: walk a copy, skipping panels
  // gone since.
  for (IPanel* panel : registered_panels()) {
    if (is_registered(panel)) f(panel);
  }
}

// ------------------------------------------------------ Registry access

OrderedMap<std::string, const OperationClass*> Controller::get_mask_operations_list() const {
  // The unqualified name finds the member function of this class, so this forwards to
  // Controller::get_available_mask_operations.
  return get_available_mask_operations();
}

const OperationClass& Controller::get_mask_operation_class(const std::string& key) const {
  return get_mask_operation(key);
}

OrderedMap<std::string, MaskOperationInfoPtr> Controller::get_mask_operation_infos() const {
  return get_all_mask_operation_infos();
}

OrderedMap<std::string, std::vector<ResultOperationInfoPtr>>
Controller::get_result_operations_by_category() const {
  return get_operations_by_category();
}

ResultOperationInfoPtr Controller::get_result_operation_info(const std::string& key) const {
  // The vx:: qualifier is needed: without it the name would find this member function and call
  // itself without end.
  return vx::get_result_operation_info(key);
}

// ------------------------------------------------ Interface-thread calls

bool Controller::on_interface_thread_now() const {
  // Without a Qt application there is no event loop to deliver a queued call, so every thread then
  // counts as the interface thread and the work runs directly.
  return QCoreApplication::instance() == nullptr || QThread::currentThread() == events.thread();
}

// The two paths differ in failures: a direct call lets the exceptions of `f` reach the caller, a
// queued one logs them, since the caller has moved on by then. A queued call also returns before
// `f` has run, so callers must not rely on its effect, and `f` must own whatever it uses.
void Controller::on_interface_thread(const char* what, std::function<void()> f) {
  if (on_interface_thread_now()) {
    f();
    return;
  }
  // Delivered through the bus's event loop; dropped with the controller.
  const std::string name = what;
  QMetaObject::invokeMethod(
      &events,
      [f = std::move(f), name] {
        // An exception must not escape into Qt's event loop, which does not carry it to anyone;
        // the operation's name tells the log where it came from.
        try {
          f();
        } catch (const std::exception& e) {
          logger.error("Controller." + name + ": " + e.what());
        } catch (...) {
          logger.error("Controller." + name + ": unknown failure");
        }
      },
      Qt::QueuedConnection);
}

// ------------------------------------------------ Panel refresh and reset

void Controller::refresh_only_status() {
  on_interface_thread("refresh_only_status", [this] {
    for_each_panel([](IPanel* panel) {
      const std::string name = panel->panel_class_name();
      // Leaves only the call for this panel; the walk goes on to the next one.
      if (name != "StatusBarPanel") return;
      if (panel->has_refresh()) {
        logger.debug("Refreshing status panel " + name);
        panel->refresh();
      } else {
        logger.warning("Status panel " + name + " has no refresh method");
      }
    });
  });
}

void Controller::refresh_specific_panel(const std::string& panel_name) {
  on_interface_thread("refresh_specific_panel", [this, panel_name] {
    for (IPanel* panel : registered_panels()) {
      // Registration is tested first because an entry of the copied list may have been destroyed
      // since; only a listed panel may be asked for its name.
      if (!is_registered(panel) || panel->panel_class_name() != panel_name) continue;
      if (panel->has_refresh()) {
        logger.debug("Refreshing specific panel " + panel_name);
        panel->refresh();
      } else {
        logger.warning("Panel " + panel_name + " has no refresh method");
      }
      // The first match ends the search even when it has no refresh method, so the "not found"
      // warning below is logged only when no name matched.
      return;
    }
    logger.warning("Panel " + panel_name + " not found among registered panels");
  });
}

void Controller::refresh_all_panels() {
  on_interface_thread("refresh_all_panels", [this] { refresh_all_panels_now(); });
}

void Controller::refresh_all_panels_now() {
  const std::optional<std::string> mode_set = state.processing_mode();
  // An empty mode string counts as no mode, like an unset one.
  const std::string mode = mode_set && !mode_set->empty() ? *mode_set : "analysis";
  logger.debug("Refreshing panels for mode: " + mode);
  int refreshed = 0;
  int skipped = 0;
  // A panel of a matching mode without a refresh method enters neither count. In mode "analysis",
  // two analysis panels of which one cannot refresh, a batch panel and an "all" panel give 2
  // refreshed and 1 skipped. An exception from a refresh ends the walk, so later panels and the
  // summary line are left out.
  for_each_panel([&](IPanel* panel) {
    const std::string name = panel->panel_class_name();
    const std::string panel_mode = get_panel_mode(*panel);
    if (panel_mode == mode || panel_mode == "all") {
      if (panel->has_refresh()) {
        logger.debug("Refreshing " + name + " (mode: " + panel_mode + ")");
        panel->refresh();
        ++refreshed;
      } else {
        logger.warning("Panel " + name + " has no refresh method");
      }
    } else {
      logger.debug("Skipping " + name + " (panel mode: " + panel_mode + ", current: " + mode + ")");
      ++skipped;
    }
  });
  logger.info("Refreshed " + std::to_string(refreshed) + " panels, skipped " +
              std::to_string(skipped) + " for mode '" + mode + "'");
}

void Controller::clear_mask_result_cache() {
  std::lock_guard lock(cache_mutex_);
  _mask_result_cache.clear();
}

MaskResultCache Controller::mask_result_cache() const {
  std::lock_guard lock(cache_mutex_);
  return _mask_result_cache;
}

void Controller::reset_system_state() {
  logger.info("Controller.reset_system_state: Resetting system state...");
  // Counted before the update below drops the capture; afterwards the number could no longer be
  // found.
  if (const std::shared_ptr<const CaptureSet> capture = state.current_capture()) {
    const int64_t total = count_applied_masks(*capture);
    if (total > 0) {
      logger.warning("MASK LOSS WARNING: reset_system_state() clearing capture with " +
                     std::to_string(total) + " applied masks!");
    }
  }
  try {
    // The reset takes two updates with the cache emptied in between, so another thread can see the
    // state without capture and workflow while the previews and last results are still there. A
    // failure in a later step does not bring back what was already dropped.
    state.update([](AppStateFields& f) {
      f.current_workflow.reset();
      f.current_capture.reset();
    });
    clear_mask_result_cache();
    state.update([](AppStateFields& f) {
      f.pipeline_step.reset();
      f.preview_step_index.reset();
      f.current_mask_operation.reset();
      f.mask_operation_params = ValueMap{};
      f.preview_mask.reset();
      f.preview_mask_images.reset();
      f.show_mask_preview = false;
      f.last_mask.reset();
      f.last_results.reset();
      f.last_saved_results_folder.reset();
      f.selected_image_context.reset();
      f.selected_image_name.reset();
      f.show(StatusNote::success("System state reset - ready for new file/folder"));
    });
    logger.info("Controller.reset_system_state: System state reset completed");
  } catch (const std::exception& e) {
    logger.error(std::string("Controller.reset_system_state: Error resetting state - ") + e.what());
    show_failure(std::string("Failed to reset system state: ") + e.what());
  }
}

// ---------------------------------------------------------- Navigation

void Controller::set_processing_mode(const std::string& mode_str) {
  // A pick does not outlive its page: a mode change ends it as Escape does,
  // so the panels it disabled are usable again.
  if (state.pick_mode().active) {
    logger.info("Controller.set_processing_mode: Cancelling the pick in progress");
    exit_pick_mode(std::nullopt);
  }
  state.reset_system_state();
  emit events.system_reset();
  refresh_all_panels();
  state.update([&](AppStateFields& f) {
    f.processing_mode = mode_str;
    f.show(StatusNote::success("Processing mode set: " + mode_str));
  });
}

void Controller::set_current_folder(const fs::path& folder) {
  state.update([&](AppStateFields& f) {
    // The record's own reset is used because the update is already running. Reset, folder, file
    // and note change in one update, so no reader sees the new folder with the old file.
    f.reset_system_state();
    f.current_folder = folder;
    f.current_file.reset();
    f.show(StatusNote::success("Folder set: " + path_text(folder) + " \"No file selected\""));
  });
}

void Controller::set_current_file(const std::optional<fs::path>& file) {
  state.update([&](AppStateFields& f) {
    // Only leaving a file resets the state: from none to A keeps it, from A to A keeps it, from A
    // to B or to none resets it. The test has to come before the assignment, which overwrites the
    // old path.
    if (f.current_file && f.current_file != file) f.reset_system_state();
    f.current_file = file;
    f.show(StatusNote::success(file ? "File set: " + path_text(file->filename())
                                    : std::string("No file selected")));
  });
}

void Controller::set_pipeline_step(std::optional<int> index) {
  logger.info("Controller.set_pipeline_step: Setting pipeline step to " + index_text(index));
  state.set_pipeline_step(index);
  refresh_only_status();
}

// ------------------------------------------------------------ Pick mode

std::optional<IImageViewer*> Controller::_get_image_viewer() const {
  for (IPanel* panel : registered_panels()) {
    // Two levels are told apart: an empty optional means the panel has no viewer member, a null
    // pointer inside it means the member holds no viewer. The first panel with the member ends the
    // search even when it holds null, so callers test both levels.
    if (std::optional<IImageViewer*> viewer = panel->image_viewer()) return viewer;
  }
  return std::nullopt;
}

void Controller::enter_pick_mode(const PickInteraction& interaction,
                                 const std::string& operation_key, PickCallback callback,
                                 int64_t /*existing_count*/) {
  logger.info("Controller.enter_pick_mode: mode=" + interaction.mode + " op=" + operation_key);
  // The interaction is copied into shared storage because the pick ends in a later call, when the
  // caller's object may be gone.
  state.set_pick_mode(PickModeState{.active = true,
                                    .interaction = std::make_shared<PickInteraction>(interaction),
                                    .operation_key = operation_key,
                                    .callback = std::move(callback)});
  if (std::optional<IImageViewer*> viewer = _get_image_viewer(); viewer && *viewer) {
    (*viewer)->set_active_tool(tool_for_pick_mode(interaction.mode));
    (*viewer)->set_pick_cursor();
    (*viewer)->set_viewer_focus();
  }
  for_each_panel([](IPanel* panel) {
    // Tests the outer level only, so a panel whose viewer member is null stays enabled.
    if (!panel->image_viewer()) panel->set_panel_enabled(false);
  });
  emit events.pick_mode_changed(true);
}

void Controller::exit_pick_mode(const std::optional<ViewerGeometry>& geometry) {
  // The copy must be taken before the next line clears the state, since the callback, key and
  // interaction are needed at the end.
  const PickModeState ending = state.pick_mode();
  state.set_pick_mode(PickModeState{});
  if (std::optional<IImageViewer*> viewer = _get_image_viewer(); viewer && *viewer) {
    (*viewer)->clear_all_rois();
    (*viewer)->set_active_tool("pan_zoom");
    (*viewer)->restore_cursor();
  }
  for_each_panel([](IPanel* panel) { panel->set_panel_enabled(true); });
  emit events.pick_mode_changed(false);

  // Cancelling passes no geometry and stops here, with the interface already restored and the
  // callback not called.
  if (!geometry || !ending.callback || !ending.interaction) return;
  // Height first, then width. Without a capture the size of 1 by 1 leaves the coordinates as they
  // are, because dividing by 1 changes nothing.
  std::pair<int64_t, int64_t> shape{1, 1};
  if (const std::shared_ptr<const CaptureSet> capture = state.current_capture()) {
    const std::optional<std::pair<int, int>> s = capture->get_shape();
    if (!s) throw ValueError("The current capture has no image to pick on");
    shape = {s->first, s->second};
  }
  const std::optional<PickGeometry> pick =
      _qt_geometry_to_pick(ending.interaction->mode, *geometry, shape);
  if (!pick) return;
  // Called last, when the pick state is already cleared, so a pick that the callback starts is not
  // wiped by this function.
  ending.callback(ending.operation_key.value_or(""), *ending.interaction, *pick);
}

std::optional<PickGeometry> Controller::_qt_geometry_to_pick(
    const std::string& mode, const ViewerGeometry& qt_geometry,
    std::pair<int64_t, int64_t> image_shape) {
  const double h = static_cast<double>(image_shape.first);
  const double w = static_cast<double>(image_shape.second);
  // Guards the divisions below. It comes before the geometry's kind is checked, so an empty image
  // gives nullopt even for geometry of the wrong kind.
  if (w == 0 || h == 0) return std::nullopt;
  if (mode == "rect") {
    return rect_to_pick(geometry_as<ViewerRect>(qt_geometry, mode, "one rectangle"), w, h);
  }
  if (mode == "point") {
    const ViewerPoint& p = geometry_as<ViewerPoint>(qt_geometry, mode, "one point");
    // x is divided by the width and y by the height: for a shape of (200, 400) the point (100, 50)
    // gives (0.25, 0.25).
    return PickPoint{.x_norm = p.x / w, .y_norm = p.y / h};
  }
  if (mode == "points") {
    // An empty list gives a pick without points, not nullopt, so exit_pick_mode still calls the
    // callback; the same holds for "rects".
    PickPoints out;
    for (const ViewerPoint& p :
         geometry_as<std::vector<ViewerPoint>>(qt_geometry, mode, "a list of points")) {
      out.points.emplace_back(p.x / w, p.y / h);
    }
    return out;
  }
  if (mode == "rects") {
    PickRects out;
    for (const ViewerRect& r :
         geometry_as<std::vector<ViewerRect>>(qt_geometry, mode, "a list of rectangles")) {
      out.rects.push_back(rect_to_pick(r, w, h));
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace vx
