#pragma once
// The program's one top-level window: menus, the mode tabs ("Analysis
// Mode" with the three analysis panels in splitters, "Batch Mode" with the
// batch window), the maker logo in the tab bar's corner and the status row.
// Changing the mode page resets the work in progress, so a click on the
// other page asks first when there is any. The window also greets the user
// after the first show and asks before it closes.
#include <QMainWindow>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/build_profile.h"
#include "ui/shell/shell_plugins.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace vx {

class Controller;
class StatusBarPanel;

// "Verdexa", the client part, the channel part, " - v" and the version.
std::string main_window_title(const std::string& client_name, const std::string& update_channel);

struct MainWindowOptions {
  ShellPlugins plugins = default_shell_plugins();
  std::string client_name = std::string(build_profile::CLIENT_NAME);
  std::string update_channel = std::string(build_profile::UPDATE_CHANNEL);
  // The user's home folder (throws when it cannot be found).
  std::function<std::string()> home_folder;
  int welcome_delay_ms = 100;
  int welcome_close_ms = 5000;
  int update_check_delay_ms = 2000;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(Controller& controller, MainWindowOptions options = {});
  ~MainWindow() override;

  // Construction pieces.
  void setup_menubar();
  void setup_app_window_with_tabs(QVBoxLayout* parent_layout);
  QWidget* create_analysis_mode_tab();
  QWidget* create_batch_mode_tab();
  QWidget* create_file_watcher_mode_tab();
  void setup_analysis_content(QVBoxLayout* parent_layout);
  void setup_status_line(QVBoxLayout* parent_layout);

  // Mode switching. A press that will not change the page (another button
  // than the left one, the current tab, no tab) asks nothing.
  void _on_tab_clicked(int clicked_index);
  // Asks before work in progress is cleared; true to go on.
  bool _confirm_mode_change(int index);
  void _on_tab_changed(int new_index);
  void _apply_tab_change(int index);
  void initialize_default_workflow();

  // Launchers.
  void show_configuration();
  void show_product_catalogue();
  void show_logs();
  void _show_simple_logs_fallback();
  void show_about();
  void check_for_updates();
  void _start_background_update_check();
  // Shows the update button with the offered version.
  void _on_update_available(const QString& version);

  // Start-up configuration.
  void load_startup_configuration();
  std::string get_default_input_folder() const;
  std::string get_default_results_folder() const;

  void _show_welcome_message();
  // Says in the status row that the log file could not be written
  // (`reason`), the file and what it means in its tool tip.
  void _show_log_write_failure(const std::string& reason);

  Controller& controller;
  bool _welcome_shown = false;
  bool _force_quit = false;
  bool _allow_tab_change = true;
  bool _tab_pressed = false;  // the coming page change follows a press on the tab bar
  Qt::MouseButton _tab_press_button = Qt::NoButton;  // of the press being handled
  bool _exit_question_open = false;
  QTabWidget* main_tab_widget = nullptr;
  QWidget* pipeline_panel = nullptr;
  QWidget* measurements_images_panel = nullptr;
  QWidget* result_panel_panel = nullptr;
  QWidget* batch_mode_widget = nullptr;
  StatusBarPanel* status_panel = nullptr;
  QLabel* log_failure_label = nullptr;  // hidden while the log file is written
  QPushButton* _update_menu_btn = nullptr;
  std::optional<std::string> default_input_folder;
  std::optional<std::string> default_results_folder;

 public slots:
  void _on_config_changed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Tab on the analysis page follows the layout (see focus_chain).
  bool focusNextPrevChild(bool next) override;
  // Enter presses a focused button as Space does.
  void keyPressEvent(QKeyEvent* event) override;

 public:
  // The analysis page's Tab stops in order: the mode tabs, the left pane,
  // the right pane's upper then lower part, the status row; top to bottom
  // within each, rows left to right.
  std::vector<QWidget*> focus_chain() const;

 private:
  MainWindowOptions options_;
  QWidget* analysis_page_ = nullptr;
  QWidget* left_pane_ = nullptr;
  QWidget* right_top_pane_ = nullptr;
  QWidget* right_bottom_pane_ = nullptr;
};

}  // namespace vx
