/*
 * Supplies the default behaviour of the mouse tools and the pen and text helpers they share.
 */
#include "ui/viewer/image_tool.h"

#include <QColor>

#include "core/text_form.h"
#include "ui/viewer/image_canvas.h"

namespace vx {

QGraphicsScene& ImageTool::scene() const { return viewer_.viewer_scene(); }

// These virtuals are pure yet have bodies, so a concrete tool must override them and reaches the
// shared part by a qualified call such as ImageTool::activate().
void ImageTool::activate() { active_ = true; }
void ImageTool::deactivate() { active_ = false; }
void ImageTool::mouse_press(QMouseEvent*, QPointF) {}
void ImageTool::mouse_move(QMouseEvent*, QPointF) {}
void ImageTool::mouse_release(QMouseEvent*, QPointF) {}

QPen palette_pen(const BrenlowColor& c, qreal width, Qt::PenStyle style, bool cosmetic) {
  const Rgb rgb = c.rgb();
  QPen pen(QColor(rgb.r, rgb.g, rgb.b), width);
  pen.setStyle(style);
  pen.setCosmetic(cosmetic);
  return pen;
}

std::string rect_text(const QRectF& r) {
  return "QRectF(" + text::real(r.x()) + ", " + text::real(r.y()) + ", " + text::real(r.width()) +
         ", " + text::real(r.height()) + ")";
}

}  // namespace vx
