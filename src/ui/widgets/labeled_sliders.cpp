/*
 * Builds sliders that show their value as text beside the track, for one value or a lower and
 * upper pair, in whole or decimal numbers. The two-handle track holds a committed pair and a pair
 * of positions: a drag moves the positions, and a commit orders, clamps and announces the values.
 * The decimal widgets run an integer track from 0 and translate its units through an offset and a
 * grid, which are worked out again when the range or the decimals change. Labels follow a drag at
 * once, while the change signals wait for the release unless tracking is on.
 */
#include "ui/widgets/labeled_sliders.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/ui_kit.h"

namespace vx {

namespace {

// The most grid steps a decimal slider's track holds.
constexpr int64_t kMaxSpan = int64_t(1) << 30;
// Beyond this a value no longer fits the grid's whole numbers.
constexpr double kMaxUnits = 4.0e18;

// Powers of ten up to 10^22 are exact in a double, so they come from a table; other exponents go
// through std::pow.
double pow10(int k) {
  static const std::array<double, 23> exact = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (k >= 0 && k < static_cast<int>(exact.size())) return exact[k];
  return std::pow(10.0, k);
}

// The value of `n` grid steps of 10^-grid: the double nearest to the
// decimal (a division by an exact power of ten rounds once).
double grid_value(int64_t n, int grid) {
  // Three steps at grid 1 give 3 / 10 = 0.3, where 3 * 0.1 would give 0.30000000000000004. A
  // negative grid means steps larger than one: at grid -2 a step is 100.
  return grid >= 0 ? static_cast<double>(n) / pow10(grid) : static_cast<double>(n) * pow10(-grid);
}

// The inverse of grid_value, not yet rounded: 0.25 at grid 2 is 25, and 1200 at grid -2 is 12.
double grid_scaled(double v, int grid) { return grid >= 0 ? v * pow10(grid) : v / pow10(-grid); }

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Grid of a decimal slider: the decimals wanted, or fewer when the range
// would not fit; the first and last grid steps inside [min, max].
struct Grid {
  // Decimals of one step; below zero when a step is 10, 100 or more.
  int grid = 0;
  // Both ends count steps from zero, not from the start of the range, hence 64 bits; only their
  // difference has to fit the slider's int.
  int64_t first = 0;
  int64_t last = 0;
};

// Gives up one decimal at a time until both ends and the span fit. For 0 to 1 with 10 decimals,
// grid 10 would need 10^10 steps, above the limit of 2^30; grid 9 needs 10^9 and is taken.
Grid make_grid(int decimals, double min, double max) {
  Grid g;
  for (g.grid = decimals; g.grid > -320; --g.grid) {
    const double a = grid_scaled(min, g.grid);
    const double b = grid_scaled(max, g.grid);
    if (std::fabs(a) < kMaxUnits && std::fabs(b) < kMaxUnits && b - a <= double(kMaxSpan)) break;
  }
  g.first = std::llround(grid_scaled(min, g.grid));
  // Rounding to the nearest step can land outside the range, so the first step moves up and the
  // last one down.
  if (grid_value(g.first, g.grid) < min) ++g.first;
  g.last = std::llround(grid_scaled(max, g.grid));
  if (grid_value(g.last, g.grid) > max) --g.last;
  // A range with no step inside still gets one position: 0.24 to 0.26 at grid 1 gives first 3 and
  // last 2, and last becomes 3.
  if (g.last < g.first) g.last = g.first;
  return g;
}

// Turns a step in values into whole slider units, ignoring its sign. The result is at least 1, so
// a step finer than the grid still moves the handle: 0.05 at grid 1 is half a unit and becomes 1.
// NaN and infinity count as 0 and also give 1.
int step_units(double step, int grid) {
  const double u = grid_scaled(std::fabs(finite_or(step, 0.0)), grid);
  if (!(u >= 1.0)) return 1;
  return static_cast<int>(std::min<double>(std::llround(u), kMaxSpan));
}

// A grid below zero prints whole numbers, as a count of decimals can't be negative.
QString decimal_text(double v, int grid) { return QString::number(v, 'f', std::max(grid, 0)); }

// Makes the pair finite and ordered, as std::clamp and make_grid need it. The minimum is settled
// first because a NaN maximum takes its value; infinities become 1e300 with their sign. A reversed
// range collapses onto its minimum: 5 to 2 becomes 5 to 5.
void sanitize_range(double& min, double& max) {
  min = finite_or(min, std::isnan(min) ? 0.0 : std::copysign(1e300, min));
  max = finite_or(max, std::isnan(max) ? min : std::copysign(1e300, max));
  if (max < min) max = min;
}

QHBoxLayout* slider_row(QWidget* owner) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  return row;
}

void prepare_track(QSlider* s, QWidget* owner) {
  s->setFocusPolicy(Qt::StrongFocus);
  // Without tracking, QSlider reports a drag through sliderMoved and holds valueChanged back until
  // the release.
  s->setTracking(false);
  // Focus given to the whole widget goes to the track, which handles the keys.
  owner->setFocusProxy(s);
}

}  // namespace

