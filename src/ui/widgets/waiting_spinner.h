#pragma once
// A ring of fading lines that turns while background work runs. Centred on
// its parent and, when asked, disabling the parent while it spins; the
// control that had the focus in the parent's window has it again after (or,
// when the run disabled or hid it, the nearest one before it in the Tab
// chain).
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <vector>

class QTimer;

namespace vx {

class WaitingSpinnerWidget : public QWidget {
  Q_OBJECT

 public:
  explicit WaitingSpinnerWidget(QWidget* parent = nullptr, bool center_on_parent = true,
                                bool disable_parent_when_spinning = true);

  void start();
  void stop();
  bool is_spinning() const { return spinning_; }

  void set_roundness(double roundness);  // 0..100: square to round line ends
  void set_trail_fade_percentage(double percent);
  void set_minimum_trail_opacity(double percent);
  void set_number_of_lines(int lines);
  void set_line_length(int length);
  void set_line_width(int width);
  void set_inner_radius(int radius);
  void set_revolutions_per_second(double rps);
  void set_color(const QColor& color);

  double roundness() const { return roundness_; }
  double trail_fade_percentage() const { return trail_fade_; }
  int number_of_lines() const { return lines_; }
  int line_length() const { return line_length_; }
  int line_width() const { return line_width_; }
  int inner_radius() const { return inner_radius_; }
  double revolutions_per_second() const { return rps_; }
  QColor color() const { return color_; }
  bool centers_on_parent() const { return center_on_parent_; }
  bool disables_parent_when_spinning() const { return disable_parent_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update_size();
  void update_timer();
  void update_position();
  void rotate();
  void restore_focus();
  // The lines drawn once, opaque, each where it sits in the ring.
  void make_sprites(qreal device_pixel_ratio);

  bool center_on_parent_;
  bool disable_parent_;
  bool spinning_ = false;
  QPointer<QWidget> focus_before_;  // the focus in the parent's window when the ring started
  double roundness_ = 100.0;
  double trail_fade_ = 80.0;
  double min_trail_opacity_ = 15.0;
  int lines_ = 20;
  int line_length_ = 10;
  int line_width_ = 2;
  int inner_radius_ = 10;
  double rps_ = 1.0;
  QColor color_ = Qt::black;
  int current_ = 0;
  int step_ = 1;
  QTimer* timer_;
  struct Sprite {
    QPointF at;
    QImage image;
  };
  std::vector<Sprite> sprites_;  // dropped when a setting changes or the ring stops
  qreal sprites_dpr_ = 0;
};

}  // namespace vx
