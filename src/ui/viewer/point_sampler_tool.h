#pragma once
// Left clicks inside the image collect points marked by red crosses; a right
// release hands them over, or cancels the pick when there is none.
#include <QList>
#include <vector>

#include "ui/viewer/image_tool.h"

class QGraphicsLineItem;

namespace vx {

class PointSamplerTool : public ImageTool {
 public:
  static constexpr int CROSS_HALF = 6;

  explicit PointSamplerTool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void _clear_markers();
  void _add_marker(QPointF pos);
  QRectF _image_rect() const;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  // The crosses are gone, and so are the points they showed.
  void on_scene_cleared() override {
    markers_.clear();
    points_.clear();
  }
  int pick_count() const override { return static_cast<int>(points_.size()); }

  const QList<QPointF>& points() const { return points_; }
  const std::vector<QGraphicsLineItem*>& markers() const { return markers_; }

 private:
  QList<QPointF> points_;
  std::vector<QGraphicsLineItem*> markers_;
};

}  // namespace vx