// ---- ValueLabel

ValueLabel::ValueLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// The samples are the longest texts expected; updateGeometry makes the layout ask for the size
// hint again.
void ValueLabel::set_samples(const QStringList& samples) {
  samples_ = samples;
  updateGeometry();
}

// Reserves the width of the widest sample, so the track beside the label does not change length as
// digits come and go: with samples 0 and 1000, a label showing 7 is as wide as one showing 1000. A
// present text wider than the samples still gets its full width.
QSize ValueLabel::sizeHint() const {
  QSize s = QLabel::sizeHint();
  const QFontMetrics fm(font());
  int w = 0;
  for (const QString& t : samples_) w = std::max(w, fm.horizontalAdvance(t));
  const QMargins m = contentsMargins();
  w += m.left() + m.right() + 2 * margin() + fm.horizontalAdvance(QLatin1Char('0')) / 2;
  s.setWidth(std::max(s.width(), w));
  return s;
}

// The same size as the hint, so a tight layout takes room from the track and not from the digits.
QSize ValueLabel::minimumSizeHint() const { return sizeHint(); }

// ---- RangeSlider

RangeSlider::RangeSlider(Qt::Orientation orientation, QWidget* parent)
    : QSlider(orientation, parent) {
  // Both handles start at the ends of the default range, with positions and committed values
  // equal.
  lower_ = pos_lower_ = minimum();
  upper_ = pos_upper_ = maximum();
  mirror_selected();
}

void RangeSlider::setValues(int lower, int upper) { commit(lower, upper); }

// Also passes the new handle's value to the inherited slider, so the next key press steps from
// there.
void RangeSlider::setSelectedHandle(Handle h) {
  selected_ = h;
  mirror_selected();
  update();
}

// Asks the style where the handle would sit if the slider stood at this value, which lets one
// QSlider lay out two handles.
QRect RangeSlider::handleRect(int value) const {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  opt.sliderPosition = opt.sliderValue = value;
  return style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
}

// Expects the pixel of the handle's leading edge, not of the pointer. The edge can travel the
// groove less one handle length: a groove from 0 to 111 and a handle of 12 leave 100 pixels, so in
// a range of 0 to 50 pixel 30 gives 15.
int RangeSlider::pixel_to_value(int pixel) const {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  const QRect gr = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
  const QRect sr = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
  const bool h = orientation() == Qt::Horizontal;
  const int length = h ? sr.width() : sr.height();
  const int start = h ? gr.x() : gr.y();
  const int end = (h ? gr.right() : gr.bottom()) - length + 1;
  // The travel is held at 1 or more for a groove no longer than the handle.
  return QStyle::sliderValueFromPosition(minimum(), maximum(), pixel - start,
                                         std::max(end - start, 1), opt.upsideDown);
}

// Keeps the inherited value equal to the selected handle's committed value, which is where
// QSlider's key and wheel handling starts. The flag tells sliderChange that this setValue is an
// echo and not a user's move; without it the call would lead back into commit.
void RangeSlider::mirror_selected() {
  mirroring_ = true;
  setValue(selected_ == Handle::Lower ? lower_ : upper_);
  mirroring_ = false;
}

