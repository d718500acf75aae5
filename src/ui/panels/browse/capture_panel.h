#pragma once
// The data browser, the "Data" page of the pipeline tabs: the user chooses
// an instrument data folder (its "HDR_*.INF" capture headers are listed) or
// an image folder (its colour photographs), clicks a file to load it in the
// background, and reads the capture's raw metadata as key/value tables, one
// tab per source.
//
// The folder listing and the capture read run on the panel's worker behind
// the spinner; every change of the application state is made on the
// interface thread before or after them.
#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/value.h"
#include "ui/shell/panel_core.h"

class QGroupBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTableWidget;
class QBoxLayout;
class QResizeEvent;
class QTabWidget;
class QVBoxLayout;

namespace vx {

class DataBrowserPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  explicit DataBrowserPanel(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;
  // Does nothing: the panel follows the event bus and its own buttons.
  void refresh() override {}

  // ---- Folder browsing
  void _browse_folder();
  void _browse_image_folder();

  // ---- Lists, tables and loading
  void _on_folder_selected(const QString& folder, const QString& browse_mode);
  void _update_file_list(const std::filesystem::path& folder);
  void _update_file_list_by_mode(const std::filesystem::path& folder,
                                 const std::string& browse_mode);
  void _on_system_reset();
  void _on_capture_loaded();
  static QTableWidget* _make_metadata_table(const ValueMap& metadata_dict);
  void _on_file_selected(QListWidgetItem* item);
  // The folder's own "HDR_*.INF" files (any letter case), in Windows order.
  static std::vector<std::filesystem::path> _find_hdr_inf_files(
      const std::filesystem::path& folder);
  // The folder's own photographs (jpg, jpeg, png, tif, tiff, bmp, gif in any
  // letter case), each once, in Windows order.
  static std::vector<std::filesystem::path> _find_image_files(const std::filesystem::path& folder);
  void reset_panel_state();

  // A metadata value as its table cell shows it.
  static std::string metadata_cell_text(const Value& value);
  // What the user is told after a load when frame files hold fewer frames
  // than the header describes (each file and the frames found), or nothing.
  static std::optional<std::string> short_frame_files_text(const CaptureSet& capture);
  // What the user is told after a load when a later frame file of a type
  // replaced an earlier one (both files), or nothing.
  static std::optional<std::string> replaced_frame_files_text(const CaptureSet& capture);
  // Why the folder cannot be listed, or nothing when it can.
  static std::optional<std::string> folder_problem(const std::filesystem::path& folder);

  QPushButton* browse_button = nullptr;
  QPushButton* browse_image_button = nullptr;
  QLabel* folder_label = nullptr;
  QLabel* status_label = nullptr;
  QListWidget* file_list = nullptr;
  QLabel* file_list_placeholder = nullptr;
  QTabWidget* metadata_tabs = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Sections of setup_ui.
  void connect_event_bus();
  void add_folder_rows(QVBoxLayout* layout);
  QWidget* make_file_list();
  QGroupBox* make_metadata_group();

  // One browse of either kind.
  void browse(const std::string& mode);
  void load_file(const std::filesystem::path& path);
  void clear_metadata_tabs();

  // Lays the two browse buttons side by side, or one above the other when
  // the panel is too narrow for both.
  void fit_browse_row();

  QWidget* file_list_container_ = nullptr;
  QBoxLayout* browse_row_ = nullptr;
  // The listing the last browse made on the worker, used once by the
  // folder_selected handler for the same folder and mode.
  struct Listing {
    std::filesystem::path folder;
    std::string mode;
    std::vector<std::filesystem::path> files;
    std::optional<std::string> problem;  // the folder cannot be read
  };
  std::optional<Listing> prepared_listing_;
};

}  // namespace vx
