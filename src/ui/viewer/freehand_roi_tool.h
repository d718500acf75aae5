/*
 * Declares the tool that gathers the points of a freehand stroke between press and release and
 * shows them as one path item in the scene.
 */
#pragma once
// The left button held traces an amber line; the release stores it.
#include <QList>

#include "ui/viewer/image_tool.h"

class QGraphicsPathItem;

namespace vx {

class FreehandROITool : public ImageTool {
 public:
  explicit FreehandROITool(InteractiveImageViewer& viewer) : ImageTool(viewer) {}
  void activate() override;
  void deactivate() override;
  void mouse_press(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_move(QMouseEvent* event, QPointF scene_pos) override;
  void mouse_release(QMouseEvent* event, QPointF scene_pos) override;
  void _update_path_display();
  // Clearing the scene destroys the item itself, so the pointer is only forgotten here and must
  // not be deleted.
  void on_scene_cleared() override { current_path_ = nullptr; }

  const QList<QPointF>& points() const { return points_; }
  QGraphicsPathItem* current_path() const { return current_path_; }
  bool is_drawing() const { return is_drawing_; }

 private:
  QList<QPointF> points_;
  QGraphicsPathItem* current_path_ = nullptr;
  bool is_drawing_ = false;
};

}  // namespace vx
