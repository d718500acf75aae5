/*
 * Builds a polygon click by click and redraws its outline as one path item after each press and
 * move. A right press, or deactivating the tool, ends in the same finishing step, which stores
 * three or more points as a region and discards fewer. Points, outline item and drawing flag are
 * reset there, so the next left press starts afresh.
 */
#include "ui/viewer/polygon_roi_tool.h"

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainterPath>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

namespace {
const QString kPolygon = QStringLiteral("polygon");
}  // namespace

void PolygonROITool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void PolygonROITool::deactivate() {
  ImageTool::deactivate();
  _finish_polygon();
}

void PolygonROITool::_finish_polygon() {
  if (current_polygon_ && points_.size() >= 3) {
    // The preview goes first: a receiver of roi_completed may switch tools,
    // and the deactivate that follows must find nothing left to store.
    drop_item(current_polygon_);
    // The emitted list is its own copy, since a nested deactivate clears points_ while receivers
    // still run.
    const QList<QPointF> polygon = points_;
    const int id = viewer_.add_roi(kPolygon, QVariant::fromValue(polygon));
    emit viewer_.roi_selected(kPolygon, QVariant::fromValue(polygon));
    logger.debug("PolygonROITool._finish_polygon: Polygon ROI selected with ID " +
                 std::to_string(id) + " and " + std::to_string(polygon.size()) + " points");
  } else {
    drop_item(current_polygon_);
  }
  points_.clear();
  is_drawing_ = false;
}

void PolygonROITool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() == Qt::LeftButton) {
    if (!is_drawing_) {
      is_drawing_ = true;
      points_ = {scene_pos};
    } else {
      points_.append(scene_pos);
    }
    _update_polygon_display();
  } else if (event->button() == Qt::RightButton) {
    // With one or two points a right press does nothing and the drawing goes on.
    if (is_drawing_ && points_.size() >= 3) _finish_polygon();
  }
}

void PolygonROITool::mouse_move(QMouseEvent*, QPointF scene_pos) {
  if (is_drawing_ && !points_.isEmpty()) _update_polygon_display(scene_pos);
}

void PolygonROITool::mouse_release(QMouseEvent*, QPointF) {}

void PolygonROITool::_update_polygon_display(std::optional<QPointF> preview_point) {
  if (points_.isEmpty()) return;
  drop_item(current_polygon_);
  QPainterPath path;
  path.moveTo(points_.front());
  for (qsizetype i = 1; i < points_.size(); ++i) path.lineTo(points_[i]);
  // With points A, B, C a mouse move draws A-B-C-cursor, left open, while a press draws A-B-C-A,
  // the shape that would be stored.
  if (preview_point) {
    path.lineTo(*preview_point);
  } else if (points_.size() >= 3) {
    path.lineTo(points_.front());
  }
  current_polygon_ =
      scene().addPath(path, palette_pen(BrenlowColors::BLUE_BACKGROUND, 2, Qt::DashLine));
}

}  // namespace vx