// Orders and clamps the pair, then brings positions, committed values and the inherited value into
// line. In a range of 0 to 10, a call with 12 and 4 ends as 4 and 10. The signal comes last, so a
// receiver reads the new state, and it is left out when the pair is unchanged.
void RangeSlider::commit(int lower, int upper) {
  if (upper < lower) std::swap(lower, upper);
  lower = std::clamp(lower, minimum(), maximum());
  upper = std::clamp(upper, minimum(), maximum());
  pos_lower_ = lower;
  pos_upper_ = upper;
  const bool changed = lower != lower_ || upper != upper_;
  lower_ = lower;
  upper_ = upper;
  mirror_selected();
  update();
  if (changed) emit valuesChanged(lower_, upper_);
}

// Moves what is drawn and reported as a drag; the committed pair follows at once with tracking,
// else at the release. Callers keep lower at or below upper.
void RangeSlider::move_positions(int lower, int upper) {
  if (lower == pos_lower_ && upper == pos_upper_) return;
  pos_lower_ = lower;
  pos_upper_ = upper;
  update();
  emit valuesMoved(lower, upper);
  if (hasTracking()) commit(lower, upper);
}

void RangeSlider::sliderChange(SliderChange change) {
  QSlider::sliderChange(change);
  if (mirroring_) return;
  if (change == SliderRangeChange) {
    // Committing the old pair again clamps it to the new limits: 20 to 80 in a range cut to 0 to
    // 50 becomes 20 to 50.
    commit(lower_, upper_);
  } else if (change == SliderValueChange) {
    // Keys, the wheel or a direct setValue moved the selected handle.
    const int v = value();
    // The moved handle stops at the other one instead of letting commit swap them: with 20 and 30,
    // a lower value of 40 becomes 30, and mirror_selected sets the inherited value back to 30 too.
    if (selected_ == Handle::Lower)
      commit(std::min(v, upper_), upper_);
    else
      commit(lower_, std::max(v, lower_));
  }
}

void RangeSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  // Focus is drawn at the end around the selected handle, so the style must not draw it for the
  // whole slider.
  opt.state &= ~QStyle::State_HasFocus;
  opt.activeSubControls = QStyle::SC_None;
  const bool h = orientation() == Qt::Horizontal;

  // The groove with nothing filled.
  QStyleOptionSlider groove = opt;
  groove.subControls = QStyle::SC_SliderGroove;
  groove.sliderPosition = groove.sliderValue = minimum();
  style()->drawComplexControl(QStyle::CC_Slider, &groove, &p, this);

  // The filled part between the two handles: the track drawn filled up to
  // the upper handle, cut to the stretch between the handles' centres.
  const QRect lr = handleRect(pos_lower_);
  const QRect ur = handleRect(pos_upper_);
  if (pos_lower_ != pos_upper_) {
    const int a = h ? lr.center().x() : lr.center().y();
    const int b = h ? ur.center().x() : ur.center().y();
    QRect span = rect();
    if (h)
      span.setCoords(std::min(a, b), 0, std::max(a, b), height());
    else
      span.setCoords(0, std::min(a, b), width(), std::max(a, b));
    QStyleOptionSlider fill = opt;
    fill.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    fill.sliderPosition = fill.sliderValue = pos_upper_;
    p.save();
    // The clip is what hides the filled stretch before the lower handle.
    p.setClipRect(span);
    style()->drawComplexControl(QStyle::CC_Slider, &fill, &p, this);
    p.restore();
  }

  // The handles, the selected one on top.
  auto draw_handle = [&](Handle which) {
    const int v = which == Handle::Lower ? pos_lower_ : pos_upper_;
    QStyleOptionSlider ho = opt;
    ho.subControls = QStyle::SC_SliderHandle;
    ho.sliderPosition = ho.sliderValue = v;
    // Dragging the bar shows both handles pressed.
    const bool dragged = (drag_ == Drag::Lower && which == Handle::Lower) ||
                         (drag_ == Drag::Upper && which == Handle::Upper) || drag_ == Drag::Bar;
    if (dragged) {
      ho.activeSubControls = QStyle::SC_SliderHandle;
      ho.state |= QStyle::State_Sunken;
    }
    p.save();
    // Limits the style's drawing to this handle's own rectangle, leaving the groove and fill
    // already drawn around it.
    p.setClipRect(which == Handle::Lower ? lr : ur);
    style()->drawComplexControl(QStyle::CC_Slider, &ho, &p, this);
    p.restore();
  };
  const Handle other = selected_ == Handle::Lower ? Handle::Upper : Handle::Lower;
  draw_handle(other);
  draw_handle(selected_);

  if (hasFocus()) {
    QStyleOptionFocusRect fr;
    fr.initFrom(this);
    fr.rect = (selected_ == Handle::Lower ? lr : ur).adjusted(-2, -2, 2, 2);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
  }
}

