#pragma once
// The analysis viewer panel: the analysis tab's one image viewer with a
// title row (Stretch, Blue Mask Highlight, zoom buttons) and an info row
// (what is shown, the pixel value under the mouse). It shows the image the
// measurement-images panel announces, lays the mask panel's preview over
// it on every refresh, and hands finished or cancelled picks on the viewer
// to the controller.
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <string>

#include "core/image.h"
#include "ui/shell/panel_core.h"

class QCheckBox;
class QLabel;
class QLayout;
class QPushButton;

namespace vx {

class InteractiveImageViewer;

class ResultsBrowserPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  // A selection as the panel displays it.
  struct ImageRecord {
    std::string measurement_type = "Unknown";  // the context's last part
    std::string image_key = "Unknown";
    Image image_data;                      // empty: no image
    std::string capture_name = "Unknown";  // the context's first part
    std::string context;
    std::optional<Image> visualization_overlay;
  };

  explicit ResultsBrowserPanel(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;
  // Lays the state's mask preview over the image, or removes it.
  void refresh() override;
  std::optional<IImageViewer*> image_viewer() const override;

  void _on_image_selected_from_event(const QString& context, const QString& image_name,
                                     const vx::Image& image_data,
                                     const std::optional<vx::Image>& viz_overlay = std::nullopt);
  void _display_image(const ImageRecord& image_info);
  void _update_pixel_value_display(int x, int y, const QVariant& pixel_value,
                                   const QString& formatted_text);
  void _toggle_stretch();
  void _toggle_blue_highlight();
  void _on_blue_highlight_toggled(bool enabled);
  void _on_viewer_roi_completed(const QString& roi_type, const QVariant& geometry,
                                const QVariantMap& metadata);
  void _on_pick_cancelled();
  void _update_mask_overlay();
  void _zoom_in();
  void _zoom_out();
  void _zoom_fit();
  void _zoom_fit_contents();
  // The viewer cleared, "No image selected", "Hover over image"; the held
  // image is forgotten, so a toggle cannot bring back an image of an
  // earlier capture. The check boxes keep their states.
  void _show_empty_state();
  void _show_error(const std::string& error_message);
  void reset_panel_state();

  // The viewer's region type for a pick interaction's mode.
  static std::string _mode_to_roi(const std::string& mode);

  std::optional<Image> _current_image;
  std::optional<Image> _current_viz_overlay;
  std::optional<std::string> _current_display_name;

  QCheckBox* stretch_checkbox = nullptr;
  QCheckBox* blue_highlight_checkbox = nullptr;
  QPushButton* zoom_out_btn = nullptr;
  QPushButton* zoom_fit_btn = nullptr;
  QPushButton* zoom_fit_contents_btn = nullptr;
  QPushButton* zoom_in_btn = nullptr;
  QLabel* info_label = nullptr;
  QLabel* pixel_value_label = nullptr;
  InteractiveImageViewer* image_viewer_widget = nullptr;

 private:
  // Sections of setup_ui.
  QLayout* make_title_row();
  QLayout* make_info_row();
  void connect_controls();

  // Re-renders the held image (toggles), keeping the zoom and the place.
  void show_held_image(bool stretch);
  // The status row says "Could not show <name>: <why>" for a picture the
  // viewer could not make, until it makes one.
  void say_whether_shown(const std::string& display_name, const std::optional<std::string>& failed);

  std::optional<std::string> _picture_error;
};

}  // namespace vx
