/*
 * Adapts stock Qt widgets from outside, without replacing them. A slider gets an event filter that
 * turns a click on its groove into a value. Combo boxes and tab bars get accessible interfaces
 * from factories, which Qt consults when it first needs an interface for an object and whose
 * answer it then caches. Such an interface makes an item interface for a row or tab on demand and
 * holds its id until it is destroyed itself. Items keep just owner and index and read text and
 * state afresh on each query.
 */
#include "ui/widgets/ui_widgets_kit.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QVariant>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/ui_kit.h"

namespace vx {

namespace {

// QSlider::initStyleOption is protected; reach it through a member pointer.
struct SliderAccess : QSlider {
  using QSlider::initStyleOption;
};

// Handles left presses beside the handle and lets everything else through to the slider. Being a
// child of the slider, the filter is destroyed with it, so the plain pointer does not outlive its
// target.
class ClickToPositionFilter : public QObject {
 public:
  explicit ClickToPositionFilter(QSlider* slider) : QObject(slider), slider_(slider) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != slider_ || event->type() != QEvent::MouseButtonPress) return false;
    try {
      return on_press(static_cast<QMouseEvent*>(event));
    } catch (const std::exception& e) {
      // An exception must not travel up through Qt's event delivery, so it is logged and the
      // slider treats the press as usual.
      logger.error(std::string("ClickToPositionFilter.eventFilter: ") + e.what());
      return false;
    }
  }

 private:
  // True when the press was handled here (the slider's own handler is skipped).
  bool on_press(QMouseEvent* ev) {
    if (ev->button() != Qt::LeftButton) return false;
    QStyleOptionSlider opt;
    // The using-declaration changes the access, not the type: the pointer still belongs to
    // QSlider, so it can be applied to a plain slider without casting it to SliderAccess.
    void (QSlider::*init)(QStyleOptionSlider*) const = &SliderAccess::initStyleOption;
    (slider_->*init)(&opt);
    QStyle* style = slider_->style();
    const QRect handle =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider_);
    const QRect groove =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider_);
    const QPointF pos = ev->position();
    if (handle.contains(pos.toPoint())) return false;  // drag the handle as usual

    double position;
    int span;
    if (slider_->orientation() == Qt::Horizontal) {
      // The handle's centre should land on the click, so half its width is taken off, and the
      // centre can travel the groove less one handle. With a groove at 0 of width 110 and a handle
      // of 10, a click at 60 gives position 55 of span 100, which is 110 on a range of 0 to 200. A
      // click at 3 gives -2, which the style maps to the end value.
      position = pos.x() - groove.x() - handle.width() / 2.0;
      // Keeps the span positive when the groove is no longer than the handle.
      span = std::max(groove.width() - handle.width(), 1);
    } else {
      position = pos.y() - groove.y() - handle.height() / 2.0;
      span = std::max(groove.height() - handle.height(), 1);
    }
    // The style's own direction flag: on a plain vertical slider the top end
    // is the maximum, as drawn.
    const int value = QStyle::sliderValueFromPosition(
        slider_->minimum(), slider_->maximum(), static_cast<int>(position), span, opt.upsideDown);
    slider_->setValue(value);
    return true;
  }

  QSlider* slider_;
};

}  // namespace

// Accepts either the slider itself or a composite, in which the first QSlider found at any depth
// is taken.
void patch_slider_click_to_position(QWidget* labeled_slider) {
  if (!labeled_slider) return;
  QSlider* slider = qobject_cast<QSlider*>(labeled_slider);
  if (!slider) slider = labeled_slider->findChild<QSlider*>();
  if (!slider) return;
  static const char* const kPatched = "vx_click_to_position";
  // The mark lives on the inner slider, so patching once through the composite and once directly
  // still installs one filter.
  if (slider->property(kPatched).toBool()) return;
  slider->setProperty(kPatched, true);
  slider->installEventFilter(new ClickToPositionFilter(slider));
}

void set_state_text(QLabel* label, const QString& text) {
  if (!label) return;
  label->setText(text);
  label->setAccessibleDescription(text);
}

std::string hint_text_colour() {
  return readable_text(BrenlowColors::GRAY, {BrenlowColors::DARK_GRAY});
}

namespace {

// Marks the combo boxes that named_combo_factory answers for; any other combo box keeps the
// interface Qt gives it.
const char* const kNamedComboProperty = "vx_named_combo";

// A child of a widget that has no object of its own (a combo box's row, a
// tab), reached through its owner and its index; pressing selects it.
template <class Owner>
class OwnedItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  OwnedItemAccessible(Owner* owner, int index) : owner_(owner), index_(index) {}