void RangeSlider::mousePressEvent(QMouseEvent* ev) {
  // The exclusive or is non-zero when another button is held as well; such a press is ignored, as
  // is one on a slider with an empty range.
  if (maximum() == minimum() || ev->button() != Qt::LeftButton || (ev->buttons() ^ ev->button())) {
    ev->ignore();
    return;
  }
  ev->accept();
  const QPoint pt = ev->position().toPoint();
  const QRect lr = handleRect(pos_lower_);
  const QRect ur = handleRect(pos_upper_);
  const bool in_lower = lr.contains(pt);
  const bool in_upper = ur.contains(pt);
  const int length = orientation() == Qt::Horizontal ? lr.width() : lr.height();
  // Half a handle is taken off because pixel_to_value wants the leading edge; the handle's centre
  // then comes to the pointer.
  const int pressed_value = pixel_to_value(pick(pt) - length / 2);

  Drag target = Drag::None;
  if (in_lower && in_upper) {
    // Overlapping handles: the one that can move toward the press.
    if (pos_lower_ == pos_upper_ && pos_lower_ == maximum())
      target = Drag::Lower;
    else if (pos_lower_ == pos_upper_ && pos_lower_ == minimum())
      target = Drag::Upper;
    else
      target = pressed_value < pos_lower_ ? Drag::Lower : Drag::Upper;
  } else if (in_lower) {
    target = Drag::Lower;
  } else if (in_upper) {
    target = Drag::Upper;
  }

  if (target != Drag::None) {
    // Remembers where the handle was gripped, so it does not jump on the first move: a handle at
    // 40 pressed at 45 keeps an offset of 5, and a pointer at 65 puts its edge at 60.
    click_offset_ = pick(pt - (target == Drag::Lower ? lr : ur).topLeft());
  } else {
    const int cl = pick(lr.center());
    const int cu = pick(ur.center());
    const int at = pick(pt);
    // Strictly between the two centres, and only when the handles stand apart.
    if (bar_moves_all_ && pos_lower_ != pos_upper_ && at > std::min(cl, cu) &&
        at < std::max(cl, cu)) {
      target = Drag::Bar;
      bar_start_pixel_ = at;
      // Bar moves are worked out from these values and not from the last position, so rounding
      // does not add up during the drag.
      bar_start_values_ = {pos_lower_, pos_upper_};
    } else {
      // The nearer handle comes to the press and is dragged on from there.
      const int dl = std::abs(at - cl);
      // At equal distance, as with both handles on one value, the side of the press decides.
      const int du = std::abs(at - cu);
      if (dl != du)
        target = dl < du ? Drag::Lower : Drag::Upper;
      else
        target = pressed_value < pos_lower_ ? Drag::Lower : Drag::Upper;
      click_offset_ = length / 2;
      if (target == Drag::Lower)
        move_positions(std::min(pressed_value, pos_upper_), pos_upper_);
      else
        move_positions(pos_lower_, std::max(pressed_value, pos_lower_));
    }
  }
  drag_ = target;
  // The gripped handle becomes the selected one, so the keys act on it afterwards; a bar drag
  // leaves the selection alone.
  if (target == Drag::Lower) setSelectedHandle(Handle::Lower);
  if (target == Drag::Upper) setSelectedHandle(Handle::Upper);
  setSliderDown(true);
  update();
}

void RangeSlider::mouseMoveEvent(QMouseEvent* ev) {
  if (drag_ == Drag::None) {
    ev->ignore();
    return;
  }
  ev->accept();
  const int at = pick(ev->position().toPoint());
  if (drag_ == Drag::Lower) {
    // Each handle is held at the other's position, so a drag can't cross them.
    move_positions(std::min(pixel_to_value(at - click_offset_), pos_upper_), pos_upper_);
  } else if (drag_ == Drag::Upper) {
    move_positions(pos_lower_, std::max(pixel_to_value(at - click_offset_), pos_lower_));
  } else {
    const auto [l0, u0] = bar_start_values_;
    const int edge = pick(handleRect(l0).topLeft());
    // The starting edge plus the pointer's travel, turned into a value, less the starting value:
    // how far the pair moves.
    int d = pixel_to_value(edge + at - bar_start_pixel_) - l0;
    // Clamping the shift instead of the ends keeps the width: 20 to 50 in a range of 0 to 100,
    // pushed by 70, shifts by 50 and stops at 70 to 100.
    d = std::clamp(d, minimum() - l0, maximum() - u0);
    move_positions(l0 + d, u0 + d);
  }
}

