#pragma once
// Left drags inside the image collect rectangles (held to the image, more
// than 2 units each way); a right press hands them over, or cancels.
#include <QList>
#include <optional>
#include <vector>

#include "ui/viewer/image_tool.h"

class QGraphicsRectItem;

namespace vx {

class MultiRectSamplerTool : public ImageTool {
 public:
  explicit MultiRectSamplerTool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void _clear_all();
  QRectF _image_rect() const;
  QPointF _clamp_to_image(QPointF pos) const;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  void on_scene_cleared() override;
  int pick_count() const override { return static_cast<int>(rects_.size()); }

  const QList<QRectF>& rects() const { return rects_; }
  const std::vector<QGraphicsRectItem*>& rect_items() const { return rect_items_; }
  QGraphicsRectItem* rubber_band() const { return rubber_band_; }

 private:
  void complete();

  QList<QRectF> rects_;
  std::vector<QGraphicsRectItem*> rect_items_;
  std::optional<QPointF> drag_start_;
  QGraphicsRectItem* rubber_band_ = nullptr;
};

}  // namespace vx
