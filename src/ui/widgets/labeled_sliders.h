#pragma once
// Sliders that show their values: a track slider with a value label beside
// it, for whole numbers and for decimals, with one handle or two.
//
//   LabeledSlider             int       one handle
//   LabeledDoubleSlider       double    one handle, setDecimals
//   LabeledRangeSlider        int pair  two handles (lower <= upper)
//   LabeledDoubleRangeSlider  double pair
//
// Each keeps its track slider as slider(): a QSlider (RangeSlider for the
// two-handle kinds), so style sheets with QSlider::groove, ::sub-page and
// ::handle rules apply to it and patch_slider_click_to_position can take the
// composite. The track is drawn through the widget's style.
//
// Values are held to the range; the two handles of a range never cross.
// Decimal kinds keep their values on the grid of their decimals (0.25 with
// 1 decimal is 0.3), and report them as the nearest double to the decimal
// text, so 0.3 is 0.3 and not 0.30000000000000004.
//
// valueChanged: a drag reports its value once, when the handle is let go
// (the label follows the drag); keys, the wheel, clicks and setValue report
// at once. setTracking(true) makes drags report every step.
//
// Keyboard: the composite passes its focus to the track. Arrow keys, Page
// Up/Down, Home and End move the handle; on a two-handle slider they move
// the selected handle (framed while the slider has focus), and Space
// selects the other one.
#include <QLabel>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <string>
#include <utility>

class QHBoxLayout;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

namespace vx {

// A label that reserves the width of the widest of its sample texts, so the
// slider beside it keeps its length while the value changes.
class ValueLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ValueLabel(QWidget* parent = nullptr);
  void set_samples(const QStringList& samples);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QStringList samples_;
};

// A track slider with two handles, lower and upper. The QSlider's own value
// mirrors the selected handle, so keys, the wheel and QSlider::setValue move
// that handle; a press on a handle drags it, a press elsewhere on the groove
// moves the nearer handle there and drags it on. With barMovesAllHandles a
// press between the handles drags both.
class RangeSlider : public QSlider {
  Q_OBJECT

 public:
  enum class Handle { Lower, Upper };

  explicit RangeSlider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

  int lower() const { return lower_; }
  int upper() const { return upper_; }
  std::pair<int, int> values() const { return {lower_, upper_}; }
  // Sorted, then held to the range.
  void setValues(int lower, int upper);
  // The positions shown (differ from the values while a drag is not yet
  // reported).
  std::pair<int, int> positions() const { return {pos_lower_, pos_upper_}; }

  void setBarMovesAllHandles(bool on) { bar_moves_all_ = on; }
  bool barMovesAllHandles() const { return bar_moves_all_; }

  // The handle that keys and the wheel move.
  Handle selectedHandle() const { return selected_; }
  void setSelectedHandle(Handle h);

  // Where a handle is drawn at `value`, in widget coordinates.
  QRect handleRect(int value) const;

 signals:
  void valuesChanged(int lower, int upper);
  // Every step of a drag, reported or not.
  void valuesMoved(int lower, int upper);

 protected:
  void sliderChange(SliderChange change) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class Drag { None, Lower, Upper, Bar };
  int pick(const QPoint& p) const { return orientation() == Qt::Horizontal ? p.x() : p.y(); }
  int pixel_to_value(int pixel) const;  // pixel of a handle's leading edge
  void commit(int lower, int upper);    // store, mirror, tell
  void move_positions(int lower, int upper);
  void mirror_selected();

  int lower_ = 0;
  int upper_ = 0;
  int pos_lower_ = 0;
  int pos_upper_ = 0;
  Handle selected_ = Handle::Lower;
  bool bar_moves_all_ = false;
  Drag drag_ = Drag::None;
  int click_offset_ = 0;  // press point within the dragged handle
  int bar_start_pixel_ = 0;
  std::pair<int, int> bar_start_values_{0, 0};
  bool mirroring_ = false;
};

// Whole numbers, one handle.
class LabeledSlider : public QWidget {
  Q_OBJECT

 public:
  explicit LabeledSlider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

  void setRange(int minimum, int maximum);
  int minimum() const;
  int maximum() const;
  void setValue(int value);
  int value() const;
  void setSingleStep(int step);
  void setPageStep(int step);
  int singleStep() const;
  int pageStep() const;
  void setTracking(bool on);

  QSlider* slider() const { return slider_; }
  QLabel* label() const { return label_; }
  // Accessible names of the composite, its track and its value label.
  void setControlName(const QString& name);