void RangeSlider::mouseReleaseEvent(QMouseEvent* ev) {
  if (drag_ == Drag::None || ev->button() != Qt::LeftButton) {
    ev->ignore();
    return;
  }
  ev->accept();
  // Cleared before the commit, so receivers of valuesChanged find the drag over.
  drag_ = Drag::None;
  setSliderDown(false);
  // With tracking on the pair is already committed, and this call emits no second signal.
  commit(pos_lower_, pos_upper_);
}

void RangeSlider::keyPressEvent(QKeyEvent* ev) {
  // Other keys go to QSlider, whose value change comes back through sliderChange to the selected
  // handle.
  if (ev->key() == Qt::Key_Space && ev->modifiers() == Qt::NoModifier) {
    setSelectedHandle(selected_ == Handle::Lower ? Handle::Upper : Handle::Lower);
    ev->accept();
    return;
  }
  QSlider::keyPressEvent(ev);
}

// ---- LabeledSlider

LabeledSlider::LabeledSlider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
  auto* row = slider_row(this);
  slider_ = new QSlider(orientation, this);
  label_ = new ValueLabel(this);
  prepare_track(slider_, this);
  row->addWidget(slider_, 1);
  row->addWidget(label_);
  // Keeps the text live during a drag, when valueChanged may still be held back.
  connect(slider_, &QSlider::sliderMoved, this, &LabeledSlider::show_value);
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    show_value(v);
    emit valueChanged(v);
  });
  connect(slider_, &QSlider::rangeChanged, this, [this](int lo, int hi) {
    label_->set_samples({QString::number(lo), QString::number(hi)});
  });
  // The slider had its default range before the connections were made, so the samples and the text
  // are filled in by hand once.
  label_->set_samples({QString::number(minimum()), QString::number(maximum())});
  show_value(slider_->value());
}

void LabeledSlider::setRange(int minimum, int maximum) { slider_->setRange(minimum, maximum); }
int LabeledSlider::minimum() const { return slider_->minimum(); }
int LabeledSlider::maximum() const { return slider_->maximum(); }
void LabeledSlider::setValue(int value) { slider_->setValue(value); }
int LabeledSlider::value() const { return slider_->value(); }
void LabeledSlider::setSingleStep(int step) { slider_->setSingleStep(step); }
void LabeledSlider::setPageStep(int step) { slider_->setPageStep(step); }
int LabeledSlider::singleStep() const { return slider_->singleStep(); }
int LabeledSlider::pageStep() const { return slider_->pageStep(); }
void LabeledSlider::setTracking(bool on) { slider_->setTracking(on); }

void LabeledSlider::setControlName(const QString& name) {
  setAccessibleName(name);
  slider_->setAccessibleName(name);
  label_->setAccessibleName(name + " value");
}

void LabeledSlider::show_value(int value) { label_->setText(QString::number(value)); }

// ---- LabeledDoubleSlider

LabeledDoubleSlider::LabeledDoubleSlider(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent) {
  auto* row = slider_row(this);
  slider_ = new QSlider(orientation, this);
  label_ = new ValueLabel(this);
  prepare_track(slider_, this);
  row->addWidget(slider_, 1);
  row->addWidget(label_);
  connect(slider_, &QSlider::sliderMoved, this, &LabeledDoubleSlider::show_position);
  connect(slider_, &QSlider::valueChanged, this, [this](int u) {
    show_position(u);
    emit valueChanged(to_value(u));
  });
  rescale(0.0);
}

// Unit 0 is the first step of the range: for 0.5 to 2.0 at grid 1 the offset is 5, so unit 0 is
// 0.5 and unit 15 is 2.0.
double LabeledDoubleSlider::to_value(int units) const { return grid_value(offset_ + units, grid_); }

