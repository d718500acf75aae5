#pragma once
// The "Masks and Operations" page: the mask-operation chooser with its
// groups, the parameter form built from the chosen operation's parameters
// (channels and pixel ranges fitted to the capture), picks on the image
// viewer that fill the form, the live mask preview, adding the operation to
// the workflow, the current-workflow list, workflow files, and below them
// the result operations panel. The form is a MaskParameterForm
// (mask_panel_form.h), the workflow list a WorkflowStepList
// (mask_panel_workflow.h); the panel decides what they show.
//
// The chosen operation is the item data of the chooser's current row (its
// registry key, "" for none); row texts carry indentation and are never
// read as keys. Every change of a value widget asks for a preview at once;
// previews, adds and the workflow file work run on the panel's worker
// behind the spinner.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ordered_map.h"
#include "core/value.h"
#include "operations/framework/base.h"
#include "operations/framework/params.h"
#include "ui/panels/mask/mask_panel_form.h"
#include "ui/panels/mask/mask_panel_workflow.h"
#include "ui/shell/panel_core.h"
#include "ui/widgets/parameter_kit.h"

class QComboBox;
class QLayout;
class QPushButton;
class QSplitter;
class QStandardItemModel;
class QTimer;

namespace vx {

class CaptureSet;
class InteractiveImageViewer;
class OperationClass;
struct MaskOperationInfo;

// (order, label) of an operation's group in the chooser.
std::pair<int, std::string> _op_group(const std::string& display_name, bool is_roi,
                                      bool is_draw = false);
// The display name without " (Draw)".
std::string _op_sort_key(const std::string& display_name);

// What a pick button says while its pick runs, by pick mode.
inline const OrderedMap<std::string, std::string> PICK_ACTIVE_LABELS{
    {"rect", "Drawing rect \u2014 right-click or Esc to cancel"},
    {"rects", "Drawing rects \u2014 right-click or Esc to cancel"},
    {"points", "Adding points \u2014 right-click or Esc to cancel"},
};
// "3 rects — right-click to finish", "1 point — ..."; "" for other modes.
std::string _pick_count_label(const std::string& mode, int64_t count);

// Shapes picked so far for one operation.
struct PickAccumulatorEntry {
  PickItems items;
  int64_t geom_count = 0;
};

class MasksBrowserPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // Builds the result operations panel of pane 2 (the mask panel is its
  // parent); none, or one that gives nullptr, leaves the pane out.
  using OperationsPanelFactory = std::function<QWidget*(Controller& controller, QWidget* parent)>;

  explicit MasksBrowserPanel(Controller* controller, QWidget* parent = nullptr,
                             OperationsPanelFactory operations_panel_factory = {});

  // How the panel runs background work: run_with_spinner unless replaced
  // (tests run it at once). False when the run could not start. A result is
  // handed over by the carriers themselves (spinner_run_with_result).
  using BackgroundRunner = std::function<bool(SpinnerOperation, OnFinished, OnError)>;
  BackgroundRunner background_runner;

  // ---- Frame
  void setup_ui() override;
  QWidget* create_mask_operations_section();
  QWidget* create_workflow_section();

  // ---- Chooser
  struct OpEntry {
    std::string op_key;
    std::string display_name;
    bool is_draw = false;
  };
  void populate_mask_operations();
  void _render_op_group(std::vector<OpEntry> ops, QStandardItemModel* model, bool is_roi);
  void _clear_operations_cache();
  static bool _is_operation_available(const MaskOperationInfo& op_info,
                                      const std::set<std::string>& available_measurements);
  void on_operation_index_changed(int index);
  // The chooser's current item data ("" for none).
  std::string current_operation_key() const;

  // ---- Form: what parameter_form holds for the chosen operation (its
  // editors are made, read and written there)
  void on_operation_changed(const std::string& operation_key);
  // Tab order: chooser, the form's controls row by row, "Preview Mask".
  void order_form_tab_chain();
  void _update_dynamic_parameters(std::vector<OperationParameter>& parameters);
  // After a capture change: the channel lists and pixel ranges of the form
  // fitted to the new capture, keeping the values that still fit.
  void _refit_form_to_capture();
  void _set_param_value(const std::string& param_name, const Value& value);
  ParamMap collect_parameter_values();
  void clear_param_widgets();
  // The form's values and the texts of the checks that failed.
  std::pair<ParamMap, std::vector<std::string>> get_current_parameters();
  void _save_ui_state();
  void _restore_ui_state();

  // ---- Picks
  void _on_pick_mode_changed(bool active);
  // The status text kept in step with the image shown (a curve picture
  // draws no preview).
  void _on_image_selected(const std::string& name);
  void _on_pick_count_changed(int count);
  void _on_pick_requested(const PickInteraction& interaction, bool checked = false);
  void _on_pick_completed(const std::string& op_key, const PickInteraction& interaction,
                          const PickGeometry& geometry);