  // With no object behind it, the item is not dropped by Qt along with a widget; ItemsAccessible
  // has to delete it by its id.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return owner_ ? owner_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return owner_ ? QAccessible::queryAccessibleInterface(owner_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  void setText(QAccessible::Text, const QString&) override {}
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast to the action base must come before the conversion to void*: with two base classes
    // their addresses differ, and the caller reads the pointer as an action interface.
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }
  QStringList actionNames() const override {
    if (state().disabled) return {};
    return {pressAction()};
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && !state().disabled) owner_->setCurrentIndex(index_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 protected:
  // Turns null when the widget is destroyed, which lets an item still held by a reader report
  // itself invalid.
  QPointer<Owner> owner_;
  int index_;
};

// A widget whose accessible children are its items (rows, tabs), each made
// when first asked for and kept until the widget's interface goes.
template <class Owner, class Item>
class ItemsAccessible : public QAccessibleWidget {
 public:
  ItemsAccessible(Owner* owner, QAccessible::Role role) : QAccessibleWidget(owner, role) {}
  ~ItemsAccessible() override {
    for (const QAccessible::Id id : items_) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return owner()->count(); }
  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= owner()->count()) return nullptr;
    // Fills the list without gaps, so that entry k stands for index k: asking for child 2 first
    // makes 0, 1 and 2. An interface therefore means a position, not a particular row or tab;
    // after an insertion at the front, entry 0 describes the new first item. Entries past a
    // shrunken count stay, but the range check above hides them.
    while (static_cast<int>(items_.size()) <= i) {
      const int index = static_cast<int>(items_.size());
      items_.push_back(QAccessible::registerAccessibleInterface(new Item(owner(), index)));
    }
    return QAccessible::accessibleInterface(items_[static_cast<size_t>(i)]);
  }
  // Compares against the interfaces made so far, so a child that did not come from child() gives
  // -1.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (QAccessible::accessibleInterface(items_[i]) == child) return static_cast<int>(i);
    }
    return -1;
  }

 protected:
  Owner* owner() const { return static_cast<Owner*>(object()); }

 private:
  mutable std::vector<QAccessible::Id> items_;
};

// One row of a named combo box's model.
class ComboItemAccessible : public OwnedItemAccessible<QComboBox> {
 public:
  using OwnedItemAccessible::OwnedItemAccessible;

  bool isValid() const override { return owner_ && index_ < owner_->count(); }
  QString text(QAccessible::Text t) const override {
    if (!isValid() || t != QAccessible::Name) return {};
    // The model's accessible text wins over the shown text, which is trimmed so that indenting
    // spaces are not part of the name.
    const QString named = index().data(Qt::AccessibleTextRole).toString();
    return named.isEmpty() ? owner_->itemText(index_).trimmed() : named;
  }
  QRect rect() const override {
    if (!isValid()) return {};
    QAbstractItemView* view = owner_->view();
    // Rows have a place on the screen while the popup is open; otherwise the rectangle is empty.
    // The view gives viewport coordinates, hence the mapping to global ones.
    if (view->isVisible()) {
      const QRect r = view->visualRect(index());
      return QRect(view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    return {};
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
      return st;
    }
    const Qt::ItemFlags flags = owner_->model()->flags(index());
    // A row is unavailable when its model flags say so or when the whole box is disabled.
    st.disabled = !(flags & Qt::ItemIsEnabled) || !owner_->isEnabled();
    st.selectable = !st.disabled && (flags & Qt::ItemIsSelectable);
    st.selected = owner_->currentIndex() == index_;
    st.invisible = !owner_->view()->isVisible();
    return st;
  }

 private:
  QModelIndex index() const {
    // The box may show another column or a subtree of its model, so both its model column and its
    // root index are needed to reach the row.
    return owner_->model()->index(index_, owner_->modelColumn(), owner_->rootModelIndex());
  }
};

// Reports the given name and the current text separately, as Name and Value; without a given name
// the current text serves as both.
class NamedComboAccessible : public ItemsAccessible<QComboBox, ComboItemAccessible> {
 public:
  explicit NamedComboAccessible(QComboBox* box) : ItemsAccessible(box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QString name = box()->accessibleName();
      return name.isEmpty() ? box()->currentText() : name;
    }
    if (t == QAccessible::Value) return box()->currentText();
    return QAccessibleWidget::text(t);
  }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessible::State state() const override {
    QAccessible::State st = QAccessibleWidget::state();
    st.expandable = true;
    st.expanded = box()->view()->isVisible();
    st.editable = box()->isEditable();
    return st;
  }
  // Both actions open the popup; choosing a row is the row's own press action.
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& name) override {
    if (name == showMenuAction() || name == pressAction()) box()->showPopup();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QComboBox* box() const { return owner(); }
};

