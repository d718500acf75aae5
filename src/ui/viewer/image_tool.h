#pragma once
// The base of the viewer's mouse tools, and the scene-item helpers that the
// viewer and its tools share (pens of palette colours, dropping an item).
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <string>

#include "core/ui_kit.h"

class QGraphicsScene;
class QMouseEvent;

namespace vx {

class InteractiveImageViewer;

// A mouse tool of the viewer. The viewer hands every press, move and release
// to its current tool with the position in scene coordinates; the view's own
// mouse handling runs afterwards only when the tool sets propagate_events.
class ImageTool {
 public:
  explicit ImageTool(InteractiveImageViewer& viewer) : viewer_(viewer) {}
  virtual ~ImageTool() = default;
  ImageTool(const ImageTool&) = delete;
  ImageTool& operator=(const ImageTool&) = delete;

  // Base bodies set and clear `active`; each tool runs them first.
  virtual void activate() = 0;
  // Safe to call again while it runs (a receiver of a signal it emits may
  // switch tools).
  virtual void deactivate() = 0;
  virtual void mouse_press(QMouseEvent* event, QPointF scene_pos) = 0;
  virtual void mouse_move(QMouseEvent* event, QPointF scene_pos) = 0;
  virtual void mouse_release(QMouseEvent* event, QPointF scene_pos) = 0;
  // The viewer is about to destroy every scene item: forget the items held,
  // without touching them.
  virtual void on_scene_cleared() {}
  // How many points or rectangles the tool has collected for a pick.
  virtual int pick_count() const { return 0; }

  InteractiveImageViewer& viewer() const { return viewer_; }
  bool active() const { return active_; }
  bool propagate_events() const { return propagate_events_; }

 protected:
  QGraphicsScene& scene() const;

  InteractiveImageViewer& viewer_;
  bool active_ = false;
  bool propagate_events_ = false;
};

// A pen of a palette colour; a cosmetic one keeps its width at any zoom.
QPen palette_pen(const BrenlowColor& c, qreal width, Qt::PenStyle style = Qt::SolidLine,
                 bool cosmetic = false);

// "QRectF(x, y, width, height)", as log lines show a region.
std::string rect_text(const QRectF& r);

// Deletes a scene item held by a tool or the viewer (nulled first, so a
// re-entrant call finds nothing).
template <class T>
void drop_item(T*& item) {
  T* it = item;
  item = nullptr;
  delete it;
}

}  // namespace vx
