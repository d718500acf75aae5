#pragma once
// The "Batch Mode" page: the user chooses a folder of instrument captures
// or of colour photographs, ticks the captures to process (a search on the
// file name narrows the list), loads a saved workflow (listed read-only as
// its mask and result steps), chooses an output folder and runs the
// workflow over every ticked capture.
//
// The page draws itself from the application state in refresh; the
// controller's setters change that state and refresh the "batch" panels.
// Ticks are the page's own: they survive searches and refreshes and are
// kept to the files of the current folder.
//
// A run is Controller::run_batch_processing on the panel's worker behind
// the cancellable progress overlay: one progress range and one file line
// per file, the current file in the status line, then a summary box. At
// most one run at a time; quitting cancels it and waits (panel base).
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "ui/shell/panel_core.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

namespace vx {

class BatchModeWidget : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // The controller's batch run, replaceable in tests.
  using BatchRunner = std::function<Controller::BatchSummary(
      const std::vector<std::filesystem::path>& files, const std::filesystem::path& output_folder,
      Controller::BatchProgressCallback progress_callback, ProgressCallback overlay_progress_cb,
      const CancelToken* cancel_event)>;

  // What a run hands back to the interface thread: the controller's record,
  // or none when a cancellation ended the run before the record was made.
  struct BatchRunOutcome {
    std::optional<Controller::BatchSummary> summary;
  };

  // Build with make_panel<BatchModeWidget>(controller, parent).
  explicit BatchModeWidget(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;
  // Redraws the page from the application state, keeping ticks and search.
  void refresh() override;
  // Enabled exactly when a ticked file is on show, a workflow is loaded and
  // an output folder is chosen.
  void _update_generate_button_state();

  // ---- File list, ticks and search
  void _update_batch_file_list();
  void _update_select_all_checkbox();
  // The ticked files on show, in list order.
  std::vector<std::filesystem::path> _get_selected_files() const;
  void _on_file_check_changed(QListWidgetItem* item);
  void _batch_select_all_clicked();
  // Brings the tick set up to date with the rows on show (ticks of hidden
  // rows stay) and drops paths that are not files of the current folder.
  void _save_current_selections();
  void _on_search_text_changed();
  void _perform_search();
  // "7/20 files selected", or "Showing 4 files | 7/20 selected" under a
  // search.
  QString selection_count_text() const;
  // A file row's text: the file's name and the measurement types of its
  // frame files ("CLR" for a photograph).
  static QString file_row_text(const std::filesystem::path& file,
                               const std::vector<std::string>& types, bool photograph);

  // ---- Folders and workflow
  void _update_workflow_display();
  void _batch_browse_folder();
  void _batch_browse_image_folder();
  void _batch_load_workflow();
  void _batch_browse_results_folder();

  // ---- The run
  void _batch_generate_results();
  // The worker's part: the first range, then the controller's run; each
  // file gets its range, its line and `steps_per_file` steps.
  BatchRunOutcome batch_operation(const std::vector<std::filesystem::path>& selected_files,
                                  const std::filesystem::path& output_folder,
                                  int64_t steps_per_file, const ProgressCallback& progress_cb,
                                  const CancelToken& cancel_event);
  void _on_batch_finished(const BatchRunOutcome& outcome);
  void _show_batch_completion_dialog(const Controller::BatchSummary& batch_results);
  void _show_batch_error_dialog(const QString& error_message);
  // The summary box of a finished run: {kind, title, text}; kind is
  // "information", "warning" or "critical".
  struct SummaryBox {
    std::string kind;
    QString title;
    QString text;
  };
  static SummaryBox summary_box(const Controller::BatchSummary& batch_results,
                                int64_t operations_per_file);
  // "SET_RANGE:<start>:<end>" of file `current` (1-based) of `total`.
  static std::string file_range_command(int64_t current, int64_t total);
  static std::string first_range_command(int64_t total);
  // The status row's progress at the start of file `current`: "Batch: k/N -
  // <file>", followed by "; <k-1>/N - <previous file> failed to load" when
  // `before`, the row's message then, says that file failed to load.
  static std::string progress_text(int64_t current, int64_t total, const std::string& filename,
                                   const std::string& previous_filename,
                                   const std::optional<std::string>& before);

  BatchRunner batch_runner;

  QString _current_search_filter;
  std::vector<std::filesystem::path> _filtered_file_list;
  std::set<QString> _selected_file_paths;
  QTimer* search_timer = nullptr;

  QPushButton* batch_browse_button = nullptr;
  QPushButton* browse_image_folder_button = nullptr;
  QLabel* batch_folder_label = nullptr;
  QPushButton* batch_browse_results_btn = nullptr;
  QLabel* batch_results_folder_label = nullptr;
  QLineEdit* batch_search_box = nullptr;
  QCheckBox* batch_select_all_checkbox = nullptr;
  QLabel* batch_selection_count_label = nullptr;
  QListWidget* batch_file_list = nullptr;
  QPushButton* batch_load_workflow_btn = nullptr;
  QListWidget* batch_workflow_list = nullptr;
  QPushButton* batch_generate_btn = nullptr;

 public slots:
  void _update_progress_status(int current, int total, const QString& filename);

 signals:
  void progress_update(int current, int total, const QString& filename);

 protected:
  // Starts the run; the panel base's cancellable progress run.
  virtual bool _start_batch_run(CancellableOperation operation, OnFinished on_finished,
                                OnError on_error, const QString& initial_status);

 private:
  // Sections of setup_ui.
  QGroupBox* make_input_group();
  QGroupBox* make_output_group();
  QGroupBox* make_files_group();
  QGroupBox* make_workflow_group();

  // The source rows: the files of the current folder.
  std::vector<std::filesystem::path> source_files() const;
  // The two input-folder browsers: captures, or photographs (`images`).
  void browse_input_folder(const QString& caption, const std::string& logged, bool images);
  // Stores a chosen folder as the default of `key` for the next start.
  void remember_folder(const char* key, const QString& folder);

  // The measurement types of the source's capture headers, looked up again
  // when the source changes.
  std::vector<std::filesystem::path> typed_files_;
  // From the start of a run until its outcome is reported.
  bool batch_running_ = false;
  std::map<std::filesystem::path, std::vector<std::string>> file_types_;
};

}  // namespace vx