// Returning nullptr leaves the object to the other factories and to Qt's own interfaces.
QAccessibleInterface* named_combo_factory(const QString&, QObject* object) {
  auto* box = qobject_cast<QComboBox*>(object);
  if (box && box->property(kNamedComboProperty).toBool()) return new NamedComboAccessible(box);
  return nullptr;
}

}  // namespace

// May be called again to rename: an interface that is already ours is kept with its rows. The box
// must not be null.
void set_combo_box_name(QComboBox* box, const QString& name) {
  static const bool installed = [] {
    QAccessible::installFactory(&named_combo_factory);
    return true;
  }();
  (void)installed;
  // Must be set before the query below, because the factory reads it to decide whether the box is
  // ours.
  box->setProperty(kNamedComboProperty, true);
  // An interface Qt made before is dropped; the next query makes ours.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(box);
  // The factory is not asked again while a cached interface exists, so one of another type has to
  // be deleted for ours to take its place.
  if (made && !dynamic_cast<NamedComboAccessible*>(made)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
  box->setAccessibleName(name);
}

namespace {

// One tab of a tab bar.
class TabAccessible : public OwnedItemAccessible<QTabBar> {
 public:
  using OwnedItemAccessible::OwnedItemAccessible;

  bool isValid() const override { return owner_ && index_ < owner_->count(); }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) {
      const QString named = owner_->accessibleTabName(index_);
      // The ampersand that marks a shortcut letter is not read out: "&File" becomes "File".
      return named.isEmpty() ? owner_->tabText(index_).remove('&') : named;
    }
    if (t == QAccessible::Description) return owner_->tabToolTip(index_);
    return {};
  }
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = owner_->tabRect(index_);
    return QRect(owner_->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
      return st;
    }
    const bool current = owner_->currentIndex() == index_;
    st.disabled = !owner_->isTabEnabled(index_) || !owner_->isEnabled();
    st.invisible = !owner_->isTabVisible(index_) || !owner_->isVisible();
    st.selectable = !st.disabled;
    st.selected = current;
    st.focusable = owner_->focusPolicy() != Qt::NoFocus;
    // The bar holds the keyboard focus for its tabs, so the current tab counts as focused while
    // the bar has it.
    st.focused = current && owner_->hasFocus();
    return st;
  }
};

class TabBarAccessible : public ItemsAccessible<QTabBar, TabAccessible> {
 public:
  explicit TabBarAccessible(QTabBar* bar) : ItemsAccessible(bar, QAccessible::PageTabList) {}
  // A tab widget's own bar is named as the tab widget.
  QString text(QAccessible::Text t) const override {
    QString own = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && own.isEmpty()) {
      // Looks at the direct parent alone, and just when the bar has no name of its own.
      if (auto* tabs = qobject_cast<QTabWidget*>(bar()->parentWidget()))
        own = tabs->accessibleName();
    }
    return own;
  }
  // The point comes in screen coordinates; a place with no tab under it gives -1 from tabAt and so
  // nullptr.
  QAccessibleInterface* childAt(int x, int y) const override {
    const int i = bar()->tabAt(bar()->mapFromGlobal(QPoint(x, y)));
    return i >= 0 ? child(i) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    return bar()->hasFocus() && bar()->currentIndex() >= 0 ? child(bar()->currentIndex()) : nullptr;
  }

 private:
  QTabBar* bar() const { return owner(); }
};

QAccessibleInterface* tab_bar_factory(const QString&, QObject* object) {
  if (auto* bar = qobject_cast<QTabBar*>(object)) return new TabBarAccessible(bar);
  return nullptr;
}

}  // namespace

// Affects bars whose interface is first asked for after this call. One already cached stays in
// use, since nothing is dropped here as set_combo_box_name does.
void install_tab_bar_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(&tab_bar_factory);
    return true;
  }();
  (void)installed;
}

}  // namespace vx
