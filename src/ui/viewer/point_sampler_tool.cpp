/*
 * Gathers clicked points in one list and two crossing line items per point in another, so both
 * grow and empty together. A right release with points copies the list, empties both and then
 * emits the copy; with none it emits a cancel. Deactivating throws the points away and emits
 * neither signal.
 */
#include "ui/viewer/point_sampler_tool.h"

#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

void PointSamplerTool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void PointSamplerTool::deactivate() {
  ImageTool::deactivate();
  _clear_markers();
  points_.clear();
}

void PointSamplerTool::_clear_markers() {
  std::vector<QGraphicsLineItem*> items;
  // The swap empties markers_ before the first delete, so it holds no pointer to a deleted item.
  items.swap(markers_);
  for (QGraphicsLineItem* item : items) delete item;
}

void PointSamplerTool::_add_marker(QPointF pos) {
  const QPen pen = palette_pen(BrenlowColors::RED, 1, Qt::SolidLine, true);
  const double h = CROSS_HALF, x = pos.x(), y = pos.y();
  QGraphicsLineItem* horizontal = scene().addLine(x - h, y, x + h, y, pen);
  QGraphicsLineItem* vertical = scene().addLine(x, y - h, x, y + h, pen);
  markers_.push_back(horizontal);
  markers_.push_back(vertical);
}

QRectF PointSamplerTool::_image_rect() const { return scene().sceneRect(); }

void PointSamplerTool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() != Qt::LeftButton) return;
  // Clicks beside the scene rectangle are ignored: no point, no cross, no count signal.
  if (!_image_rect().contains(scene_pos)) return;
  points_.append(scene_pos);
  _add_marker(scene_pos);
  emit viewer_.pick_count_changed(static_cast<int>(points_.size()));
}

void PointSamplerTool::mouse_move(QMouseEvent*, QPointF) {}

void PointSamplerTool::mouse_release(QMouseEvent* event, QPointF) {
  if (event->button() != Qt::RightButton) return;
  if (!points_.isEmpty()) {
    // The copy lets the tool be empty before the emit; a receiver that switches tools finds no
    // points left.
    const QList<QPointF> collected = points_;
    _clear_markers();
    points_.clear();
    emit viewer_.roi_completed(QStringLiteral("points"), QVariant::fromValue(collected),
                               QVariantMap{});
    logger.debug("PointSamplerTool: completed with " + std::to_string(collected.size()) +
                 " points");
  } else {
    _clear_markers();
    emit viewer_.pick_cancelled();
  }
}

}  // namespace vx
