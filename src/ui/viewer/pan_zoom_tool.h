#pragma once
// The viewer's default tool: a left drag pans the view (hand drag); at rest
// the view shows Qt's rubber band.
#include "ui/viewer/image_tool.h"

namespace vx {

class PanZoomTool : public ImageTool {
 public:
  explicit PanZoomTool(InteractiveImageViewer& viewer);
  void activate() override;
  void deactivate() override;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
};

}  // namespace vx