// Picks the nearest unit: with offset 5 at grid 1, 1.26 rounds to step 13 and gives unit 8, shown
// as 1.3. The second clamp is needed because rounding near an end can pass the first or last step.
int LabeledDoubleSlider::to_units(double value) const {
  const double v = std::clamp(value, min_, max_);
  const int64_t n = std::llround(grid_scaled(v, grid_)) - offset_;
  return static_cast<int>(std::clamp<int64_t>(n, slider_->minimum(), slider_->maximum()));
}

void LabeledDoubleSlider::show_position(int units) {
  label_->setText(decimal_text(to_value(units), grid_));
}

// Refits the track to the present range and decimals and puts the kept value back as closely as
// the new grid allows. A unit means something else afterwards, so callers pass a value and not a
// slider position.
void LabeledDoubleSlider::rescale(double keep_value) {
  const double before = value();
  const Grid g = make_grid(decimals_, min_, max_);
  {
    // In between, slider units and grid do not match; a signal let through here would report a
    // wrong value.
    const QSignalBlocker block(slider_);
    // Grid, offset and slider range must be set before to_units, which reads all three.
    grid_ = g.grid;
    offset_ = g.first;
    slider_->setRange(0, static_cast<int>(g.last - g.first));
    slider_->setSingleStep(step_units(single_step_, grid_));
    slider_->setPageStep(step_units(page_step_, grid_));
    slider_->setValue(to_units(keep_value));
  }
  // The blocked signals updated neither label nor samples, so both are done here.
  label_->set_samples({decimal_text(to_value(slider_->minimum()), grid_),
                       decimal_text(to_value(slider_->maximum()), grid_)});
  show_position(slider_->value());
  // At most one signal for the whole change, and none if the value came through unchanged.
  if (value() != before) emit valueChanged(value());
}

void LabeledDoubleSlider::setDecimals(int decimals) {
  // Fewer decimals round the value itself: 0.25 at one decimal becomes 0.3, and going back to two
  // shows 0.30.
  decimals_ = std::clamp(decimals, 0, 10);
  rescale(value());
}

void LabeledDoubleSlider::setRange(double minimum, double maximum) {
  sanitize_range(minimum, maximum);
  const double keep = value();
  min_ = minimum;
  max_ = maximum;
  rescale(keep);
}

void LabeledDoubleSlider::setValue(double value) {
  // NaN leaves the value as it is; an infinity is clamped to the end of the range.
  if (std::isnan(value)) return;
  slider_->setValue(to_units(value));
}

double LabeledDoubleSlider::value() const { return to_value(slider_->value()); }

void LabeledDoubleSlider::setSingleStep(double step) {
  // The step is kept as given, so rescale can fit it again when the grid changes.
  single_step_ = step;
  slider_->setSingleStep(step_units(step, grid_));
}

void LabeledDoubleSlider::setPageStep(double step) {
  page_step_ = step;
  slider_->setPageStep(step_units(step, grid_));
}

// Reads back the step in use, which can differ from the one set: 0.05 on a grid of one decimal
// reads 0.1.
double LabeledDoubleSlider::singleStep() const { return grid_value(slider_->singleStep(), grid_); }
double LabeledDoubleSlider::pageStep() const { return grid_value(slider_->pageStep(), grid_); }
void LabeledDoubleSlider::setTracking(bool on) { slider_->setTracking(on); }

void LabeledDoubleSlider::setControlName(const QString& name) {
  setAccessibleName(name);
  slider_->setAccessibleName(name);
  label_->setAccessibleName(name + " value");
}

// ---- LabeledRangeSlider

namespace {

// The track's own value is one handle's position in slider units; the
// description says the two ends as the labels show them.
void describe_range(RangeSlider* s, const QLabel* lower, const QLabel* upper) {
  s->setAccessibleDescription(
      lower->text() + " to " + upper->text() +
      ". Two handles: the arrow keys move the selected handle, Space selects the other one");
}

void set_range_names(QWidget* owner, RangeSlider* s, QLabel* lower, QLabel* upper,
                     const QString& name) {
  owner->setAccessibleName(name);
  s->setAccessibleName(name);
  describe_range(s, lower, upper);
  lower->setAccessibleName(name + " lower value");
  upper->setAccessibleName(name + " upper value");
}

// The row of a two-handle slider: lower value, track, upper value.
void build_range_row(QWidget* owner, Qt::Orientation orientation, RangeSlider*& slider,
                     ValueLabel*& lower, ValueLabel*& upper) {
  auto* row = slider_row(owner);
  slider = new RangeSlider(orientation, owner);
  lower = new ValueLabel(owner);
  upper = new ValueLabel(owner);
  // Left alignment puts the upper value against the track, as the right-aligned lower value is on
  // its side.
  upper->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  prepare_track(slider, owner);
  row->addWidget(lower);
  row->addWidget(slider, 1);
  row->addWidget(upper);
}

}  // namespace

