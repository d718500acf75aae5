/*
 * Turns a left drag into an ellipse region: the press notes the start point, each move resizes one
 * preview item, and the release hands the rectangle to the viewer's add_roi and announces it with
 * roi_selected.
 */
#include "ui/viewer/ellipse_roi_tool.h"

#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

namespace {
const QString kEllipse = QStringLiteral("ellipse");
}  // namespace

void EllipseROITool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void EllipseROITool::deactivate() {
  ImageTool::deactivate();
  drop_item(current_ellipse_);
}

void EllipseROITool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() == Qt::LeftButton) start_pos_ = scene_pos;
}

void EllipseROITool::mouse_move(QMouseEvent* event, QPointF scene_pos) {
  if (!start_pos_ || !(event->buttons() & Qt::LeftButton)) return;
  // Normalised, so a drag up or to the left works too: from (50, 40) to (10, 20) it gives x 10, y
  // 20, width 40, height 20.
  const QRectF rect = QRectF(*start_pos_, scene_pos).normalized();
  if (current_ellipse_) {
    current_ellipse_->setRect(rect);
  } else {
    current_ellipse_ =
        scene().addEllipse(rect, palette_pen(BrenlowColors::MID_GREEN, 2, Qt::DashLine));
  }
}

void EllipseROITool::mouse_release(QMouseEvent*, QPointF) {
  if (!start_pos_ || !current_ellipse_) return;
  const QRectF rect = current_ellipse_->rect();
  drop_item(current_ellipse_);
  // The preview and the start point go before any signal is sent, as a receiver may switch tools.
  start_pos_.reset();
  const int id = viewer_.add_roi(kEllipse, QVariant::fromValue(rect));
  emit viewer_.roi_selected(kEllipse, QVariant::fromValue(rect));
  logger.debug("EllipseROITool.mouse_release: Ellipse ROI selected with ID " + std::to_string(id) +
               ": " + rect_text(rect));
}

}  // namespace vx
