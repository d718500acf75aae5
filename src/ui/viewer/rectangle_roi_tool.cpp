/*
 * Turns a left drag into a rectangle: the press notes the corner, moves draw or resize one item,
 * and the release reads that item's rectangle, stores it as a region and announces it.
 */
#include "ui/viewer/rectangle_roi_tool.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

namespace {
const QString kRectangle = QStringLiteral("rectangle");
}  // namespace

void RectangleROITool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void RectangleROITool::deactivate() {
  ImageTool::deactivate();
  drop_item(current_rect_);
}

void RectangleROITool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() == Qt::LeftButton) start_pos_ = scene_pos;
}

void RectangleROITool::mouse_move(QMouseEvent* event, QPointF scene_pos) {
  if (!start_pos_ || !(event->buttons() & Qt::LeftButton)) return;
  // Normalizing allows a drag in any direction: from (10, 10) to (4, 2) gives a corner at (4, 2),
  // 6 wide and 8 high.
  const QRectF rect = QRectF(*start_pos_, scene_pos).normalized();
  if (current_rect_) {
    current_rect_->setRect(rect);
  } else {
    current_rect_ = scene().addRect(rect, palette_pen(BrenlowColors::RED, 2, Qt::DashLine));
  }
}

void RectangleROITool::mouse_release(QMouseEvent*, QPointF) {
  // A click without a move has made no item, so it stores no region.
  if (!start_pos_ || !current_rect_) return;
  // Read before drop_item takes the item away.
  const QRectF rect = current_rect_->rect();
  drop_item(current_rect_);
  start_pos_.reset();
  const int id = viewer_.add_roi(kRectangle, QVariant::fromValue(rect));
  emit viewer_.roi_selected(kRectangle, QVariant::fromValue(rect));
  logger.debug("RectangleROITool.mouse_release: Rectangle ROI selected with ID " +
               std::to_string(id) + ": " + rect_text(rect));
}

}  // namespace vx
