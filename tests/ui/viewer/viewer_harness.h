#pragma once
// A shown viewer whose viewport pixels map exactly onto scene coordinates
// (top-left alignment, a chosen scale), and mouse input given in scene
// coordinates: presses and releases through QTest, moves as explicit events
// so that the held buttons are exactly those the test names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QTest>
#include <memory>

#include "core/image.h"
#include "ui/viewer/image_canvas.h"

namespace vx::test {

class ViewerHarness {
 public:
  explicit ViewerHarness(int width = 420, int height = 320)
      : viewer(std::make_unique<InteractiveImageViewer>()) {
    viewer->resize(width, height);
    viewer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    viewer->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(viewer.get()));
  }

  // QTest remembers pressed buttons across tests; none stays pressed.
  ~ViewerHarness() { QTestPrivate::qtestMouseButtons = Qt::NoButton; }
  ViewerHarness(const ViewerHarness&) = delete;
  ViewerHarness& operator=(const ViewerHarness&) = delete;

  // Shows `image` at `scale` viewport pixels per image pixel.
  void show(const Image& image, double scale = 1.0, const QString& name = "Image") {
    viewer->set_image(image, name);
    set_scale(scale);
  }

  void set_scale(double scale) {
    viewer->resetTransform();
    viewer->scale(scale, scale);
  }

  QWidget* port() const { return viewer->viewport(); }

  QPoint at(QPointF scene_pos) const {
    const QPoint p = viewer->mapFromScene(scene_pos);
    EXPECT_EQ(viewer->mapToScene(p), scene_pos) << "scene point not on a viewport pixel";
    return p;
  }

  void press(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    press_at(at(scene_pos), button);
  }
  void release(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    release_at(at(scene_pos), button);
  }
  // Press and release at one viewport pixel, even when a receiver changes
  // the zoom in between.
  void click(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    const QPoint p = at(scene_pos);
    press_at(p, button);
    release_at(p, button);
  }

  // A move with the buttons held now (none for a hover).
  void move(QPointF scene_pos) { send(QEvent::MouseMove, at(scene_pos), Qt::NoButton, held_); }
  // A move at a viewport pixel, wherever it lies in the scene.
  void move_to_pixel(QPoint p) { send(QEvent::MouseMove, p, Qt::NoButton, held_); }

  void drag(QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton) {
    press(from, button);
    const QPoint p = at(to);
    move_to_pixel(p);
    release_at(p, button);
  }

  // Input the way the window system hands it over (through Qt's platform
  // layer, as real mouse input), each event just after the one before: a
  // press close to the last one within the double-click time comes as a
  // double click, as it does from a real mouse.
  void quick_click(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(viewer->windowHandle(), button, {}, in_window(scene_pos));
    QTest::lastMouseTimestamp -= QTest::mouseDoubleClickInterval;
  }
  void quick_press(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(viewer->windowHandle(), button, {}, in_window(scene_pos));
    held_ |= button;
  }
  void quick_move(QPointF scene_pos) {
    QTest::mouseMove(viewer->windowHandle(), in_window(scene_pos));
  }
  void quick_release(QPointF scene_pos, Qt::MouseButton button = Qt::LeftButton) {
    held_ &= ~Qt::MouseButtons(button);
    QTest::mouseRelease(viewer->windowHandle(), button, {}, in_window(scene_pos));
    QTest::lastMouseTimestamp -= QTest::mouseDoubleClickInterval;
  }

  // Items of the scene other than the image and the layers.
  int loose_items() const {
    int n = 0;
    for (QGraphicsItem* item : viewer->viewer_scene().items()) {
      if (item == viewer->image_item()) continue;
      bool layer = false;
      for (const auto& [name, l] : viewer->image_layers()) layer = layer || l == item;
      if (!layer) ++n;
    }
    return n;
  }

  std::unique_ptr<InteractiveImageViewer> viewer;

 private:
  QPoint in_window(QPointF scene_pos) const { return port()->mapTo(viewer.get(), at(scene_pos)); }

  void send(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, QPointF(p), QPointF(port()->mapToGlobal(p)), button, buttons,
                   Qt::NoModifier);
    QApplication::sendEvent(port(), &ev);
  }

  void press_at(QPoint p, Qt::MouseButton button) {
    if (p.isNull()) {  // QTest would take the null point for the centre
      send(QEvent::MouseButtonPress, p, button, held_ | button);
    } else {
      QTest::mousePress(port(), button, {}, p);
    }
    held_ |= button;
  }

  void release_at(QPoint p, Qt::MouseButton button) {
    held_ &= ~Qt::MouseButtons(button);
    if (p.isNull()) {
      send(QEvent::MouseButtonRelease, p, button, held_);
    } else {
      QTest::mouseRelease(port(), button, {}, p);
    }
  }

  Qt::MouseButtons held_;
};

// A grey uint8 image of `rows` x `cols` holding `value` everywhere.
inline Image grey_image(int rows, int cols, uint8_t value = 128) {
  Image img = Image::zeros(rows, cols, DType::UInt8);
  img.mutable_mat().setTo(value);
  return img;
}

}  // namespace vx::test