  // ---- Preview, add, reset, refresh
  void on_preview_clicked();
  void on_add_mask_clicked();
  // Neither is connected: adding a step goes through on_add_mask_clicked and
  // its spinner's handlers; both stay for callers that apply a form directly.
  bool apply_mask_operation_parameters();
  void _on_apply_spinner_finished();
  void on_reset_clicked();
  void refresh() override;
  // Pane heights for the form on show: as tall as it is while the workflow
  // and the result operations keep their least heights; the workflow list
  // next, the rest to the result operations.
  void fit_panes();
  // fit_panes once the event loop has laid out the form anew.
  void request_fit_panes();
  void reset_mask_operations_panel();
  void update_info_labels_from_operation(const MaskStepOperation* operation_instance);
  void reset_panel_state();

  // ---- Workflow list and files
  void _update_workflow_display();
  void on_save_workflow_clicked();
  void on_load_workflow_clicked();
  // Where the workflow dialogs start: the folder of the last workflow file
  // saved or loaded, else the configured results folder.
  QString workflow_folder() const;

  // ---- State
  bool _refresh_in_progress = false;
  bool _preview_in_progress = false;
  std::optional<std::string> _saved_operation_selection;
  OrderedMap<std::string, Value> _saved_parameter_values;
  bool _should_restore_state = false;
  OrderedMap<std::string, PickAccumulatorEntry> _pick_accumulator;
  QPointer<QPushButton> _pick_btn;
  QString _pick_btn_default_text;
  QString _pick_btn_default_style;
  std::string _pick_mode_type;
  QPointer<InteractiveImageViewer> _pick_viewer;
  int64_t _pick_existing_count = 0;

  // ---- Widgets
  QComboBox* mask_operation_combobox = nullptr;
  // The "Parameters" group (params_group), its grid (params_grid_layout)
  // and the editors (param_widgets).
  MaskParameterForm* parameter_form = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* add_mask_to_workflow_button = nullptr;
  QPushButton* reset_button = nullptr;
  // The workflow list (workflow_masks_list), "Load Workflow"
  // (load_workflow_btn) and "Save Workflow" (save_workflow_btn).
  WorkflowStepList* workflow_steps = nullptr;
  QWidget* operations_panel = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Sections of setup_ui and create_mask_operations_section.
  void connect_event_bus();
  QSplitter* make_panes();
  QLayout* make_chooser_row();
  QLayout* make_action_buttons();

  // Sections of on_operation_changed.
  void build_form(const OperationClass& operation_class, const std::string& operation_key,
                  std::vector<OperationParameter>& parameters);
  // The form's pick buttons, each starting its pick; _pick_btn the last.
  void add_pick_buttons(const std::vector<PickInteraction>& interactions, int first_row);
  // The operation and its checked defaults in the state.
  void record_operation_choice(const OperationClass& operation_class,
                               const std::string& operation_key);
  // "Preview Mask", "Add to Workflow" and "Reset".
  void enable_operation_buttons(bool enabled);

  // Through background_runner, in the forms of run_with_spinner.
  bool run_background(SpinnerOperation operation, OnFinished on_finished, OnError on_error) {
    return background_runner(std::move(operation), std::move(on_finished), std::move(on_error));
  }
  template <class F, class G>
  requires std::invocable<F&> && ResultHandler<G, std::invoke_result_t<F&>>
  bool run_background(F operation, G on_finished, OnError on_error) {
    SpinnerRun run = spinner_run_with_result(std::move(operation), std::move(on_finished));
    return background_runner(std::move(run.operation), std::move(run.on_finished),
                             std::move(on_error));
  }
  // The preview's state fields cleared and the viewer panel redrawn.
  void clear_preview();
  // A channel that a preview can use: the form's channel, else the first
  // channel of the capture ("" when there is none).
  std::string preview_image_hint() const;
  // "Mask preview is not shown on curve visualisation images: …".
  std::string curve_image_hint() const;
  // The operation of the preview last drawn.
  std::string _preview_display_name;
  InteractiveImageViewer* analysis_viewer() const;
  // Slot bodies: failures are logged with the handler's name.
  void guarded(const char* handler, const std::function<void()>& body);

  // Display names of workflow steps; a key no operation has stays a key.
  std::string mask_step_name(const std::string& key) const;
  static std::string result_step_name(const std::string& key);

  OperationsPanelFactory operations_panel_factory_;
  QString _workflow_folder;
  QSplitter* pane_splitter_ = nullptr;
  QWidget* operations_pane_ = nullptr;
  bool panes_fitted_ = false;
  QTimer* fit_timer_ = nullptr;
  QMetaObject::Connection pick_count_connection_;
};

}  // namespace vx