 signals:
  void valueChanged(int value);

 private:
  void show_value(int value);
  QSlider* slider_;
  ValueLabel* label_;
};

// Decimals, one handle.
class LabeledDoubleSlider : public QWidget {
  Q_OBJECT

 public:
  explicit LabeledDoubleSlider(Qt::Orientation orientation = Qt::Horizontal,
                               QWidget* parent = nullptr);

  // 0 to 10; the value is kept (on the new grid).
  void setDecimals(int decimals);
  int decimals() const { return decimals_; }
  void setRange(double minimum, double maximum);
  double minimum() const { return min_; }
  double maximum() const { return max_; }
  void setValue(double value);
  double value() const;
  void setSingleStep(double step);
  void setPageStep(double step);
  double singleStep() const;
  double pageStep() const;
  void setTracking(bool on);

  QSlider* slider() const { return slider_; }
  QLabel* label() const { return label_; }
  void setControlName(const QString& name);

 signals:
  void valueChanged(double value);

 private:
  void rescale(double keep_value);
  double to_value(int units) const;
  int to_units(double value) const;
  void show_position(int units);

  QSlider* slider_;
  ValueLabel* label_;
  int decimals_ = 2;
  int grid_ = 2;  // decimals actually used (fewer for a range too long for int)
  double min_ = 0.0;
  double max_ = 1.0;
  int64_t offset_ = 0;  // grid units of the slider's 0
  double single_step_ = 0.01;
  double page_step_ = 0.1;
};

// Whole numbers, two handles; the value is (lower, upper).
class LabeledRangeSlider : public QWidget {
  Q_OBJECT

 public:
  explicit LabeledRangeSlider(Qt::Orientation orientation = Qt::Horizontal,
                              QWidget* parent = nullptr);

  void setRange(int minimum, int maximum);
  int minimum() const;
  int maximum() const;
  void setValue(int lower, int upper);
  void setValue(const std::pair<int, int>& value) { setValue(value.first, value.second); }
  std::pair<int, int> value() const;
  void setSingleStep(int step);
  void setPageStep(int step);
  int singleStep() const;
  int pageStep() const;
  void setBarMovesAllHandles(bool on);
  bool barMovesAllHandles() const;
  void setTracking(bool on);

  RangeSlider* slider() const { return slider_; }
  QLabel* lowerLabel() const { return lower_label_; }
  QLabel* upperLabel() const { return upper_label_; }
  void setControlName(const QString& name);

 signals:
  void valueChanged(int lower, int upper);

 private:
  void show_values(int lower, int upper);
  RangeSlider* slider_;
  ValueLabel* lower_label_;
  ValueLabel* upper_label_;
};

// Decimals, two handles; the value is (lower, upper).
class LabeledDoubleRangeSlider : public QWidget {
  Q_OBJECT

 public:
  explicit LabeledDoubleRangeSlider(Qt::Orientation orientation = Qt::Horizontal,
                                    QWidget* parent = nullptr);

  void setDecimals(int decimals);
  int decimals() const { return decimals_; }
  void setRange(double minimum, double maximum);
  double minimum() const { return min_; }
  double maximum() const { return max_; }
  void setValue(double lower, double upper);
  void setValue(const std::pair<double, double>& value) { setValue(value.first, value.second); }
  std::pair<double, double> value() const;
  void setSingleStep(double step);
  void setPageStep(double step);
  double singleStep() const;
  double pageStep() const;
  void setBarMovesAllHandles(bool on);
  bool barMovesAllHandles() const;
  void setTracking(bool on);

  RangeSlider* slider() const { return slider_; }
  QLabel* lowerLabel() const { return lower_label_; }
  QLabel* upperLabel() const { return upper_label_; }
  void setControlName(const QString& name);

 signals:
  void valueChanged(double lower, double upper);

 private:
  void rescale(std::pair<double, double> keep);
  double to_value(int units) const;
  int to_units(double value) const;
  void show_positions(int lower, int upper);

  RangeSlider* slider_;
  ValueLabel* lower_label_;
  ValueLabel* upper_label_;
  int decimals_ = 2;
  int grid_ = 2;
  double min_ = 0.0;
  double max_ = 1.0;
  int64_t offset_ = 0;
  double single_step_ = 0.01;
  double page_step_ = 0.1;
};

// The style sheet the parameter forms give every labelled slider: a
// transparent composite, a light grey groove 6 px high, the filled part in
// mid green and round dark green handles.
std::string labeled_slider_stylesheet();

}  // namespace vx
