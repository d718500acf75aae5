#pragma once
// The interactive image viewer: one image array shown as a pixmap in a scene
// of its own (scene coordinates are the image's pixel coordinates: x to the
// right is the column, y downwards is the row), with overlays, the blue
// highlight of near-black pixels, zoom, the pixel read-out, a store of drawn
// regions of interest and seven mouse tools. The tools derive from ImageTool
// (image_tool.h) and have a file each, named after the tool.
#include <QGraphicsView>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/panel_interface.h"
#include "core/image.h"
#include "core/ordered_map.h"
#include "core/value.h"
#include "ui/viewer/image_canvas_pixels.h"
#include "ui/viewer/image_tool.h"

class QGraphicsItem;
class QGraphicsPixmapItem;
class QGraphicsScene;
class QKeyEvent;
class QMouseEvent;
class QPixmap;
class QWheelEvent;

Q_DECLARE_METATYPE(vx::PixelValue)

namespace vx {

// The kinds of tool a viewer can be switched to; the last four have no tool.
enum class ToolType {
  PAN_ZOOM,
  RECTANGLE_ROI,
  ELLIPSE_ROI,
  POLYGON_ROI,
  FREEHAND_ROI,
  POINT_SAMPLER,
  RECT_SAMPLER,
  ROI_SELECT,
  BRUSH,
  MEASURE,
  ZOOM_RECT,
};

// "pan_zoom", "rect_sampler", ...
std::string tool_type_text(ToolType t);
// The member with that text, if any.
std::optional<ToolType> tool_type_from_text(std::string_view text);
// "ToolType.RECT_SAMPLER", as log lines name a member.
std::string tool_type_repr(ToolType t);

// The drawable region shapes; their texts are the region types of add_roi.
enum class ROIType { RECTANGLE, ELLIPSE, POLYGON, FREEHAND };
std::string roi_type_text(ROIType t);

// One stored region of interest.
struct RoiRecord {
  QString type;                            // "rectangle", "ellipse", "polygon", "freehand"
  QVariant geometry;                       // QRectF, or QList<QPointF>
  QGraphicsItem* graphics_item = nullptr;  // its outline, owned by the scene
  QVariantMap metadata;
};
using RoiRef = std::shared_ptr<RoiRecord>;

// One region as plain values.
struct RoiExport {
  QString type;
  Value geometry;  // {"x", "y", "width", "height"}, [{"x", "y"}, ...] or a text
  QVariantMap metadata;
};

// The geometry of a roi_completed signal as the controller takes it:
// QRectF, QPointF, a list of QPointF or a list of QRectF; nothing for any
// other value.
std::optional<ViewerGeometry> to_viewer_geometry(const QVariant& geometry);

class InteractiveImageViewer : public QGraphicsView, public IImageViewer {
  Q_OBJECT

 public:
  explicit InteractiveImageViewer(QWidget* parent = nullptr);
  ~InteractiveImageViewer() override;

  // Tools and cursor.
  // Takes the flag and does nothing: the pixel read-out always runs.
  void set_pixel_value_display_enabled(bool enabled);
  std::string _format_pixel_value_text(int x, int y,
                                       const std::optional<PixelValue>& pixel_value) const;
  void set_tool(ToolType tool_type);
  // "rectangle", "ellipse", "polygon", "freehand", "points", "rects", in any
  // letter case; any other text selects the pan/zoom tool.
  void set_active_tool(const std::string& mode) override;
  void set_pick_cursor() override;
  void restore_cursor() override;
  // Keyboard focus, so that Escape reaches the viewer.
  void set_viewer_focus() override { setFocus(); }

  // The region-of-interest store. Ids count from 1 and are never reused.
  bool start_roi_drawing(const QString& roi_type = QStringLiteral("rectangle"));
  int add_roi(QString roi_type, QVariant geometry,
              std::optional<QVariantMap> metadata = std::nullopt);
  QGraphicsItem* _create_roi_graphics_item(const QString& roi_type, const QVariant& geometry);
  bool remove_roi(int roi_id);
  void clear_all_rois() override;
  RoiRef get_roi_data(int roi_id) const;
  OrderedMap<int, RoiRef> get_all_rois() const;
  bool select_roi(int roi_id);
  void _update_roi_selection_visual(int roi_id, bool selected);
  OrderedMap<int, RoiExport> export_rois_data() const;

