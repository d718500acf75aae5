#pragma once
// What the application is doing: the phase, the status texts, the chosen
// folder, file, capture and workflow, the mask-panel choices and previews,
// the pick mode and the watcher settings.
//
// AppStateFields is the plain record. AppState holds the one record of the
// program behind a mutex: worker threads write it while the interface reads
// it, so every access goes through an accessor, snapshot() or update().
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/image.h"
#include "core/ordered_map.h"
#include "core/pick_shapes.h"
#include "core/result_pack.h"
#include "core/value.h"

namespace vx {

// Records of other layers that the state only holds.
struct Workflow;         // the workflow being edited and run
class CaptureSet;        // a loaded capture
struct PickInteraction;  // a mask operation's pick description

// The geometry a pick produced (the operation framework declares the same).
using PickGeometry =
    std::variant<PickPoint, PickRect, PickCircle, PickPolygon, PickPoints, PickRects>;

enum class Phase { IDLE = 1, READY = 2, RUNNING = 3, WATCHING = 4, ERROR = 5 };

// "IDLE", "READY", ...
const char* phase_name(Phase p);

// Called with the operation key, the interaction and the picked geometry.
using PickCallback =
    std::function<void(const std::string& operation_key, const PickInteraction& interaction,
                       const PickGeometry& pick)>;

struct PickModeState {
  bool active = false;
  std::shared_ptr<const PickInteraction> interaction{};
  std::optional<std::string> operation_key{};
  PickCallback callback{};
};

struct WatcherConfig {
  std::string input_dir{};
  std::string output_dir{};
  std::string workflow_yaml_path{};
  double poll_seconds = 2.0;
};

// What the status row says of the last step, whole: a success or a
// progress is its message, a failure its error with the failed step's own
// message when it has one. A note replaces the one before it whole, so no
// step keeps an earlier failure, nor a failure an earlier success's
// message. The empty note says nothing (the row reads "Ready").
class StatusNote {
 public:
  StatusNote() = default;
  static StatusNote success(std::string message) { return {std::move(message), std::nullopt}; }
  static StatusNote progress(std::string message) { return {std::move(message), std::nullopt}; }
  static StatusNote failure(std::string error, std::optional<std::string> message = std::nullopt) {
    return {std::move(message), std::move(error)};
  }

  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& error() const { return error_; }
  bool operator==(const StatusNote&) const = default;

 private:
  StatusNote(std::optional<std::string> message, std::optional<std::string> error)
      : message_(std::move(message)), error_(std::move(error)) {}

  std::optional<std::string> message_{};
  std::optional<std::string> error_{};
};

// Every field of these records has an initializer, so that a record can be
// built naming only some fields ({.current_file = "...", .watcher_running = true}).
struct AppStateFields {
  Phase phase = Phase::IDLE;
  // Written only whole, through show() (or reset_system_state).
  StatusNote status{};
  std::optional<std::string> processing_mode{};  // "analysis", "batch" or "watcher"
  // Never changed in place: an edit makes a new workflow and replaces this
  // pointer inside update(), so a holder's copy stays as it was.
  std::shared_ptr<const Workflow> current_workflow{};
  std::optional<std::filesystem::path> current_folder{};
  std::optional<std::filesystem::path> current_file{};
  std::shared_ptr<const CaptureSet> current_capture{};
  std::optional<int> pipeline_step{};
  std::optional<int> preview_step_index{};
  std::optional<Image> last_mask{};
  std::optional<BundleResults> last_results{};  // the last run's results, by operation key
  std::optional<std::string> last_saved_results_folder{};
  std::optional<std::string> selected_image_context{};
  std::optional<std::string> selected_image_name{};
  std::optional<std::vector<std::filesystem::path>> batch_file_list{};
  std::optional<std::filesystem::path> batch_input_folder{};
  std::optional<std::filesystem::path> batch_output_folder{};
  std::optional<std::string> current_mask_operation{};
  ValueMap mask_operation_params{};
  std::optional<Image> preview_mask{};
  std::optional<ValueMap> preview_mask_images{};
  bool show_mask_preview = false;
  PickModeState pick_mode{};
  bool watcher_running = false;
  WatcherConfig watcher_config{};
  // From the start of a batch run's files until its outcome is stored.
  bool batch_running = false;

  // The note of a step, in place of the one before it; the phase is
  // derived again, so the badge and the text agree.
  void show(StatusNote note) {
    status = std::move(note);
    derive_phase();
  }

  // Phase from the other fields, first rule that holds: a running batch
  // gives RUNNING; a non-empty error text ERROR; a running watcher WATCHING;
  // a chosen file together with a workflow READY; otherwise IDLE.
  void derive_phase();

  // Clears what belongs to one capture and one workflow and notes the
  // success "System state has been reset."; the phase, the processing mode,
  // the pick mode, the watcher fields and batch_running stay, and the phase
  // is not derived.
  void reset_system_state();
};

#define VX_APP_STATE_FIELDS(X) \
  X(phase)                     \
  X(processing_mode)           \
  X(current_workflow)          \
  X(current_folder)            \
  X(current_file)              \
  X(current_capture)           \
  X(pipeline_step)             \
  X(preview_step_index)        \
  X(last_mask)                 \
  X(last_results)              \
  X(last_saved_results_folder) \
  X(selected_image_context)    \
  X(selected_image_name)       \
  X(batch_file_list)           \
  X(batch_input_folder)        \
  X(batch_output_folder)       \
  X(current_mask_operation)    \
  X(mask_operation_params)     \
  X(preview_mask)              \
  X(preview_mask_images)       \
  X(show_mask_preview)         \
  X(pick_mode)                 \
  X(watcher_running)           \
  X(watcher_config)            \
  X(batch_running)

class AppState {
 public:
  AppState() = default;
  explicit AppState(AppStateFields fields) : fields_(std::move(fields)) {}
  // One record per controller, changed in place.
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // A consistent copy of every field.
  AppStateFields snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }

  // Runs `f` on the record under the lock, for changes that belong together
  // (reset, store the new value, derive the phase). `f` must not call back
  // into this AppState; use the record's own derive_phase and
  // reset_system_state inside it.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(fields_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const AppStateFields&>(fields_));
  }

  // name() returns a copy of the field, set_name(v) replaces it.
#define VX_APP_STATE_ACCESSORS(name)                      \
  decltype(AppStateFields::name) name() const {           \
    std::lock_guard lock(mutex_);                         \
    return fields_.name;                                  \
  }                                                       \
  void set_##name(decltype(AppStateFields::name) value) { \
    std::lock_guard lock(mutex_);                         \
    fields_.name = std::move(value);                      \
  }
  VX_APP_STATE_FIELDS(VX_APP_STATE_ACCESSORS)
#undef VX_APP_STATE_ACCESSORS

  // The status row's note and its two texts. show() is the one way to
  // write it: a whole note, with the phase derived again.
  StatusNote status() const {
    std::lock_guard lock(mutex_);
    return fields_.status;
  }
  std::optional<std::string> message() const {
    std::lock_guard lock(mutex_);
    return fields_.status.message();
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    return fields_.status.error();
  }
  void show(StatusNote note) {
    std::lock_guard lock(mutex_);
    fields_.show(std::move(note));
  }

  void derive_phase() {
    std::lock_guard lock(mutex_);
    fields_.derive_phase();
  }
  void reset_system_state() {
    std::lock_guard lock(mutex_);
    fields_.reset_system_state();
  }

 private:
  mutable std::mutex mutex_;
  AppStateFields fields_;
};

#undef VX_APP_STATE_FIELDS

}  // namespace vx
