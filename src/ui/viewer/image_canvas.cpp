/*
 * Shows one image in a graphics scene, with drawn regions and named overlay layers above it, and
 * passes mouse input to the current tool. A picture comes in through set_image, which converts it
 * to a pixmap before it touches any state; tools hand finished shapes to add_roi, which keeps a
 * record beside the scene item. The scene owns the items, while the region records, the layer map
 * and the tools only point to them, so clear_image has to reset those pointers along with the
 * scene. Event handlers run inside guarded(), and most other operations log their failures and
 * report them by return value.
 */
#include "ui/viewer/image_canvas.h"

#include <QAbstractGraphicsShapeItem>
#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "capture/measurement_core.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/viewer/ellipse_roi_tool.h"
#include "ui/viewer/freehand_roi_tool.h"
#include "ui/viewer/multi_rect_sampler_tool.h"
#include "ui/viewer/pan_zoom_tool.h"
#include "ui/viewer/point_sampler_tool.h"
#include "ui/viewer/polygon_roi_tool.h"
#include "ui/viewer/rectangle_roi_tool.h"

namespace vx {

namespace {

// What a viewer says of a picture it could not allocate.
constexpr const char* kOutOfMemory = "out of memory";

// Both text tables are indexed by the enumerator's number, so their order must match that of
// ToolType. A new tool needs an entry in each of them and in kAllTools, which tool_type_from_text
// searches.
constexpr const char* kToolTexts[] = {
    "pan_zoom",     "rectangle_roi", "ellipse_roi", "polygon_roi", "freehand_roi", "point_sampler",
    "rect_sampler", "roi_select",    "brush",       "measure",     "zoom_rect"};
constexpr const char* kToolNames[] = {
    "PAN_ZOOM",     "RECTANGLE_ROI", "ELLIPSE_ROI", "POLYGON_ROI", "FREEHAND_ROI", "POINT_SAMPLER",
    "RECT_SAMPLER", "ROI_SELECT",    "BRUSH",       "MEASURE",     "ZOOM_RECT"};
constexpr ToolType kAllTools[] = {
    ToolType::PAN_ZOOM,     ToolType::RECTANGLE_ROI, ToolType::ELLIPSE_ROI,  ToolType::POLYGON_ROI,
    ToolType::FREEHAND_ROI, ToolType::POINT_SAMPLER, ToolType::RECT_SAMPLER, ToolType::ROI_SELECT,
    ToolType::BRUSH,        ToolType::MEASURE,       ToolType::ZOOM_RECT};

const QString kRectangle = QStringLiteral("rectangle");
const QString kEllipse = QStringLiteral("ellipse");
const QString kPolygon = QStringLiteral("polygon");
const QString kFreehand = QStringLiteral("freehand");
const std::string kMaskPreview = "mask_preview";

std::string s(const QString& q) { return q.toStdString(); }

std::string type_name(const QVariant& v) {
  // An invalid variant has no type to name; the result is meant for log lines and for the last
  // resort of export_rois_data.
  if (!v.isValid()) return "None";
  const char* name = v.typeName();
  return name ? name : "unknown";
}

bool is_point(const QVariant& v) {
  return v.metaType() == QMetaType::fromType<QPointF>() ||
         v.metaType() == QMetaType::fromType<QPoint>();
}

// The elements of a list geometry, or nothing when it is not a list.
std::optional<QVariantList> list_items(const QVariant& g) {
  if (!g.isValid()) return std::nullopt;
  // A typed point list is unpacked by hand, so callers see the same list of variants whichever of
  // the two forms the geometry came in.
  if (g.metaType() == QMetaType::fromType<QList<QPointF>>()) {
    QVariantList out;
    for (const QPointF& p : g.value<QList<QPointF>>()) out.push_back(QVariant::fromValue(p));
    return out;
  }
  const QMetaType t = g.metaType();
  // Text is turned away before the general conversion is tried, so a string never passes for a
  // list of points.
  if (t == QMetaType::fromType<QString>() || t == QMetaType::fromType<QByteArray>()) {
    return std::nullopt;
  }
  if (!g.canConvert<QVariantList>()) return std::nullopt;
  return g.value<QVariantList>();
}

// Truncation toward zero, held to the int range.
int trunc_to_int(double v) {
  // Only NaN differs from itself. For other values the fraction is cut off: 3.7 gives 3 and -3.7
  // gives -3.
  if (!(v == v)) return 0;
  const double t = std::trunc(v);
  // The limits are tested before the cast, because casting a double outside the int range is
  // undefined.
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(t);
}

// An owning QImage holding a copy of an 8-bit image's rows.
QImage qimage_of(const Image& u8, QImage::Format format) {
  const int rows = u8.rows(), cols = u8.cols();
  const size_t row_bytes = static_cast<size_t>(cols) * static_cast<size_t>(u8.channels());
  QImage out(cols, rows, format);
  // Qt gives a null image when it cannot allocate one.
  if (out.isNull()) throw std::bad_alloc();
  // Copied row by row because QImage pads each scan line to a multiple of 4 bytes: 5 RGB pixels
  // fill 15 bytes of a 16-byte line, so one copy of the whole block would shift the rows.
  for (int r = 0; r < rows; ++r) std::memcpy(out.scanLine(r), u8.row<uint8_t>(r), row_bytes);
  return out;
}

}  // namespace

std::string tool_type_text(ToolType t) { return kToolTexts[static_cast<int>(t)]; }

std::optional<ToolType> tool_type_from_text(std::string_view text) {
  // The match is exact and case-sensitive; text outside the table gives nothing rather than a
  // default tool.
  for (ToolType t : kAllTools)
    if (text == kToolTexts[static_cast<int>(t)]) return t;
  return std::nullopt;
}

std::string tool_type_repr(ToolType t) {
  return std::string("ToolType.") + kToolNames[static_cast<int>(t)];
}

std::string roi_type_text(ROIType t) {
  switch (t) {
    case ROIType::RECTANGLE: return "rectangle";
    case ROIType::ELLIPSE: return "ellipse";
    case ROIType::POLYGON: return "polygon";
    case ROIType::FREEHAND: return "freehand";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

std::optional<ViewerGeometry> to_viewer_geometry(const QVariant& geometry) {
  // The stored type has to match exactly, with no conversion: a QRect, a QPoint or a list of
  // variants gives nothing, although list_items would accept the last.
  const QMetaType t = geometry.metaType();
  const auto rect = [](const QRectF& r) { return ViewerRect{r.x(), r.y(), r.width(), r.height()}; };
  const auto point = [](const QPointF& p) { return ViewerPoint{p.x(), p.y()}; };
  if (t == QMetaType::fromType<QRectF>()) return rect(geometry.toRectF());
  if (t == QMetaType::fromType<QPointF>()) return point(geometry.toPointF());
  if (t == QMetaType::fromType<QList<QPointF>>()) {
    std::vector<ViewerPoint> out;
    for (const QPointF& p : geometry.value<QList<QPointF>>()) out.push_back(point(p));
    return out;
  }
  if (t == QMetaType::fromType<QList<QRectF>>()) {
    std::vector<ViewerRect> out;
    for (const QRectF& r : geometry.value<QList<QRectF>>()) out.push_back(rect(r));
    return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- viewer

InteractiveImageViewer::InteractiveImageViewer(QWidget* parent)
    : QGraphicsView(parent), scene_(std::make_unique<QGraphicsScene>()) {
  // The view does not take ownership of its scene; scene_ does, which is why the destructor takes
  // them apart in a fixed order.
  setScene(scene_.get());
  _setup_tools();
  setRenderHint(QPainter::Antialiasing);
  setRenderHint(QPainter::SmoothPixmapTransform);
  setDragMode(QGraphicsView::RubberBandDrag);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Moves without a button reach the read-out: they arrive at the viewport.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  setAccessibleName(QStringLiteral("Image viewer"));
  setAccessibleDescription(
      QStringLiteral("Shows the selected image; Ctrl and the mouse wheel zoom, Escape cancels a "
                     "pick, the arrow keys scroll"));
  // Needs the tools made by _setup_tools above; without them the lookup would find nothing and the
  // viewer would start without a tool.
  set_tool(ToolType::PAN_ZOOM);
}

InteractiveImageViewer::~InteractiveImageViewer() {
  // The tools go first, while the viewer they refer to and its scene still exist. Then the view
  // lets go of the scene before the scene is destroyed.
  current_tool_ = nullptr;
  tools_.clear();
  setScene(nullptr);
  scene_.reset();
}

void InteractiveImageViewer::_setup_tools() {
  // ROI_SELECT, BRUSH, MEASURE and ZOOM_RECT get no object here. tool() returns null for them, and
  // set_tool then leaves the viewer without a current tool, so mouse events go to QGraphicsView
  // alone.
  tools_[ToolType::PAN_ZOOM] = std::make_unique<PanZoomTool>(*this);
  tools_[ToolType::RECTANGLE_ROI] = std::make_unique<RectangleROITool>(*this);
  tools_[ToolType::ELLIPSE_ROI] = std::make_unique<EllipseROITool>(*this);
  tools_[ToolType::POLYGON_ROI] = std::make_unique<PolygonROITool>(*this);
  tools_[ToolType::FREEHAND_ROI] = std::make_unique<FreehandROITool>(*this);
  tools_[ToolType::POINT_SAMPLER] = std::make_unique<PointSamplerTool>(*this);
  tools_[ToolType::RECT_SAMPLER] = std::make_unique<MultiRectSamplerTool>(*this);
}

ImageTool* InteractiveImageViewer::tool(ToolType t) const {
  const auto it = tools_.find(t);
  return it == tools_.end() ? nullptr : it->second.get();
}

void InteractiveImageViewer::set_pixel_value_display_enabled(bool) {}

std::string InteractiveImageViewer::_format_pixel_value_text(
    int x, int y, const std::optional<PixelValue>& pixel_value) const {
  try {
    return format_pixel_value_text(x, y, pixel_value);
  } catch (const std::exception& e) {
    logger.error(std::string("InteractiveImageViewer._format_pixel_value_text: Error formatting "
                             "text - ") +
                 e.what());
    // A plain text without the value, so that a formatting error does not cost the read-out its
    // position.
    return "XY: (" + std::to_string(x) + ", " + std::to_string(y) +
           ")\tFile: " + s(current_image_name_) + "\tError reading value";
  }
}

void InteractiveImageViewer::set_tool(ToolType tool_type) {
  ImageTool* previous = current_tool_;
  // Choosing the tool that is already current also goes through here: it is deactivated and
  // activated again, which drops a half-drawn shape.
  if (previous) previous->deactivate();
  // A receiver of a signal emitted while deactivating may have switched
  // tools already; that tool steps down too.
  if (current_tool_ && current_tool_ != previous) current_tool_->deactivate();
  current_tool_ = tool(tool_type);
  if (current_tool_) current_tool_->activate();
}

void InteractiveImageViewer::set_active_tool(const std::string& mode) {
  static const std::pair<const char*, ToolType> table[] = {
      {"rectangle", ToolType::RECTANGLE_ROI}, {"ellipse", ToolType::ELLIPSE_ROI},
      {"polygon", ToolType::POLYGON_ROI},     {"freehand", ToolType::FREEHAND_ROI},
      {"points", ToolType::POINT_SAMPLER},    {"rects", ToolType::RECT_SAMPLER},
      {"pan_zoom", ToolType::PAN_ZOOM}};
  const QString lower = QString::fromStdString(mode).toLower();
  // An unknown mode falls back to panning, unlike start_roi_drawing, which refuses an unknown type
  // and leaves the current tool in place.
  ToolType chosen = ToolType::PAN_ZOOM;
  for (const auto& [text, type] : table) {
    if (lower == QLatin1String(text)) chosen = type;
  }
  set_tool(chosen);
}

void InteractiveImageViewer::set_pick_cursor() { setCursor(Qt::CrossCursor); }

void InteractiveImageViewer::restore_cursor() { unsetCursor(); }

// ---------------------------------------------------------------- regions

bool InteractiveImageViewer::start_roi_drawing(const QString& roi_type) {
  try {
    static const std::pair<const char*, ToolType> table[] = {{"rectangle", ToolType::RECTANGLE_ROI},
                                                             {"ellipse", ToolType::ELLIPSE_ROI},
                                                             {"polygon", ToolType::POLYGON_ROI},
                                                             {"freehand", ToolType::FREEHAND_ROI}};
    const QString lower = roi_type.toLower();
    std::optional<ToolType> member;
    for (const auto& [text, type] : table)
      if (lower == QLatin1String(text)) member = type;
    if (!member) {
      logger.warning("InteractiveImageViewer.start_roi_drawing: Unknown ROI type '" + s(roi_type) +
                     "'. Valid types: ['rectangle', 'ellipse', 'polygon', 'freehand']");
      return false;
    }
    // Checked before set_tool, which would otherwise step the current tool down and put nothing in
    // its place.
    if (!tool(*member)) {
      logger.error("InteractiveImageViewer.start_roi_drawing: ROI tool " + tool_type_repr(*member) +
                   " not available");
      return false;
    }
    set_tool(*member);
    std::string instruction = "Click and drag to draw";
    if (roi_type == kRectangle || roi_type == kEllipse) {
      instruction = "Left-click and drag";
    } else if (roi_type == kPolygon) {
      instruction = "Click points (right-click to finish)";
    }
    logger.info("InteractiveImageViewer.start_roi_drawing: Started " + s(roi_type) +
                " ROI drawing. " + instruction);
    return true;
  } catch (const std::exception& e) {
    logger.error(
        std::string("InteractiveImageViewer.start_roi_drawing: Error starting ROI drawing - ") +
        e.what());
    return false;
  }
}

int InteractiveImageViewer::add_roi(QString roi_type, QVariant geometry,
                                    std::optional<QVariantMap> metadata) {
  try {
    // The number is used up even if no item can be made, so an id is not given out twice: if
    // region 4 fails, the next one is 5.
    const int id = next_roi_id_++;
    QGraphicsItem* item = _create_roi_graphics_item(roi_type, geometry);
    if (!item) {
      logger.warning("InteractiveImageViewer.add_roi: Failed to create graphics item for " +
                     s(roi_type));
      return -1;
    }
    auto record = std::make_shared<RoiRecord>();
    record->type = roi_type;
    record->geometry = geometry;
    // The scene owns the item; the record only points to it, and clear_image sets this pointer to
    // null before the scene destroys its items.
    record->graphics_item = item;
    if (metadata && !metadata->isEmpty()) record->metadata = *metadata;
    // Stored before roi_completed goes out, so that a receiver already finds the region in the
    // store. A receiver may also remove it again, in which case the returned id no longer leads to
    // a record.
    rois_[id] = record;
    // Receivers may clear the store or the scene: they get copies.
    const QVariantMap stored_metadata = record->metadata;
    emit roi_completed(roi_type, geometry, stored_metadata);
    logger.info("InteractiveImageViewer.add_roi: Added " + s(roi_type) + " ROI with ID " +
                std::to_string(id));
    return id;
  } catch (const std::exception& e) {
    logger.error(std::string("InteractiveImageViewer.add_roi: Error adding ROI - ") + e.what());
    return -1;
  }
}

QGraphicsItem* InteractiveImageViewer::_create_roi_graphics_item(const QString& roi_type,
                                                                 const QVariant& geometry) {
  const std::string prefix = "InteractiveImageViewer._create_roi_graphics_item: ";
  try {
    const QPen pen = palette_pen(BrenlowColors::RED, 2);
    const bool is_rect = geometry.metaType() == QMetaType::fromType<QRectF>();
    // Both shapes are described by their bounding rectangle, and only a QRectF is accepted.
    if (roi_type == kRectangle || roi_type == kEllipse) {
      if (!is_rect) {
        logger.warning(prefix + "Expected QRectF for " + s(roi_type) + ", got " +
                       type_name(geometry));
        return nullptr;
      }
      if (roi_type == kRectangle) return scene_->addRect(geometry.toRectF(), pen);
      return scene_->addEllipse(geometry.toRectF(), pen);
    }
    if (roi_type == kPolygon || roi_type == kFreehand) {
      const std::optional<QVariantList> items = list_items(geometry);
      if (!items || items->isEmpty()) {
        logger.warning(prefix + "Expected non-empty list for " + s(roi_type) + ", got " +
                       type_name(geometry));
        return nullptr;
      }
      QList<QPointF> points;
      for (const QVariant& v : *items) {
        // The exception ends in the handler below and gives null. Nothing has been added to the
        // scene by then, because all points are read before the path is made.
        if (!is_point(v))
          throw TypeError("A " + s(roi_type) + " holds an item that is not a point");
        points.push_back(v.toPointF());
      }
      QPainterPath path;
      path.moveTo(points.front());
      for (qsizetype i = 1; i < points.size(); ++i) path.lineTo(points[i]);
      // A polygon is closed by a line back to its first point: A, B, C is drawn as A-B-C-A. With
      // two points that line would only retrace the first, and a freehand stroke stays open.
      if (roi_type == kPolygon && points.size() > 2) path.lineTo(points.front());
      return scene_->addPath(path, pen);
    }
    logger.warning(prefix + "Unknown ROI type '" + s(roi_type) + "'");
    return nullptr;
  } catch (const std::exception& e) {
    logger.error(prefix + "Error creating graphics item - " + e.what());
    return nullptr;
  }
}

bool InteractiveImageViewer::remove_roi(int roi_id) {
  try {
    const auto it = rois_.find(roi_id);
    if (it == rois_.end()) {
      logger.warning("InteractiveImageViewer.remove_roi: ROI " + std::to_string(roi_id) +
                     " not found");
      return false;
    }
    // The shared pointer is copied before the erase; a reference into the map would be gone by the
    // time the item is dropped.
    const RoiRef record = it->second;
    rois_.erase(roi_id);
    drop_item(record->graphics_item);
    // A selection must not go on naming a region that no longer exists.
    if (selected_roi_id_ == roi_id) selected_roi_id_.reset();
    logger.info("InteractiveImageViewer.remove_roi: Removed ROI " + std::to_string(roi_id));
    return true;
  } catch (const std::exception& e) {
    logger.error("InteractiveImageViewer.remove_roi: Error removing ROI " + std::to_string(roi_id) +
                 " - " + e.what());
    return false;
  }
}

void InteractiveImageViewer::clear_all_rois() {
  try {
    // The ids are gathered first because remove_roi erases from the map, which must not happen
    // while it is being iterated.
    std::vector<int> ids;
    ids.reserve(rois_.size());
    for (const auto& [id, record] : rois_) ids.push_back(id);
    for (int id : ids) remove_roi(id);
    logger.info("InteractiveImageViewer.clear_all_rois: Cleared " + std::to_string(ids.size()) +
                " ROIs");
  } catch (const std::exception& e) {
    logger.error(std::string("InteractiveImageViewer.clear_all_rois: Error clearing ROIs - ") +
                 e.what());
  }
}

RoiRef InteractiveImageViewer::get_roi_data(int roi_id) const {
  const auto it = rois_.find(roi_id);
  // The record is shared, not copied: the holder sees later changes, such as the item pointer
  // going null when the image is cleared. An unknown id gives null.
  return it == rois_.end() ? nullptr : it->second;
}

// The map is a copy, so the caller may remove regions while walking through it, but its entries
// are the same shared records.
OrderedMap<int, RoiRef> InteractiveImageViewer::get_all_rois() const { return rois_; }

bool InteractiveImageViewer::select_roi(int roi_id) {
  try {
    if (rois_.find(roi_id) == rois_.end()) {
      logger.warning("InteractiveImageViewer.select_roi: ROI " + std::to_string(roi_id) +
                     " not found");
      return false;
    }
    // The earlier selection goes back to the red pen before the new one turns amber. In this order
    // selecting the same region again leaves it amber.
    if (selected_roi_id_ && rois_.find(*selected_roi_id_) != rois_.end()) {
      _update_roi_selection_visual(*selected_roi_id_, false);
    }
    selected_roi_id_ = roi_id;
    _update_roi_selection_visual(roi_id, true);
    logger.debug("InteractiveImageViewer.select_roi: Selected ROI " + std::to_string(roi_id));
    return true;
  } catch (const std::exception& e) {
    logger.error("InteractiveImageViewer.select_roi: Error selecting ROI " +
                 std::to_string(roi_id) + " - " + e.what());
    return false;
  }
}

void InteractiveImageViewer::_update_roi_selection_visual(int roi_id, bool selected) {
  try {
    const auto it = rois_.find(roi_id);
    // A record can outlive its item, so a null pointer means there is nothing to repaint.
    if (it == rois_.end() || !it->second->graphics_item) return;
    const QPen pen =
        selected ? palette_pen(BrenlowColors::AMBER, 3) : palette_pen(BrenlowColors::RED, 2);
    // Rectangle, ellipse and path items share this Qt base class, which is where the pen lives, so
    // one cast serves all the region types.
    if (auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(it->second->graphics_item)) {
      shape->setPen(pen);
    }
  } catch (const std::exception& e) {
    logger.error(
        std::string(
            "InteractiveImageViewer._update_roi_selection_visual: Error updating visual - ") +
        e.what());
  }
}

OrderedMap<int, RoiExport> InteractiveImageViewer::export_rois_data() const {
  try {
    OrderedMap<int, RoiExport> out;
    for (const auto& [id, record] : rois_) {
      const QVariant& g = record->geometry;
      Value geometry;
      // A rectangle or ellipse becomes a map of four numbers: QRectF(10, 20, 30, 40) gives x 10, y
      // 20, width 30, height 40. The record's type tells the two shapes apart.
      if (g.metaType() == QMetaType::fromType<QRectF>()) {
        const QRectF r = g.toRectF();
        ValueMap m;
        m["x"] = r.x();
        m["y"] = r.y();
        m["width"] = r.width();
        m["height"] = r.height();
        geometry = Value(std::move(m));
      } else if (const auto items = list_items(g)) {
        ValueList points;
        for (const QVariant& v : *items) {
          // An item that is not a point is skipped here, while _create_roi_graphics_item refuses
          // the whole list because of it.
          if (!is_point(v)) continue;
          const QPointF p = v.toPointF();
          ValueMap m;
          m["x"] = p.x();
          m["y"] = p.y();
          points.push_back(Value(std::move(m)));
        }
        geometry = Value(std::move(points));
      } else {
        // Any other geometry is exported as its text or, where it has none, as the name of its
        // type.
        geometry = Value(g.isValid() && !g.toString().isEmpty() ? s(g.toString()) : type_name(g));
      }
      out[id] = RoiExport{record->type, std::move(geometry), record->metadata};
    }
    return out;
  } catch (const std::exception& e) {
    logger.error(
        std::string("InteractiveImageViewer.export_rois_data: Error exporting ROI data - ") +
        e.what());
    // A failure gives an empty map, not the regions exported up to that point.
    return {};
  }
}

// ---------------------------------------------------------------- display

Image InteractiveImageViewer::blended(const Image& array, const Image& overlay,
                                      bool stretch) const {
  return paste_overlay(normalize_image_to_uint8(array, stretch), overlay);
}

std::optional<std::string> InteractiveImageViewer::set_image(
    const Image& array, const QString& image_name,
    const std::optional<Image>& visualization_overlay, bool stretch) {
  const std::string prefix = "InteractiveImageViewer.set_image: ";
  const std::string name = s(image_name);
  logger.info(prefix + "CALLED with image_name='" + name + "'");
  logger.debug(prefix + "Image shape=" + array.shape_text() +
               ", dtype=" + dtype_name(array.dtype()));
  logger.debug(prefix + "Current image_item exists=" + text::boolean(image_item_ != nullptr));
  if (visualization_overlay) {
    logger.info(prefix + "Received visualization overlay with shape " +
                visualization_overlay->shape_text());
  }

  // The picture is made first; the viewer's state changes only once it exists.
  // A deferred image is made into the picture block by block of rows (or,
  // stretched, made for it and not kept): the picture is the one copy the
  // viewer holds.
  std::string why;
  std::optional<QPixmap> pixmap;
  try {
    Image display = stretch ? array.read_once() : array;
    // An overlay belongs on the photographed image; on a picture that is itself a visualisation it
    // is not pasted. It is still remembered below, whether or not it was blended.
    if (visualization_overlay && !is_visualisation(name)) {
      logger.debug(prefix + "Blending visualization overlay for '" + name + "'");
      display = blended(display, *visualization_overlay, stretch);
    }
    logger.debug(prefix + "Converting array to pixmap");
    pixmap = _array_to_pixmap(display, stretch, &why);
  } catch (const std::bad_alloc&) {
    why = kOutOfMemory;
  }
  if (!pixmap || pixmap->isNull()) {
    logger.error(prefix + "FAILED - pixmap is None or null for '" + name + "'" +
                 (why.empty() ? "" : ": " + why));
    // A returned text is the reason of the failure and nothing means success. At this point the
    // earlier image is still shown and stored.
    return why.empty() ? kOutOfMemory : why;
  }
  logger.debug(prefix + "Pixmap created successfully, size=" + std::to_string(pixmap->width()) +
               "x" + std::to_string(pixmap->height()));

  stretch_ = stretch;
  // Kept apart from the image, so that set_blue_mask_highlight can blend it again over the changed
  // picture.
  visualization_metadata_ = visualization_overlay;
  // Images are never written in place: the array itself is kept.
  original_image_array_ = array;
  image_array_ = array;
  current_image_name_ = image_name;
  // Must follow the new name, because it decides from current_image_name_ whether the mask preview
  // is visible.
  show_preview_for_image();
  // The highlight was worked out for the earlier image and ends with it. The signal about it waits
  // until the new picture is in place, so a receiver finds the viewer in its new state.
  const bool highlight_was_on = blue_mask_highlight_enabled_;
  blue_mask_highlight_enabled_ = false;

  if (image_item_) {
    logger.debug(prefix + "Removing existing image_item from scene");
    drop_item(image_item_);
  }
  logger.debug(prefix + "Adding new pixmap to scene");
  image_item_ = scene_->addPixmap(*pixmap);
  // Beneath everything else in the scene: a new picture must not hide the
  // mask preview or the drawn regions, which stay in place.
  image_item_->setZValue(-1);
  // One scene unit is one image pixel, so region coordinates can be read directly as image
  // coordinates.
  scene_->setSceneRect(QRectF(0, 0, pixmap->width(), pixmap->height()));
  logger.debug(prefix + "Calling fitInView()");
  fitInView(scene_->sceneRect(), Qt::KeepAspectRatio);
  logger.debug(prefix + "Calling update() and repaint() to force refresh");
  update();
  viewport()->update();
  repaint();
  if (highlight_was_on) {
    logger.debug(prefix + "Cleared blue highlight");
    emit blue_mask_highlight_toggled(false);
  }
  logger.info(prefix + "COMPLETED successfully for '" + name + "'");
  return std::nullopt;
}

std::optional<std::string> InteractiveImageViewer::redraw_image(
    const Image& array, const QString& image_name,
    const std::optional<Image>& visualization_overlay, bool stretch) {
  // The view is noted before set_image, which fits the picture to the window and so loses zoom and
  // scroll position.
  const QTransform view = transform();
  const QRectF picture = scene_->sceneRect();
  const int across = horizontalScrollBar()->value();
  const int down = verticalScrollBar()->value();
  std::optional<std::string> failed = set_image(array, image_name, visualization_overlay, stretch);
  // Only a picture of the same size can be looked at from the same place.
  if (failed || scene_->sceneRect() != picture) return failed;
  // The transform comes first because the scroll bars take their ranges from the scaled scene; a
  // position set earlier could be cut to the wrong range.
  setTransform(view);
  horizontalScrollBar()->setValue(across);
  verticalScrollBar()->setValue(down);
  return std::nullopt;
}

void InteractiveImageViewer::clear_image() {
  // The points or rectangles of a pick go with the scene: their count too.
  const int picked = current_tool_ ? current_tool_->pick_count() : 0;
  // Tools and outside holders of region records must not touch the items
  // that clearing the scene destroys.
  for (auto& [type, t] : tools_) t->on_scene_cleared();
  for (auto& [id, record] : rois_) record->graphics_item = nullptr;
  // This deletes the items in the scene, the picture and the overlay layers included. The pointers
  // to them are therefore only dropped below; deleting them again would free the same memory
  // twice.
  scene_->clear();
  image_array_.reset();
  original_image_array_.reset();
  image_item_ = nullptr;
  current_image_name_ = QStringLiteral("Image");
  image_layers_.clear();
  rois_.clear();
  selected_roi_id_.reset();
  const bool highlight_was_on = blue_mask_highlight_enabled_;
  blue_mask_highlight_enabled_ = false;
  resetTransform();
  // Nothing to scroll to: the empty view has no scroll bars.
  scene_->setSceneRect(QRectF());
  if (highlight_was_on) emit blue_mask_highlight_toggled(false);
  // The signals come last, when the viewer is already empty, so a receiver that asks it for an
  // image or regions gets a settled answer.
  if (picked > 0) emit pick_count_changed(0);
}

std::optional<QPixmap> InteractiveImageViewer::_array_to_pixmap(const Image& array, bool stretch,
                                                                std::string* why) const {
  const std::string prefix = "InteractiveImageViewer._array_to_pixmap: ";
  // Passes the reason on if the caller wants one and gives the empty result in the same step; why
  // may be null.
  const auto failed = [why](const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  try {
    // After this the data has 8 bits per channel, so only the number of channels is left to choose
    // the format: 1 for grey, 3 for RGB.
    const Image u8 = normalize_image_to_uint8(array, stretch);
    QImage picture;
    if (u8.channels() == 1) {
      picture = qimage_of(u8, QImage::Format_Grayscale8);
    } else if (u8.channels() == 3) {
      picture = qimage_of(u8, QImage::Format_RGB888);
    } else {
      logger.warning(prefix + "Unsupported image format - shape: " + array.shape_text());
      return failed("unsupported image format " + array.shape_text());
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(picture));
    // Converting to a pixmap can fail without an exception; a null result is then reported as lack
    // of memory.
    if (pixmap.isNull()) return failed(kOutOfMemory);
    return pixmap;
  } catch (const std::bad_alloc&) {
    logger.error(prefix + "Failed to convert array to pixmap - out of memory for " +
                 array.shape_text());
    return failed(kOutOfMemory);
  } catch (const std::exception& e) {
    logger.error(prefix + "Failed to convert array to pixmap - " + e.what());
    return failed(e.what());
  }
}

void InteractiveImageViewer::set_blue_mask_highlight(bool enabled) {
  if (!original_image_array_) return;
  const std::string prefix = "InteractiveImageViewer.set_blue_mask_highlight: ";
  // Nothing changes until the new array exists; a failure leaves the
  // highlight as it was and says so through the signal.
  try {
    // Starts from the original array each time, not from the one on show. Switching off therefore
    // restores the exact pixels, and switching on twice does not highlight the highlight.
    Image shown = enabled ? _apply_blue_highlight(*original_image_array_) : *original_image_array_;
    Image display = shown;
    // The overlay rule of set_image: never pasted on a visualisation.
    if (visualization_metadata_ && !is_visualisation(s(current_image_name_))) {
      logger.debug(prefix + "Re-blending visualization overlay");
      try {
        // This has a handler of its own: an overlay that cannot be blended is left out, and the
        // highlight still changes.
        display = blended(display, *visualization_metadata_, stretch_);
      } catch (const std::exception& e) {
        logger.error(prefix + "The overlay does not fit the image, shown without it - " + e.what());
      }
    }
    const std::optional<QPixmap> pixmap = _array_to_pixmap(display, stretch_);
    blue_mask_highlight_enabled_ = enabled;
    // Without the overlay, so the pixel read-out gives the values of the image, highlighted or
    // not, and not the pasted colours.
    image_array_ = std::move(shown);
    if (pixmap && !pixmap->isNull() && image_item_) image_item_->setPixmap(*pixmap);
  } catch (const std::exception& e) {
    logger.error(prefix + "Error changing the highlight - " + e.what());
  }
  // Also sent after a failure, with the state as it really is, so that a control which was already
  // switched can go back.
  emit blue_mask_highlight_toggled(blue_mask_highlight_enabled_);
}

Image InteractiveImageViewer::_apply_blue_highlight(const Image& image) const {
  return apply_blue_highlight(image);
}

void InteractiveImageViewer::add_overlay_layer(const std::string& name,
                                               QGraphicsItem* graphics_item) {
  // From here on the viewer owns the item and deletes it when the layer is replaced or removed;
  // the caller must not.
  if (!graphics_item) return;
  QGraphicsItem* previous = nullptr;
  if (const auto it = image_layers_.find(name); it != image_layers_.end()) {
    previous = it->second;
    // Taken out of the scene first, so that the old item can be deleted below without the scene
    // still holding it.
    if (previous && previous->scene() == scene_.get()) scene_->removeItem(previous);
    image_layers_.erase(it);
  }
  image_layers_[name] = graphics_item;
  // The same item may be passed again under its name. It must then survive, and the next line puts
  // it back into the scene.
  if (previous && previous != graphics_item) delete previous;
  if (graphics_item->scene() != scene_.get()) scene_->addItem(graphics_item);
}

void InteractiveImageViewer::remove_overlay_layer(const std::string& name) {
  const auto it = image_layers_.find(name);
  if (it == image_layers_.end()) return;
  QGraphicsItem* item = it->second;
  image_layers_.erase(it);
  // Deleting a graphics item also takes it out of its scene, so no removeItem is needed.
  delete item;
}

void InteractiveImageViewer::clear_overlays() {
  std::vector<QGraphicsItem*> items;
  for (const auto& [name, item] : image_layers_) items.push_back(item);
  // The map is emptied before the items are deleted, so it holds no dangling pointer at any
  // moment.
  image_layers_.clear();
  for (QGraphicsItem* item : items) delete item;
}

void InteractiveImageViewer::set_mask_overlay(const std::optional<Image>& mask, bool show) {
  // The old preview goes in every case, so calling this without a mask or with show false is the
  // way to remove it.
  remove_overlay_layer(kMaskPreview);
  if (!mask || !show || !image_array_) return;
  try {
    if (QGraphicsPixmapItem* item = _create_mask_graphics_item(*mask)) {
      add_overlay_layer(kMaskPreview, item);
      // The new layer starts out visible, so the rule for visualisation pictures has to be applied
      // to it at once.
      show_preview_for_image();
    }
  } catch (const std::exception& e) {
    logger.error(
        std::string("InteractiveImageViewer.set_mask_overlay: Error creating mask overlay - ") +
        e.what());
  }
}

void InteractiveImageViewer::show_preview_for_image() {
  // The overlay rule of set_image: kept, but not drawn over a curve picture.
  if (const auto it = image_layers_.find(kMaskPreview); it != image_layers_.end() && it->second) {
    it->second->setVisible(!is_visualisation(s(current_image_name_)));
  }
}

QGraphicsPixmapItem* InteractiveImageViewer::_create_mask_graphics_item(const Image& mask) {
  try {
    const Image rgba = mask_preview_rgba(mask);
    auto* item =
        new QGraphicsPixmapItem(QPixmap::fromImage(qimage_of(rgba, QImage::Format_RGBA8888)));
    // Laid at the picture's own position, so that a mask of the same size covers it pixel for
    // pixel.
    if (image_item_) item->setPos(image_item_->pos());
    return item;
  } catch (const std::exception& e) {
    logger.error(
        std::string("InteractiveImageViewer._create_mask_graphics_item: Error creating mask "
                    "graphics item - ") +
        e.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------- zoom and input

std::optional<PixelValue> InteractiveImageViewer::get_pixel_value(int x, int y) const {
  if (!image_array_) return std::nullopt;
  // The row under the pointer of an image whose pixels are not held.
  if (!image_array_->holds_pixels() && y >= 0 && y < image_array_->rows()) {
    // Only one row is fetched, and in that block it is row 0: for y = 120 the range is 120 to 121
    // and the lookup goes to (x, 0). The test of y keeps the range within the image.
    return pixel_value_at(image_array_->row_block(cv::Range(y, y + 1)), x, 0);
  }
  return pixel_value_at(*image_array_, x, y);
}

void InteractiveImageViewer::zoom_to_fit() {
  if (image_item_) fitInView(scene_->sceneRect(), Qt::KeepAspectRatio);
}

void InteractiveImageViewer::zoom_to_fit_contents() {
  if (!image_array_ || !image_item_) return;
  try {
    const std::optional<cv::Rect> bounds = content_bounds(*image_array_);
    // An image without content bounds is fitted as a whole instead.
    if (!bounds) {
      zoom_to_fit();
      return;
    }
    fitInView(QRectF(bounds->x, bounds->y, bounds->width, bounds->height), Qt::KeepAspectRatio);
  } catch (const std::exception& e) {
    logger.error(std::string("InteractiveImageViewer.zoom_to_fit_contents: Error - ") + e.what());
    zoom_to_fit();
  }
}

void InteractiveImageViewer::zoom_to_actual_size() { resetTransform(); }

void InteractiveImageViewer::zoom_by(double factor) {
  // Written as a negation so that NaN is refused together with zero and negative factors; infinity
  // needs the second test.
  if (!(factor > 0.0) || !std::isfinite(factor)) return;
  double fit = 1.0;
  const QRectF scene_rect = scene_->sceneRect();
  if (image_item_ && scene_rect.width() > 0 && scene_rect.height() > 0) {
    // As fitInView measures it: the viewport less a margin of 2 pixels.
    const QRectF port = viewport()->rect().adjusted(2, 2, -2, -2);
    // The tighter side decides. A viewport of 804 x 604 leaves 800 x 600, and a picture of 1600 x
    // 1000 then gives the smaller of 0.5 and 0.6, so fit is 0.5.
    fit = std::min(port.width() / scene_rect.width(), port.height() / scene_rect.height());
    // A viewport no larger than its margins gives zero or less, which cannot serve as a scale.
    if (!(fit > 0.0)) fit = 1.0;
  }
  const double lowest = fit * kZoomOutOfFit;
  // A small picture in a large window may need more than kLargestPixelScale to fit, so the upper
  // limit is never below the fit.
  const double highest = std::max(kLargestPixelScale, fit);
  const double current = transform().m11();
  // The view is only scaled evenly in both directions, so one element of the matrix is the zoom.
  const double target = current * factor;
  if (factor > 1.0 && target > highest) {
    // A step over the limit is shortened to end exactly on it: with a current scale of 10 and a
    // limit of 16, a factor of 2 becomes 1.6. A view already beyond the limit stays where it is
    // instead of jumping back.
    factor = current < highest ? highest / current : 1.0;
  } else if (factor < 1.0 && target < lowest) {
    factor = current > lowest ? lowest / current : 1.0;
  }
  if (factor != 1.0) scale(factor, factor);
}

// Qt's event dispatch is not exception-safe: a failure in a tool or in a
// receiver of a signal emitted here is logged and the event ends.
template <class F>
void InteractiveImageViewer::guarded(const char* handler, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logger.error(std::string("InteractiveImageViewer.") + handler + ": Error handling event - " +
                 e.what());
  }
}

void InteractiveImageViewer::wheelEvent(QWheelEvent* event) {
  guarded("wheelEvent", [&] {
    if (event->modifiers() & Qt::ControlModifier) {
      // One notch (120 eighths of a degree) is one step of 1.15; a
      // high-resolution wheel sends its notch in parts.
      const int delta = event->angleDelta().y();
      if (delta == 0) return;
      // Parts of a notch multiply up to a whole one: a delta of 60 gives the square root of 1.15,
      // about 1.072, and two of them give 1.15.
      zoom_by(delta == 120 ? 1.15 : delta == -120 ? 1.0 / 1.15 : std::pow(1.15, delta / 120.0));
      // Reports the scale actually reached, which the limits in zoom_by may have held back.
      emit zoom_changed(transform().m11());
      return;
    }
    QGraphicsView::wheelEvent(event);
  });
}

void InteractiveImageViewer::press(QMouseEvent* event, const char* handler_name) {
  guarded(handler_name, [&] {
    const QPointF scene_pos = mapToScene(event->position().toPoint());
    // Kept in a local variable because the call may switch tools. The object itself stays in
    // tools_, so asking it about propagation afterwards still works.
    ImageTool* handler = current_tool_;
    if (!handler) {
      QGraphicsView::mousePressEvent(event);
      return;
    }
    handler->mouse_press(event, scene_pos);
    if (handler->propagate_events()) QGraphicsView::mousePressEvent(event);
  });
}

void InteractiveImageViewer::mousePressEvent(QMouseEvent* event) {
  press(event, "mousePressEvent");
}

void InteractiveImageViewer::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt delivers the second of two quick presses as a double click instead of a press. Treating
  // both alike means that fast clicks each reach the tool.
  press(event, "mouseDoubleClickEvent");
}

void InteractiveImageViewer::mouseMoveEvent(QMouseEvent* event) {
  guarded("mouseMoveEvent", [&] {
    const QPointF scene_pos = mapToScene(event->position().toPoint());
    if (image_item_ && image_array_) {
      // Goes through the item's own coordinates, so the result is a pixel of the picture wherever
      // the item lies in the scene.
      const QPointF image_pos = image_item_->mapFromScene(scene_pos);
      const int x = trunc_to_int(image_pos.x());
      const int y = trunc_to_int(image_pos.y());
      const std::optional<PixelValue> value = get_pixel_value(x, y);
      const QString text = QString::fromStdString(_format_pixel_value_text(x, y, value));
      // Sent on each move while an image is shown, before the tool gets the event. A position
      // without a value carries an invalid variant, and the text is sent all the same.
      emit pixel_value_changed(x, y, value ? QVariant::fromValue(*value) : QVariant(), text);
    }
    ImageTool* handler = current_tool_;
    if (!handler) {
      QGraphicsView::mouseMoveEvent(event);
      return;
    }
    handler->mouse_move(event, scene_pos);
    if (handler->propagate_events()) QGraphicsView::mouseMoveEvent(event);
  });
}

void InteractiveImageViewer::mouseReleaseEvent(QMouseEvent* event) {
  guarded("mouseReleaseEvent", [&] {
    const QPointF scene_pos = mapToScene(event->position().toPoint());
    ImageTool* handler = current_tool_;
    // Without a tool the event goes to the view; with one, the view gets it only if the tool lets
    // events through.
    if (!handler) {
      QGraphicsView::mouseReleaseEvent(event);
      return;
    }
    handler->mouse_release(event, scene_pos);
    if (handler->propagate_events()) QGraphicsView::mouseReleaseEvent(event);
  });
}

void InteractiveImageViewer::keyPressEvent(QKeyEvent* event) {
  guarded("keyPressEvent", [&] {
    if (event->key() == Qt::Key_Escape) {
      // Escape ends here and does not reach the base class. The viewer itself changes nothing;
      // ending the pick is up to the receivers.
      emit pick_cancelled();
      return;
    }
    QGraphicsView::keyPressEvent(event);
  });
}

}  // namespace vx