  // Display. A picture that cannot be made ("out of memory", "unsupported
  // image format (r, c, n)") leaves the viewer as it was; the reason is
  // returned (nothing when the picture is shown).
  std::optional<std::string> set_image(
      const Image& array, const QString& image_name = QStringLiteral("Image"),
      const std::optional<Image>& visualization_overlay = std::nullopt, bool stretch = false);
  // set_image for the picture on show drawn anew (another stretch): when its
  // size is the same, the zoom and the scrolled place stay as they were.
  std::optional<std::string> redraw_image(const Image& array, const QString& image_name,
                                          const std::optional<Image>& visualization_overlay,
                                          bool stretch);
  void clear_image();
  void set_blue_mask_highlight(bool enabled);
  Image _apply_blue_highlight(const Image& image) const;
  bool is_blue_mask_highlight_enabled() const { return blue_mask_highlight_enabled_; }
  // Takes ownership of the item.
  void add_overlay_layer(const std::string& name, QGraphicsItem* graphics_item);
  void remove_overlay_layer(const std::string& name);
  void clear_overlays();
  void set_mask_overlay(const std::optional<Image>& mask, bool show = true);
  QGraphicsPixmapItem* _create_mask_graphics_item(const Image& mask);

  // Zoom and read-out.
  std::optional<PixelValue> get_pixel_value(int x, int y) const;
  void zoom_to_fit();
  void zoom_to_fit_contents();
  void zoom_to_actual_size();
  // Scales the view by `factor`, held within the zoom bounds: from 1/32 of
  // the whole-picture fit to 64 screen pixels per image pixel (or the fit,
  // for a picture smaller than that). A step never jumps back over a bound
  // the view is already beyond.
  void zoom_by(double factor);
  static constexpr double kZoomOutOfFit = 1.0 / 32.0;
  static constexpr double kLargestPixelScale = 64.0;

  // `why`, when given, gets the reason no picture was made.
  std::optional<QPixmap> _array_to_pixmap(const Image& array, bool stretch = false,
                                          std::string* why = nullptr) const;

  // State.
  QGraphicsScene& viewer_scene() const { return *scene_; }
  const std::optional<Image>& image_array() const { return image_array_; }
  const std::optional<Image>& original_image_array() const { return original_image_array_; }
  QGraphicsPixmapItem* image_item() const { return image_item_; }
  const OrderedMap<std::string, QGraphicsItem*>& image_layers() const { return image_layers_; }
  const QString& current_image_name() const { return current_image_name_; }
  const std::optional<Image>& visualization_metadata() const { return visualization_metadata_; }
  bool stretch() const { return stretch_; }
  ImageTool* tool(ToolType t) const;
  ImageTool* current_tool() const { return current_tool_; }
  const OrderedMap<int, RoiRef>& rois() const { return rois_; }
  int next_roi_id() const { return next_roi_id_; }
  std::optional<int> selected_roi_id() const { return selected_roi_id_; }

 signals:
  void roi_selected(const QString& roi_type, const QVariant& geometry);
  void roi_completed(const QString& roi_type, const QVariant& geometry,
                     const QVariantMap& metadata);
  void pixel_value_changed(int x, int y, const QVariant& value, const QString& text);
  void zoom_changed(double factor);
  void blue_mask_highlight_toggled(bool enabled);
  void pick_cancelled();
  void pick_count_changed(int count);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // The second press of a quick double click: a press like any other.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _setup_tools();
  template <class F>
  void guarded(const char* handler, F&& body);
  void press(QMouseEvent* event, const char* handler);
  // The display array with the stored overlay pasted in.
  Image blended(const Image& array, const Image& overlay, bool stretch) const;
  // The mask preview layer in sight over data images, hidden over curve
  // visualisations (as the colour overlay is).
  void show_preview_for_image();

  std::unique_ptr<QGraphicsScene> scene_;
  std::optional<Image> image_array_;
  std::optional<Image> original_image_array_;
  QGraphicsPixmapItem* image_item_ = nullptr;
  OrderedMap<std::string, QGraphicsItem*> image_layers_;
  QString current_image_name_ = QStringLiteral("Image");
  bool blue_mask_highlight_enabled_ = false;
  std::optional<Image> visualization_metadata_;
  bool stretch_ = false;
  std::map<ToolType, std::unique_ptr<ImageTool>> tools_;
  ImageTool* current_tool_ = nullptr;
  OrderedMap<int, RoiRef> rois_;
  int next_roi_id_ = 1;
  std::optional<int> selected_roi_id_;
};

}  // namespace vx
