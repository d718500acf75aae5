#pragma once
// The rectangle tool's twin: a left drag draws a dashed green ellipse
// inscribed in the dragged rectangle; the release stores the region.
#include <optional>

#include "ui/viewer/image_tool.h"

class QGraphicsEllipseItem;

namespace vx {

class EllipseROITool : public ImageTool {
 public:
  explicit EllipseROITool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  void on_scene_cleared() override { current_ellipse_ = nullptr; }

 private:
  std::optional<QPointF> start_pos_;
  QGraphicsEllipseItem* current_ellipse_ = nullptr;
};

}  // namespace vx
