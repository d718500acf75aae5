#pragma once
// What the controller knows of the interface: panels and the analysis image
// viewer, seen through two small interfaces so that the controller links no
// widgets. The panel base class and the viewer implement them; tests use
// fakes.
//
// The controller keeps plain, non-owning pointers: a panel registers itself
// when it is built (Controller::register_panel) and unregisters in its
// destructor (Controller::unregister_panel). Every call the controller makes
// on these interfaces runs on the interface thread.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx {

class IImageViewer {
 public:
  virtual ~IImageViewer() = default;

  // "rectangle", "ellipse", "polygon", "freehand", "points", "rects" or
  // "pan_zoom"; any other name selects pan/zoom.
  virtual void set_active_tool(const std::string& name) = 0;
  // The cross cursor.
  virtual void set_pick_cursor() = 0;
  // Back to the default cursor.
  virtual void restore_cursor() = 0;
  // Removes every drawn region (region numbers keep counting).
  virtual void clear_all_rois() = 0;
  // Keyboard focus, so that Escape cancels a pick (QWidget::setFocus).
  virtual void set_viewer_focus() = 0;
};

class IPanel {
 public:
  virtual ~IPanel() = default;

  // The most-derived class's name as the program spells it: "StatusBarPanel",
  // "MasksBrowserPanel", "BatchModeWidget", ...
  virtual std::string panel_class_name() const = 0;
  // The dotted module path of the panel's class, from which its processing
  // mode follows (Controller::get_panel_mode):
  //   "verdexa.ui.analysis_mode.panels.masks_browser"  -> "analysis"
  //   "verdexa.ui.batchprocessing_mode.batch_panel"    -> "batch"
  //   "verdexa.ui.status_line"                         -> "all"
  virtual std::string panel_module_path() const = 0;

  // Redraws the panel from the application state. Failures reach the caller.
  virtual void refresh() {}
  // False only for an object that has no refresh of its own (it is then
  // reported in the log instead of refreshed).
  virtual bool has_refresh() const { return true; }

  // QWidget::setEnabled / setFocus of the panel.
  virtual void set_panel_enabled(bool enabled) = 0;
  virtual void set_panel_focus() {}

  // Whether the panel exposes an image viewer, and which: nullopt when it
  // has no such member; a member holding nullptr when it has one that shows
  // nothing yet. The controller takes the first panel exposing the member.
  virtual std::optional<IImageViewer*> image_viewer() const { return std::nullopt; }

  // The measurements panel's hook for selecting a default image after a
  // load; a panel offering it returns true from the first.
  virtual bool offers_auto_select_default_image() const { return false; }
  virtual void auto_select_default_image() {}
};

// Geometry the viewer reports when a drawing is completed, in image pixel
// coordinates (x to the right, y downward, origin at the top-left corner).
struct ViewerRect {
  double x = 0.0;  // left edge
  double y = 0.0;  // top edge
  double width = 0.0;
  double height = 0.0;
};
struct ViewerPoint {
  double x = 0.0;
  double y = 0.0;
};
// One rectangle ("rectangle", "ellipse"), one point, a list of points
// ("polygon", "freehand", "points") or a list of rectangles ("rects").
using ViewerGeometry =
    std::variant<ViewerRect, ViewerPoint, std::vector<ViewerPoint>, std::vector<ViewerRect>>;

}  // namespace vx
