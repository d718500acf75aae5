#pragma once
// The result operations panel: every registered result operation in a
// two-column category tree (name with its check box, and an edit button for
// operations with parameters), the save location of the results folder and
// the "Save All Results" button.
//
// The tree's ticks and the current workflow's result operations follow each
// other: a tick writes the ticked keys, in tree order, into the workflow
// through the controller, whose workflow_result_operations_changed makes the
// panel re-read its ticks from the workflow and refresh what the capture and
// the mask chain allow. Rows are told apart by column 0's user-role data:
// the operation key, or "category_<name>" on a category row; column 1's
// user-role data of an operation row with parameters is its edit button.
//
// Generation runs Controller::generate_results_v2 on the panel's worker
// behind the cancellable progress overlay and ends with a summary box.
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/controller.h"
#include "controller/op_availability.h"
#include "core/ordered_map.h"
#include "operations/framework/params.h"
#include "operations/result/op_scan.h"
#include "ui/shell/panel_core.h"

class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class OperationsBrowserPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // What the worker hands back to the finished handler.
  struct GenerationRecord {
    bool success = false;
    std::string save_folder;
    bool cancelled = false;  // the run ended by a cancellation
    // What the run writes back into the workflow, merged by the handler.
    Controller::ResultsRun run{};
  };

  // Build with make_panel<OperationsBrowserPanel>(controller, parent).
  explicit OperationsBrowserPanel(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;

  // ---- Category tree
  void populate_result_operations();

  // ---- Availability
  // The verdict of the shared evaluator for the loaded capture and the
  // current workflow's mask chain.
  OperationVerdict _is_operation_enabled(const ResultOperationInfo& op_info) const;
  bool is_operation_available(const ResultOperationInfo& op_info) const;
  static std::string get_requirements_description(
      const std::optional<RequiredMeasurements>& required_measurements);

  // ---- Availability display and category states
  void update_operation_availability();
  void _update_parent_checkbox(QTreeWidgetItem* parent_item);
  void _update_all_parent_checkboxes();

  // ---- Parameter editing
  // Fits CHANNEL_CHOICE and IMAGE_PIXEL_RANGE parameters to the capture.
  void _update_dynamic_parameters(std::vector<OperationParameter>& parameters) const;
  void _open_parameter_editor(const std::string& _operation_key);
  void _update_operation_parameters(const std::string& _operation_key, const ParamMap& new_params);

  // ---- Ticks and workflow
  void on_operation_clicked(QTreeWidgetItem* item, int column);
  void on_operation_checked(QTreeWidgetItem* item, int column);
  void sync_operations_to_workflow();
  void sync_operations_from_workflow();
  // Ticked operation keys in tree order.
  std::vector<std::string> get_checked_operations() const;
  void update_selected_operations_display();

  // ---- Generation and save location
  void update_add_button_state();
  void update_generate_button_state();
  void on_browse_folder_clicked();
  // A path typed into the save location, confirmed with Enter or left with
  // the focus: an existing folder given by its full path is taken as Browse
  // takes it; anything else is refused with a warning and the field shows
  // the folder in use again. False when refused; true also when nothing was
  // typed since the field was last set.
  bool on_results_folder_typed();
  // The same from a signal or a queued call: a failure is logged.
  void take_typed_results_folder();
  void use_results_folder(const std::string& folder);
  void on_generate_results_clicked();
  // Worker side: the controller's run; a cancellation comes back as a
  // record with `cancelled`, any other failure is raised.
  GenerationRecord _do_generate_results(const std::string& save_folder,
                                        const ProgressCallback& progress_cb = {},
                                        const CancelToken* cancel_event = nullptr);
  void _on_generate_success(const GenerationRecord& record);
  void _on_generate_error(const QString& error_message);

  // ---- Event-bus slots and reset
  void clear_all_selections();
  void _on_capture_loaded();
  void _on_workflow_loaded();
  void _on_workflow_save_requested();
  void _on_workflow_result_operations_changed();
  void reset_panel_state();

  // The edit button of an operation row, or null.
  static QToolButton* edit_button_of(const QTreeWidgetItem* item);
  // The operation row of a key, or null.
  QTreeWidgetItem* operation_item(const std::string& key) const;

  std::optional<std::string> results_save_folder;
  std::optional<std::string> current_operation;
  OrderedMap<std::string, QWidget*> param_widgets;
  bool _updating_availability = false;

  QTreeWidget* operations_tree = nullptr;
  QLabel* selected_ops_label = nullptr;
  QLineEdit* results_folder_line_edit = nullptr;
  QPushButton* browse_folder_btn = nullptr;
  QLabel* status_info_label = nullptr;
  QPushButton* generate_results_btn = nullptr;

 protected:
  // Starts the generation run; the panel base's cancellable progress run.
  virtual bool _start_generation_run(CancellableOperation operation, OnFinished on_finished,
                                     OnError on_error, const QString& initial_status,
                                     int total_steps);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Sections of setup_ui.
  void connect_event_bus();
  QGroupBox* make_operations_group();
  QGroupBox* make_generation_group();
  QLayout* make_save_location_row(QWidget* group);

  void reread_tree(const char* prefix);
  // The tree's least height: five rows and its header.
  void fit_tree_to_least_rows();
  // After a workflow load: the workflow's result operations the tree could
  // not tick leave the workflow, and the status row names them.
  void set_aside_what_cannot_run();
  bool capture_has_measurements() const;
  std::vector<std::string> workflow_mask_keys() const;
};

}  // namespace vx