LabeledRangeSlider::LabeledRangeSlider(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent) {
  build_range_row(this, orientation, slider_, lower_label_, upper_label_);
  connect(slider_, &RangeSlider::valuesMoved, this, &LabeledRangeSlider::show_values);
  connect(slider_, &RangeSlider::valuesChanged, this, [this](int lo, int hi) {
    show_values(lo, hi);
    emit valueChanged(lo, hi);
  });
  auto samples = [this](int lo, int hi) {
    // Both labels get both ends, as either handle can reach either end of the range.
    const QStringList s{QString::number(lo), QString::number(hi)};
    lower_label_->set_samples(s);
    upper_label_->set_samples(s);
  };
  connect(slider_, &QSlider::rangeChanged, this, samples);
  samples(minimum(), maximum());
  show_values(slider_->lower(), slider_->upper());
}

void LabeledRangeSlider::setRange(int minimum, int maximum) { slider_->setRange(minimum, maximum); }
int LabeledRangeSlider::minimum() const { return slider_->minimum(); }
int LabeledRangeSlider::maximum() const { return slider_->maximum(); }
void LabeledRangeSlider::setValue(int lower, int upper) { slider_->setValues(lower, upper); }
std::pair<int, int> LabeledRangeSlider::value() const { return slider_->values(); }
void LabeledRangeSlider::setSingleStep(int step) { slider_->setSingleStep(step); }
void LabeledRangeSlider::setPageStep(int step) { slider_->setPageStep(step); }
int LabeledRangeSlider::singleStep() const { return slider_->singleStep(); }
int LabeledRangeSlider::pageStep() const { return slider_->pageStep(); }
void LabeledRangeSlider::setBarMovesAllHandles(bool on) { slider_->setBarMovesAllHandles(on); }
bool LabeledRangeSlider::barMovesAllHandles() const { return slider_->barMovesAllHandles(); }
void LabeledRangeSlider::setTracking(bool on) { slider_->setTracking(on); }

void LabeledRangeSlider::setControlName(const QString& name) {
  set_range_names(this, slider_, lower_label_, upper_label_, name);
}

void LabeledRangeSlider::show_values(int lower, int upper) {
  lower_label_->setText(QString::number(lower));
  upper_label_->setText(QString::number(upper));
  // The description quotes the label texts, so it is renewed after they change.
  describe_range(slider_, lower_label_, upper_label_);
}

// ---- LabeledDoubleRangeSlider

LabeledDoubleRangeSlider::LabeledDoubleRangeSlider(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent) {
  build_range_row(this, orientation, slider_, lower_label_, upper_label_);
  connect(slider_, &RangeSlider::valuesMoved, this, &LabeledDoubleRangeSlider::show_positions);
  connect(slider_, &RangeSlider::valuesChanged, this, [this](int lo, int hi) {
    show_positions(lo, hi);
    emit valueChanged(to_value(lo), to_value(hi));
  });
  // Asks for the pair 0 to 1, which to_units clamps to the range.
  rescale({0.0, 1.0});
}

double LabeledDoubleRangeSlider::to_value(int units) const {
  return grid_value(offset_ + units, grid_);
}

// Works as in the single slider: clamp, round to the nearest step, then hold the unit inside the
// track.
int LabeledDoubleRangeSlider::to_units(double value) const {
  const double v = std::clamp(value, min_, max_);
  const int64_t n = std::llround(grid_scaled(v, grid_)) - offset_;
  return static_cast<int>(std::clamp<int64_t>(n, slider_->minimum(), slider_->maximum()));
}

