#pragma once
// A left drag draws a dashed red rectangle; the release stores the region.
#include <optional>

#include "ui/viewer/image_tool.h"

class QGraphicsRectItem;

namespace vx {

class RectangleROITool : public ImageTool {
 public:
  explicit RectangleROITool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  void on_scene_cleared() override { current_rect_ = nullptr; }

 private:
  std::optional<QPointF> start_pos_;
  QGraphicsRectItem* current_rect_ = nullptr;
};

}  // namespace vx
