/*
 * Collects rectangles by left drags for a multi-rectangle pick. A press anchors a dashed rubber
 * band, moves stretch it, and the release turns it into a solid frame plus an entry in rects_. The
 * right button ends the pick through complete(), which emits either the collection or a
 * cancellation. The frames and rects_ grow together and must be emptied together.
 */
#include "ui/viewer/multi_rect_sampler_tool.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <algorithm>
#include <string>

#include "core/logger.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

void MultiRectSamplerTool::activate() {
  ImageTool::activate();
  viewer_.setDragMode(QGraphicsView::NoDrag);
}

void MultiRectSamplerTool::deactivate() {
  ImageTool::deactivate();
  _clear_all();
  rects_.clear();
}

void MultiRectSamplerTool::_clear_all() {
  // The member list is emptied before the first delete, so it never holds a dangling frame.
  std::vector<QGraphicsRectItem*> items;
  items.swap(rect_items_);
  for (QGraphicsRectItem* item : items) delete item;
  drop_item(rubber_band_);
  drag_start_.reset();
}

void MultiRectSamplerTool::on_scene_cleared() {
  // The frames are gone, so are the rectangles they showed.
  rect_items_.clear();
  // Only forgotten, not deleted: the scene destroys these items itself.
  rubber_band_ = nullptr;
  drag_start_.reset();
  rects_.clear();
}

QRectF MultiRectSamplerTool::_image_rect() const { return scene().sceneRect(); }

QPointF MultiRectSamplerTool::_clamp_to_image(QPointF pos) const {
  const QRectF r = _image_rect();
  return QPointF(std::max(r.left(), std::min(pos.x(), r.right())),
                 std::max(r.top(), std::min(pos.y(), r.bottom())));
}

void MultiRectSamplerTool::mouse_press(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() == Qt::LeftButton) {
    if (!_image_rect().contains(scene_pos)) return;
    drop_item(rubber_band_);  // a press without release: the old preview goes
    drag_start_ = scene_pos;
    rubber_band_ = scene().addRect(QRectF(scene_pos, scene_pos),
                                   palette_pen(BrenlowColors::RED, 2, Qt::DashLine, true));
  } else if (event->button() == Qt::RightButton) {
    complete();
  }
}

void MultiRectSamplerTool::mouse_move(QMouseEvent*, QPointF scene_pos) {
  if (!drag_start_ || !rubber_band_) return;
  // normalized() keeps width and height positive when the drag runs up or left: from (50, 40) to
  // (10, 20) gives origin (10, 20) and size 40 x 20.
  rubber_band_->setRect(QRectF(*drag_start_, _clamp_to_image(scene_pos)).normalized());
}

void MultiRectSamplerTool::mouse_release(QMouseEvent* event, QPointF scene_pos) {
  if (event->button() != Qt::LeftButton || !drag_start_) return;
  const QRectF rect = QRectF(*drag_start_, _clamp_to_image(scene_pos)).normalized();
  drag_start_.reset();
  drop_item(rubber_band_);
  // A plain click gives a 0 x 0 rectangle and is dropped here.
  if (rect.width() > 2 && rect.height() > 2) {
    rect_items_.push_back(
        scene().addRect(rect, palette_pen(BrenlowColors::RED, 2, Qt::SolidLine, true)));
    rects_.append(rect);
    emit viewer_.pick_count_changed(static_cast<int>(rects_.size()));
  }
}

void MultiRectSamplerTool::complete() {
  if (!rects_.isEmpty()) {
    // The copy is taken and the tool emptied before the signal, because a receiver may switch
    // tools and so run deactivate().
    const QList<QRectF> collected = rects_;
    _clear_all();
    rects_.clear();
    emit viewer_.roi_completed(QStringLiteral("rects"), QVariant::fromValue(collected),
                               QVariantMap{});
    logger.debug("MultiRectSamplerTool: completed with " + std::to_string(collected.size()) +
                 " rects");
  } else {
    _clear_all();
    emit viewer_.pick_cancelled();
  }
}

}  // namespace vx
