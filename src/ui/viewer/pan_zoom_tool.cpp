/*
 * Pans the view by left drag, by switching the view's drag mode around each press and release.
 */
#include "ui/viewer/pan_zoom_tool.h"

#include <QMouseEvent>

#include "ui/viewer/image_canvas.h"

namespace vx {

PanZoomTool::PanZoomTool(InteractiveImageViewer& viewer) : ImageTool(viewer) {
  // The view's own mouse handling does the scrolling, so it must run after the tool; the press has
  // set the hand mode by then.
  propagate_events_ = true;
}

void PanZoomTool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::RubberBandDrag);
}

void PanZoomTool::deactivate() { ImageTool::deactivate(); }

void PanZoomTool::mouse_press(QMouseEvent* event, QPointF) {
  if (event->button() == Qt::LeftButton) viewer_.setDragMode(QGraphicsView::ScrollHandDrag);
}

void PanZoomTool::mouse_move(QMouseEvent*, QPointF) {}

void PanZoomTool::mouse_release(QMouseEvent*, QPointF) {
  viewer_.setDragMode(QGraphicsView::RubberBandDrag);
}

}  // namespace vx