void LabeledDoubleRangeSlider::show_positions(int lower, int upper) {
  lower_label_->setText(decimal_text(to_value(lower), grid_));
  upper_label_->setText(decimal_text(to_value(upper), grid_));
  describe_range(slider_, lower_label_, upper_label_);
}

// Refits the track as the single slider does, but carries a pair of values across the change.
void LabeledDoubleRangeSlider::rescale(std::pair<double, double> keep) {
  const auto before = value();
  const Grid g = make_grid(decimals_, min_, max_);
  {
    // Also silences the commit that RangeSlider makes on setRange, which clamps the old units and
    // would report them on the new grid.
    const QSignalBlocker block(slider_);
    grid_ = g.grid;
    offset_ = g.first;
    slider_->setRange(0, static_cast<int>(g.last - g.first));
    slider_->setSingleStep(step_units(single_step_, grid_));
    slider_->setPageStep(step_units(page_step_, grid_));
    // Replaces the pair left by the range change with the kept values.
    slider_->setValues(to_units(keep.first), to_units(keep.second));
  }
  const QStringList s{decimal_text(to_value(slider_->minimum()), grid_),
                      decimal_text(to_value(slider_->maximum()), grid_)};
  lower_label_->set_samples(s);
  upper_label_->set_samples(s);
  show_positions(slider_->lower(), slider_->upper());
  const auto after = value();
  // The pairs are compared as a whole: a change in either end sends one signal with both.
  if (after != before) emit valueChanged(after.first, after.second);
}

void LabeledDoubleRangeSlider::setDecimals(int decimals) {
  decimals_ = std::clamp(decimals, 0, 10);
  rescale(value());
}

void LabeledDoubleRangeSlider::setRange(double minimum, double maximum) {
  sanitize_range(minimum, maximum);
  const auto keep = value();
  min_ = minimum;
  max_ = maximum;
  rescale(keep);
}

void LabeledDoubleRangeSlider::setValue(double lower, double upper) {
  // One NaN end rejects the whole call, so the other end does not move either.
  if (std::isnan(lower) || std::isnan(upper)) return;
  // Ends given in reverse are put in order by the slider's commit.
  slider_->setValues(to_units(lower), to_units(upper));
}

std::pair<double, double> LabeledDoubleRangeSlider::value() const {
  return {to_value(slider_->lower()), to_value(slider_->upper())};
}

void LabeledDoubleRangeSlider::setSingleStep(double step) {
  // Kept unrounded for the next rescale, while the slider gets whole units.
  single_step_ = step;
  slider_->setSingleStep(step_units(step, grid_));
}

void LabeledDoubleRangeSlider::setPageStep(double step) {
  page_step_ = step;
  slider_->setPageStep(step_units(step, grid_));
}

double LabeledDoubleRangeSlider::singleStep() const {
  return grid_value(slider_->singleStep(), grid_);
}
double LabeledDoubleRangeSlider::pageStep() const { return grid_value(slider_->pageStep(), grid_); }
void LabeledDoubleRangeSlider::setBarMovesAllHandles(bool on) {
  slider_->setBarMovesAllHandles(on);
}
bool LabeledDoubleRangeSlider::barMovesAllHandles() const { return slider_->barMovesAllHandles(); }
void LabeledDoubleRangeSlider::setTracking(bool on) { slider_->setTracking(on); }

void LabeledDoubleRangeSlider::setControlName(const QString& name) {
  set_range_names(this, slider_, lower_label_, upper_label_, name);
}

// ---- Style

std::string labeled_slider_stylesheet() {
  const std::string light = BrenlowColors::LIGHT_GRAY.hex();
  const std::string mid = BrenlowColors::MID_GREEN.hex();
  const std::string dark = BrenlowColors::DARK_GREEN.hex();
  // The groove, filled part and handle are styled for horizontal sliders only. The negative margin
  // lets the handle stand out 4 pixels above and below the groove.
  return "QWidget { background-color: transparent; }\n"
         "QSlider::groove:horizontal { border: 1px solid " +
         light + "; height: 6px; background: " + light +
         "; border-radius: 3px; }\n"
         "QSlider::sub-page:horizontal { background: " +
         mid +
         "; border-radius: 3px; }\n"
         "QSlider::handle:horizontal { background: " +
         dark + "; border: 1px solid " + dark +
         "; width: 12px; margin: -4px 0; border-radius: 6px; }\n";
}

}  // namespace vx
