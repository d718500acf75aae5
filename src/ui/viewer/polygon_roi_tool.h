#pragma once
// Left clicks add vertices of a dashed polygon; a right click finishes a
// polygon of three or more; switching away finishes or discards it.
#include <QList>
#include <optional>

#include "ui/viewer/image_tool.h"

class QGraphicsPathItem;

namespace vx {

class PolygonROITool : public ImageTool {
 public:
  explicit PolygonROITool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void _finish_polygon();
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  void _update_polygon_display(std::optional<QPointF> preview_point = std::nullopt);
  void on_scene_cleared() override { current_polygon_ = nullptr; }

  const QList<QPointF>& points() const { return points_; }
  QGraphicsPathItem* current_polygon() const { return current_polygon_; }
  bool is_drawing() const { return is_drawing_; }

 private:
  QList<QPointF> points_;
  QGraphicsPathItem* current_polygon_ = nullptr;
  bool is_drawing_ = false;
};

}  // namespace vx
