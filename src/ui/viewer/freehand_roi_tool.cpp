/*
 * Collects the points of a left drag and stores them as a freehand region on release. Each move
 * appends a point and rebuilds the preview path from the whole list; the region is then made by
 * the viewer's add_roi and announced through roi_selected.
 */
#include "ui/viewer/freehand_roi_tool.h"

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainterPath>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

namespace {
const QString kFreehand = QStringLiteral("freehand");
}  // namespace

void FreehandROITool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void FreehandROITool::deactivate() {
  ImageTool::deactivate();
  drop_item(current_path_);
  points_.clear();
  is_drawing_ = false;
}

void FreehandROITool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() != Qt::LeftButton) return;
  is_drawing_ = true;
  points_ = {scene_pos};
}

void FreehandROITool::mouse_move(QMouseEvent* event, QPointF scene_pos) {
  if (!is_drawing_ || !(event->buttons() & Qt::LeftButton)) return;
  points_.append(scene_pos);
  _update_path_display();
}

void FreehandROITool::mouse_release(QMouseEvent*, QPointF) {
  // A click without a move has a single point and stores nothing.
  if (!is_drawing_ || points_.size() < 2) return;
  drop_item(current_path_);
  // A copy, because a receiver that switches tools makes deactivate() clear points_ while the
  // signals are still going out.
  const QList<QPointF> stroke = points_;
  const int id = viewer_.add_roi(kFreehand, QVariant::fromValue(stroke));
  emit viewer_.roi_selected(kFreehand, QVariant::fromValue(stroke));
  logger.debug("FreehandROITool.mouse_release: Freehand ROI selected with ID " +
               std::to_string(id) + " and " + std::to_string(stroke.size()) + " points");
  points_.clear();
  is_drawing_ = false;
}

void FreehandROITool::_update_path_display() {
  if (points_.size() < 2) return;
  // The item is replaced by one over the full stroke.
  drop_item(current_path_);
  QPainterPath path;
  path.moveTo(points_.front());
  for (qsizetype i = 1; i < points_.size(); ++i) path.lineTo(points_[i]);
  current_path_ = scene().addPath(path, palette_pen(BrenlowColors::AMBER, 2));
}

}  // namespace vx
