/*
 * Shows a capture as two levels of tabs: an outer tab for the raw images and one for each mask
 * step that has a result, each holding a tab of thumbnails per measurement code. A full rebuild
 * saves the tab positions, clears everything, builds again from the application state and restores
 * what was selected, while mask events replace just the tabs from the affected step onwards. A
 * click or an automatic choice writes the selection into the state first and then emits
 * image_selected, which also comes back here to move the tabs and the highlight. Mask tabs are
 * tracked by position and by title, so both kinds of record must change together with the tab
 * widget.
 */
#include "ui/panels/browse/image_tabs_panel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "capture/measurement_core.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/ui_widgets_kit.h"
#include "workflow/workflow.h"

namespace vx {

namespace {

// Serves both as the tab's title and as its key in main_tabs, so the lookup in _on_capture_loaded
// depends on the two staying equal.
constexpr const char* kRawImages = "Raw Images";
// Joins an outer title and a measurement code into a context such as "Raw Images > CHL". A title
// or code must not contain it, or the context would split in the wrong place.
constexpr const char* kSeparator = " > ";

// Converts from UTF-8, and toStdString converts back to UTF-8, so a title read from a tab compares
// equal to its key in main_tabs.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// "a > b > c" -> {"a", "b", "c"}.
std::vector<std::string> split_context(const std::string& context) {
  std::vector<std::string> parts;
  const std::string sep = kSeparator;
  size_t start = 0;
  // Empty parts are kept: " > CHL" is found at 0, gives "" and then continues at 3, so the result
  // is {"", "CHL"}.
  for (size_t at = context.find(sep); at != std::string::npos; at = context.find(sep, start)) {
    parts.push_back(context.substr(start, at - start));
    start = at + sep.size();
  }
  // The text after the last separator, or the whole string when there is none. The result
  // therefore has at least one part, even for an empty context, which _set_selection then rejects
  // for having fewer than two.
  parts.push_back(context.substr(start));
  return parts;
}

// Keeps the map's own iteration order, which matters in _auto_select_priority_image: the first key
// is its fallback measurement.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// A background frame, taken without the measuring light: "FBase",
// "FBase_1", "DarkRecovery_FBase2".
bool is_background_frame(const std::string& name) { return text::contains_ci(name, "FBase"); }

// Turns the zero-based step into a one-based title: index 0 with op "X" gives "Mask 1: X". The
// title is also the key in main_tabs and masked_captures; the number keeps two steps with the same
// op apart.
std::string mask_tab_name(size_t index, const std::string& op) {
  return "Mask " + std::to_string(index + 1) + ": " + op;
}

}  // namespace

// Order is meaning here: the first code that the tab also has is the one selected automatically.
// With CHL, NPQ and CLR present, CLR is taken.
const std::vector<std::string> MeasurementsImagesPanel::PRIORITY_MEASUREMENTS = {
    "CLR", "CHL", "NPQ", "PSD", "SPC"};

// Creates no widgets. main_tab_widget comes from setup_ui, which has to run before refresh or an
// event handler uses it.
MeasurementsImagesPanel::MeasurementsImagesPanel(Controller* controller_, QWidget* parent)
    : BaseQtfacePanel(controller_, parent) {
  set_panel_module("analysis_mode.panels.image_tabs_panel");
}

// Meant to run once per panel: a second call would connect each bus signal again and every event
// would then be handled twice.
void MeasurementsImagesPanel::setup_ui() {
  UIEventBus& bus = controller->events;
  // The signal also carries the overlay as a fourth argument; the slot takes the first three,
  // which Qt permits. The panel's own emissions arrive here too, and _auto_select_priority_image
  // relies on that to have its choice highlighted.
  connect(&bus, &UIEventBus::image_selected, this,
          &MeasurementsImagesPanel::_on_image_selected_from_event);
  connect(&bus, &UIEventBus::mask_operation_added, this, &MeasurementsImagesPanel::_on_mask_added);
  connect(&bus, &UIEventBus::mask_operation_removed, this,
          &MeasurementsImagesPanel::_on_mask_removed);
  connect(&bus, &UIEventBus::workflow_loaded, this, &MeasurementsImagesPanel::_on_workflow_loaded);
  connect(&bus, &UIEventBus::capture_loaded, this, &MeasurementsImagesPanel::_on_capture_loaded);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel("Measurements & Images", this);
  title->setStyleSheet("font-weight: bold; font-size: 12px;");
  title_row->addWidget(title);
  title_row->addStretch();
  layout->addLayout(title_row);

  main_tab_widget = new QTabWidget(this);
  main_tab_widget->setTabPosition(QTabWidget::North);
  main_tab_widget->setMovable(false);
  main_tab_widget->setTabsClosable(true);
  main_tab_widget->setAccessibleName("Measurement image sources");
  connect(main_tab_widget, &QTabWidget::tabCloseRequested, this,
          &MeasurementsImagesPanel::_on_tab_close_requested);
  // Delete on the tabs removes the step whose tab is current, as its x does.
  main_tab_widget->tabBar()->installEventFilter(this);
  main_tab_widget->setStyleSheet(qs(tab_stylesheet({.font_size = 12, .padding = "6px 14px"})));
  layout->addWidget(main_tab_widget, 1);

  main_tabs.clear();
  mask_tab_indices.clear();
  current_main_tab_index = 0;
  current_measurement_tab_indices.clear();
}

// ------------------------------------------------------------ Full rebuild

void MeasurementsImagesPanel::refresh() {
  // Building and selecting tabs can set off signals that lead back here; a nested call would clear
  // the tabs the outer one is still filling.
  if (_refresh_in_progress) {
    logger.debug("MeasurementsImagesPanel.refresh: Skipping refresh - already in progress");
    return;
  }
  logger.debug("MeasurementsImagesPanel.refresh: Starting full refresh (structural change)");
  _refresh_in_progress = true;
  // Lowers the flag on every way out, including the early return without a capture and an
  // exception. A flag left raised would make all later refreshes return at once.
  struct Lower {
    bool& flag;
    ~Lower() { flag = false; }
  } lower{_refresh_in_progress};

  // Has to come before the clearing, since the indices are read from the live tab widgets.
  _save_tab_states();
  clear_all_main_tabs();
  // Capture and workflow are taken in a single read so that they belong together, and the shared
  // pointers keep both alive while the tabs are built.
  const auto [capture, workflow] = controller->state.read([](const AppStateFields& s) {
    return std::make_pair(s.current_capture, s.current_workflow);
  });
  if (!capture) {
    logger.debug("MeasurementsImagesPanel.refresh: No current capture, showing no data tab");
    // The clearing has already reset built_steps_, so built_from answers false after this return
    // and the next loaded capture gets a real rebuild.
    _add_no_data_tab();
    return;
  }
  const std::vector<std::string> measurements = capture->get_measurement_types();
  logger.debug("MeasurementsImagesPanel.refresh: Processing capture with measurements: " +
               text::text_list(measurements));
  // Added first, so the raw images stand at position 0 and the mask tabs follow.
  _add_raw_images_tab(*capture, measurements);
  if (workflow && !workflow->mask_operations.empty()) {
    const std::vector<MaskOperationConfig> steps = workflow->mask_operations;
    const size_t n = steps.size();
    for (size_t i = 0; i < n; ++i) {
      std::shared_ptr<const CaptureSet> masked = controller->get_mask_result(static_cast<int>(i));
      // A step without a result gets no tab, so position and step can drift apart. With three
      // steps and no result for step 1, position 1 holds step 0 and position 2 holds step 2;
      // mask_tab_indices records this.
      if (!masked) continue;
      _add_mask_tab(mask_tab_name(i, steps[i].op), std::move(masked), measurements,
                    static_cast<int>(i), i + 1 == n);
    }
  }
  _restore_tab_states();
  if (main_tab_widget->count() > 0 && main_tab_widget->currentIndex() == -1) {
    main_tab_widget->setCurrentIndex(0);
  }
  // Runs after the tab positions are restored because it may switch tabs itself: where a saved
  // selection is found, its tabs win over the saved indices.
  restore_saved_selection();
  // Recorded last, so a rebuild cut short by an exception does not count as built.
  built_capture_ = capture;
  built_steps_ = workflow ? workflow->mask_operations : std::vector<MaskOperationConfig>{};
}

// Tells whether the last complete refresh used this same capture object and an equal list of mask
// steps, which lets _on_capture_loaded skip a second rebuild.
bool MeasurementsImagesPanel::built_from(const std::shared_ptr<const CaptureSet>& capture,
                                         const std::shared_ptr<const Workflow>& workflow) const {
  // The null test on the capture comes first because an expired built_capture_ also locks to null
  // and would otherwise match a missing capture.
  if (!capture || !built_steps_ || built_capture_.lock() != capture) return false;
  // No workflow counts the same as a workflow without steps, matching how refresh fills
  // built_steps_.
  return workflow ? workflow->mask_operations == *built_steps_ : built_steps_->empty();
}

// Inner indices are stored by outer title, not by position, so they still find their tab when the
// number of mask tabs changes. Entries for titles that have gone stay in the map and are passed
// over on restore.
void MeasurementsImagesPanel::_save_tab_states() {
  current_main_tab_index = main_tab_widget->currentIndex();
  for (const auto& [title, tab] : main_tabs) {
    current_measurement_tab_indices[title] = tab->measurements_tab_widget->currentIndex();
  }
}

void MeasurementsImagesPanel::_restore_tab_states() {
  // The rebuilt widget may have fewer tabs than before. An index saved as 3 is ignored when just
  // two tabs exist, and -1, saved from an empty widget, is ignored as well.
  if (current_main_tab_index >= 0 && current_main_tab_index < main_tab_widget->count()) {
    main_tab_widget->setCurrentIndex(current_main_tab_index);
  }
  for (const auto& [title, index] : current_measurement_tab_indices) {
    const auto it = main_tabs.find(title);
    if (it == main_tabs.end()) continue;
    QTabWidget* inner = it->second->measurements_tab_widget;
    if (index >= 0 && index < inner->count()) inner->setCurrentIndex(index);
  }
}

// The placeholder is not entered in main_tabs, so selection, restore and the choice of a context
// treat the panel as having no tabs.
void MeasurementsImagesPanel::_add_no_data_tab() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);
  auto* label = new QLabel("No measurement data loaded", page);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(
      qs("color: " + hint_text_colour() + "; font-style: italic; font-size: 14px;"));
  layout->addWidget(label);
  const int index = main_tab_widget->addTab(page, "No Data");
  disable_tab_close_button(main_tab_widget, index);
}

void MeasurementsImagesPanel::_add_raw_images_tab(const CaptureSet& capture,
                                                  const std::vector<std::string>& measurements) {
  auto* tab = new MainTabWidget(kRawImages);
  connect(tab, &MainTabWidget::image_clicked, this, &MeasurementsImagesPanel::on_image_clicked);
  main_tabs[kRawImages] = tab;
  for (const std::string& code : measurements) {
    tab->add_measurement_tab(code, capture.get_measurement(code));
  }
  const int index = main_tab_widget->addTab(tab, kRawImages);
  // The raw images are no mask step, so there is nothing in the workflow that closing this tab
  // could remove.
  disable_tab_close_button(main_tab_widget, index);
  logger.debug("MeasurementsImagesPanel._add_raw_images_tab: Added Raw Images tab with " +
               std::to_string(measurements.size()) + " measurement sub-tabs");
}

// Builds the tab for one step at the right end and enters it in main_tabs, masked_captures and
// mask_tab_indices. A null capture throws ValueError before anything is changed; callers test the
// result first.
void MeasurementsImagesPanel::_add_mask_tab(const std::string& tab_name,
                                            std::shared_ptr<const CaptureSet> masked_capture,
                                            const std::vector<std::string>& measurements,
                                            int mask_index, bool is_last_mask) {
  if (!masked_capture) throw ValueError("no masked capture for the tab " + tab_name);
  auto* tab = new MainTabWidget(tab_name);
  connect(tab, &MainTabWidget::image_clicked, this, &MeasurementsImagesPanel::on_image_clicked);
  main_tabs[tab_name] = tab;
  for (const std::string& code : measurements) {
    // The codes come from the unmasked capture, so a mask tab keeps the same order of measurements
    // as the raw tab and leaves out those the masked capture does not have.
    if (const Measurement* m = masked_capture->get_measurement(code)) {
      tab->add_measurement_tab(code, m);
    }
  }
  const int position = main_tab_widget->addTab(tab, qs(tab_name));
  // Moved only after the loop above has finished reading from it. The map then keeps the masked
  // capture alive for overlay_of until the tab is removed.
  masked_captures[tab_name] = std::move(masked_capture);
  // Keyed by the position addTab returned, which is valid only while no tab to its left is
  // removed. Removals therefore go from right to left.
  mask_tab_indices[position] = mask_index;
  // Just the last step may be closed, so a tab loses its x as soon as another step follows it.
  if (!is_last_mask) {
    disable_tab_close_button(main_tab_widget, position);
  } else {
    const QString step = QString::number(mask_index + 1);
    // The platform style decides on which side of the tab the close button sits, so both are
    // tried; the side without a button returns null.
    for (const auto side : {QTabBar::RightSide, QTabBar::LeftSide}) {
      if (QWidget* close = main_tab_widget->tabBar()->tabButton(position, side)) {
        // The next stop after the tabs; Space presses it.
        close->setFocusPolicy(Qt::TabFocus);
        QWidget::setTabOrder(main_tab_widget->tabBar(), close);
        close->setAccessibleName("Remove mask step " + step);
        close->setAccessibleDescription(qs("Removes " + tab_name + " from the workflow"));
        close->setToolTip(qs("Remove " + tab_name + " from the workflow"));
      }
    }
  }
  logger.debug("MeasurementsImagesPanel._add_mask_tab: Added " + tab_name + " tab at index " +
               std::to_string(position) + " (mask_index=" + std::to_string(mask_index) +
               ", is_last=" + text::boolean(is_last_mask) + ")");
}

// Changes the widget alone. The caller must also drop the tab's entries from main_tabs,
// mask_tab_indices and masked_captures.
void MeasurementsImagesPanel::remove_main_tab(int index) {
  // Fetched before removeTab, which takes the page out without deleting it. Deletion is deferred
  // with deleteLater so that a page whose own click is still being handled outlives that handler.
  QWidget* page = main_tab_widget->widget(index);
  main_tab_widget->removeTab(index);
  if (page) page->deleteLater();
}

void MeasurementsImagesPanel::clear_all_main_tabs() {
  while (main_tab_widget->count() > 0) remove_main_tab(main_tab_widget->count() - 1);
  main_tabs.clear();
  mask_tab_indices.clear();
  // A masked capture is a full copy of the capture: it goes with its tab.
  masked_captures.clear();
  // With the tabs gone nothing is built any more, so built_from must answer false until a refresh
  // completes.
  built_capture_.reset();
  built_steps_.reset();
}

void MeasurementsImagesPanel::_on_tab_close_requested(int tab_index) {
  guarded_slot("_on_tab_close_requested", [&] {
    logger.info("MeasurementsImagesPanel._on_tab_close_requested: Close requested for tab index " +
                std::to_string(tab_index));
    // Translates the tab position into a workflow step. The raw images and the "No Data" page have
    // no entry and are refused.
    const auto it = mask_tab_indices.find(tab_index);
    if (it == mask_tab_indices.end()) {
      logger.warning("MeasurementsImagesPanel._on_tab_close_requested: Cannot close tab at index " +
                     std::to_string(tab_index) + " (not a mask tab)");
      return;
    }
    // Step and title are copied here because removing the mask can erase the map entry and the tab
    // they come from.
    const int step = it->second;
    const std::string title = main_tab_widget->tabText(tab_index).toStdString();
    logger.info("MeasurementsImagesPanel._on_tab_close_requested: Removing mask at index " +
                std::to_string(step) + " (tab: " + title + ")");
    // Focus is examined before the removal, since the close button that may hold it is destroyed
    // along with its tab.
    QTabBar* bar = main_tab_widget->tabBar();
    const QWidget* focus = QApplication::focusWidget();
    const bool from_the_tabs = focus && (focus == bar || bar->isAncestorOf(focus));
    remove_mask_from_workflow(step, title);
    // The x went with its tab: the keyboard stays on the tabs.
    if (from_the_tabs && bar->isVisible()) bar->setFocus(Qt::OtherFocusReason);
  });
}

// Watches the outer tab bar for the Delete key; everything it does not handle goes on to the base
// class.
bool MeasurementsImagesPanel::eventFilter(QObject* watched, QEvent* event) {
  if (main_tab_widget && watched == main_tab_widget->tabBar() &&
      event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    QTabBar* bar = main_tab_widget->tabBar();
    const int current = bar->currentIndex();
    // Only a tab with an x: the last step's.
    const bool closable = current >= 0 && (bar->tabButton(current, QTabBar::RightSide) ||
                                           bar->tabButton(current, QTabBar::LeftSide));
    // Delete must come without modifiers, and the current tab must be a mask tab that still has
    // its close button. Returning true then stops the bar from handling the key as well.
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier && closable &&
        mask_tab_indices.count(current)) {
      _on_tab_close_requested(current);
      return true;
    }
  }
  return BaseQtfacePanel::eventFilter(watched, event);
}

// ------------------------------------------------------------ Selection

std::optional<Image> MeasurementsImagesPanel::overlay_of(const std::string& main_tab_name) const {
  const auto it = masked_captures.find(main_tab_name);
  if (it == masked_captures.end() || !it->second) return std::nullopt;
  return it->second->viz_overlay();
}

// Handles a thumbnail click in any outer tab: it stores the selection, highlights it and announces
// it with the overlay of that tab.
void MeasurementsImagesPanel::on_image_clicked(const QString& tab_context,
                                               const QString& image_name,
                                               const vx::Image& image_data) {
  guarded_slot("on_image_clicked", [&] {
    const std::string context = tab_context.toStdString();
    const std::string name = image_name.toStdString();
    logger.info("User clicked image: " + name + " in " + context);
    // Written before the signal goes out, so a receiver that reads the state or rebuilds this
    // panel finds the new selection.
    controller->state.update([&](AppStateFields& f) {
      f.selected_image_context = context;
      f.selected_image_name = name;
    });
    _clear_all_selections();
    _set_selection(context, name);
    logger.info("MeasurementsImagesPanel: Emitting image_selected event for " + name);
    // Cuts the context down to the outer title: "Mask 2: X > CHL" becomes "Mask 2: X". Without a
    // separator find returns npos and the whole context is used.
    const std::string main_part = context.substr(0, context.find(kSeparator));
    const std::optional<Image> overlay = overlay_of(main_part);
    if (overlay) logger.info("MeasurementsImagesPanel: Found viz_overlay for " + main_part);
    emit controller->events.image_selected(tab_context, image_name, image_data, overlay);
  });
}

// Each measurement page has its own list with its own selection, so all of them are cleared to
// leave at most one highlighted thumbnail across the panel.
void MeasurementsImagesPanel::_clear_all_selections() {
  logger.debug("MeasurementsImagesPanel._clear_all_selections: Clearing all selections");
  for (const auto& [main_name, tab] : main_tabs) {
    for (const auto& [measurement, page] : tab->measurement_tabs) {
      page->thumbnail_list->clearSelection();
      logger.debug("MeasurementsImagesPanel._clear_all_selections: Cleared selection in " +
                   main_name + kSeparator + measurement);
    }
  }
}

// Brings the thumbnail into view by switching the outer tab, then the inner tab, then the current
// list item. Each step that finds no match logs a warning and returns, leaving the switches
// already made in place. It emits no image_selected itself.
void MeasurementsImagesPanel::_set_selection(const std::string& tab_context,
                                             const std::string& image_name) {
  const std::string at = "MeasurementsImagesPanel._set_selection: ";
  logger.info(at + "Setting selection for context='" + tab_context + "', image='" + image_name +
              "'");
  const std::vector<std::string> parts = split_context(tab_context);
  // Outer title and measurement code are both needed; parts after the second are ignored.
  if (parts.size() < 2) {
    logger.warning(at + "Invalid context format: " + tab_context);
    return;
  }
  const std::string& main_name = parts[0];
  const std::string& measurement = parts[1];
  logger.info(at + "Parsed main tab '" + main_name + "', measurement tab '" + measurement + "'");
  logger.info(at + "Available main tabs: " + text::text_list(keys_of(main_tabs)));
  const auto main_it = main_tabs.find(main_name);
  if (main_it == main_tabs.end()) {
    logger.warning(at + "Main tab '" + main_name +
                   "' not found. Available: " + text::text_list(keys_of(main_tabs)));
    return;
  }
  MainTabWidget* main_tab = main_it->second;
  logger.info(at + "Found main tab '" + main_name + "'");
  for (int i = 0; i < main_tab_widget->count(); ++i) {
    // main_tabs holds no positions, so the tab is found by its title, which was set from the same
    // string as the key.
    if (main_tab_widget->tabText(i).toStdString() == main_name) {
      main_tab_widget->setCurrentIndex(i);
      logger.info(at + "Switched main tab to index " + std::to_string(i));
      break;
    }
  }
  logger.info(
      at + "Available measurement tabs: " + text::text_list(keys_of(main_tab->measurement_tabs)));
  const auto page_it = main_tab->measurement_tabs.find(measurement);
  if (page_it == main_tab->measurement_tabs.end()) {
    logger.warning(at + "Measurement tab '" + measurement + "' not found in main tab '" +
                   main_name +
                   "'. Available: " + text::text_list(keys_of(main_tab->measurement_tabs)));
    return;
  }
  MeasurementImagesTabWidget* page = page_it->second;
  logger.info(at + "Found measurement tab '" + measurement + "'");
  QTabWidget* inner = main_tab->measurements_tab_widget;
  for (int i = 0; i < inner->count(); ++i) {
    if (inner->tabText(i).toStdString() == measurement) {
      inner->setCurrentIndex(i);
      logger.info(at + "Switched measurement tab to index " + std::to_string(i));
      break;
    }
  }
  QListWidget* list = page->thumbnail_list;
  std::vector<std::string> texts;
  for (int i = 0; i < list->count(); ++i) texts.push_back(list->item(i)->text().toStdString());
  logger.info(at + "Thumbnail list has " + std::to_string(texts.size()) + " items");
  logger.info(at + "Item texts: " + text::text_list(texts));
  for (int i = 0; i < list->count(); ++i) {
    // Texts were collected row by row, so index i means the same thumbnail in both. The comparison
    // is exact and the first match wins.
    if (texts[static_cast<size_t>(i)] != image_name) continue;
    list->setCurrentItem(list->item(i));
    QListWidgetItem* current = list->currentItem();
    if (!current) {
      logger.warning(at + "VERIFICATION FAILED: No current item after setting selection");
      return;
    }
    logger.info(at + "Selected item at index " + std::to_string(i) + ", current item text: '" +
                current->text().toStdString() + "'");
    return;
  }
  logger.warning(at + "Could not find image '" + image_name +
                 "' in available items: " + text::text_list(texts));
}

// Puts the highlight back after a rebuild without emitting image_selected, so other panels are not
// told of a selection they already have.
void MeasurementsImagesPanel::restore_saved_selection() {
  const std::string at = "MeasurementsImagesPanel.restore_saved_selection: ";
  const auto [context, name] = controller->state.read([](const AppStateFields& s) {
    return std::make_pair(s.selected_image_context, s.selected_image_name);
  });
  logger.info(at + "=== STARTING SELECTION RESTORE ===");
  logger.info(at + "Saved context: " + context.value_or(text::none()));
  logger.info(at + "Saved image name: " + name.value_or(text::none()));
  // Context and name are useful only as a pair; when either is missing or empty, the tabs stay as
  // _restore_tab_states left them.
  if (context && !context->empty() && name && !name->empty()) {
    logger.info(at + "Restoring selection: " + *context + kSeparator + *name);
    _clear_all_selections();
    _set_selection(*context, *name);
    logger.info(at + "Selection restore complete");
  } else {
    logger.info(at + "No saved selection to restore");
  }
  logger.info(at + "=== SELECTION RESTORE COMPLETED ===");
}

// Follows selections made anywhere, including this panel's own. It moves tabs and highlight but
// emits no image_selected, so the signal does not go round in a loop.
void MeasurementsImagesPanel::_on_image_selected_from_event(const QString& context,
                                                            const QString& image_name,
                                                            const vx::Image& /*image_data*/) {
  guarded_slot("_on_image_selected_from_event", [&] {
    const std::string at = "MeasurementsImagesPanel._on_image_selected_from_event: ";
    logger.info(at + "Received image selection: context='" + context.toStdString() + "', image='" +
                image_name.toStdString() + "'");
    _clear_all_selections();
    _set_selection(context.toStdString(), image_name.toStdString());
    logger.info(at + "Navigation and highlighting complete");
  });
}

// ------------------------------------------------------------ Events

std::vector<std::string> MeasurementsImagesPanel::capture_type_codes() const {
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  // The mask handlers need a capture to build tabs from, so its absence is an error here, unlike
  // in refresh, which shows a placeholder.
  if (!capture) throw RuntimeError("No capture loaded");
  return capture->get_measurement_types();
}

void MeasurementsImagesPanel::_on_capture_loaded() {
  guarded_slot("_on_capture_loaded", [&] {
    const auto [capture, workflow] = controller->state.read([](const AppStateFields& s) {
      return std::make_pair(s.current_capture, s.current_workflow);
    });
    // The load's own refresh of all panels has usually built these tabs just now.
    if (built_from(capture, workflow)) {
      logger.info("MeasurementsImagesPanel._on_capture_loaded: Capture loaded, tabs already built");
    } else {
      logger.info("MeasurementsImagesPanel._on_capture_loaded: Capture loaded, rebuilding tabs");
      refresh();
    }
    // A new capture starts on its raw images, even when the workflow also produced mask tabs.
    _auto_select_priority_image(kRawImages);
  });
}

// Appends the tab for a step that the workflow in the state must already contain. The new tab
// always gets the close button, so the step is expected to be the last one.
void MeasurementsImagesPanel::_on_mask_added(
    int mask_index, const std::shared_ptr<const CaptureSet>& masked_capture_arg) {
  guarded_slot("_on_mask_added", [&] {
    const std::string at = "MeasurementsImagesPanel._on_mask_added: ";
    logger.info(at + "Mask added at index " + std::to_string(mask_index) + ", adding new tab");
    const std::shared_ptr<const Workflow> workflow = controller->state.current_workflow();
    // The negative test must precede the cast: -1 turned into size_t would be a huge number.
    if (!workflow || mask_index < 0 ||
        static_cast<size_t>(mask_index) >= workflow->mask_operations.size()) {
      logger.warning(at + "Invalid mask_index " + std::to_string(mask_index) + " or no workflow");
      return;
    }
    const std::string tab_name =
        mask_tab_name(static_cast<size_t>(mask_index),
                      workflow->mask_operations[static_cast<size_t>(mask_index)].op);
    std::shared_ptr<const CaptureSet> masked = masked_capture_arg;
    // The event may bring the masked capture along; the controller is asked for it only when it
    // did not.
    if (!masked) masked = controller->get_mask_result(mask_index);
    if (!masked) {
      logger.error(at + "Failed to generate mask result, falling back to full refresh");
      refresh();
      return;
    }
    const int last = main_tab_widget->count() - 1;
    // The previous last mask tab gives up its x to the new one. With just the raw images open the
    // count is 1 and nothing is changed.
    if (main_tab_widget->count() > 1 && mask_tab_indices.count(last)) {
      disable_tab_close_button(main_tab_widget, last);
    }
    _add_mask_tab(tab_name, std::move(masked), capture_type_codes(), mask_index, true);
    main_tab_widget->setCurrentIndex(main_tab_widget->count() - 1);
    _auto_select_priority_image(tab_name);
    logger.info(at + "Successfully added tab '" + tab_name + "'");
  });
}

// Takes away the tabs of the removed step and all later ones, then rebuilds from the shortened
// workflow. Later tabs cannot stay, because their titles carry step numbers and their masks may
// build on the removed step.
void MeasurementsImagesPanel::_on_mask_removed(int mask_index) {
  guarded_slot("_on_mask_removed", [&] {
    const std::string at = "MeasurementsImagesPanel._on_mask_removed: ";
    logger.info(at + "Mask removed at index " + std::to_string(mask_index) +
                ", removing affected tabs");
    // Positions are gathered first because the loop below erases from the map being searched here.
    std::vector<int> positions;
    for (const auto& [position, step] : mask_tab_indices) {
      if (step >= mask_index) positions.push_back(position);
    }
    // Sorting over reverse iterators gives descending order. Taking out position 3 before 2 keeps
    // the remaining positions correct; the other way round, the tab at 3 would have slid to 2.
    std::sort(positions.rbegin(), positions.rend());
    for (const int position : positions) {
      // The title is the key for the two maps below and can be read only while the tab still
      // exists.
      const std::string title = main_tab_widget->tabText(position).toStdString();
      logger.info(at + "Removing tab at index " + std::to_string(position) + ": " + title);
      remove_main_tab(position);
      mask_tab_indices.erase(position);
      main_tabs.erase(title);
      masked_captures.erase(title);
    }
    const std::shared_ptr<const Workflow> workflow = controller->state.current_workflow();
    // The workflow has already lost the step, so an index still in range means that later steps
    // moved down. After removing step 1 of three, the old step 2 is now step 1 and is rebuilt as
    // "Mask 2".
    if (workflow && mask_index >= 0 &&
        static_cast<size_t>(mask_index) < workflow->mask_operations.size()) {
      logger.info(at + "Rebuilding tabs from index " + std::to_string(mask_index) + " onwards");
      const std::vector<MaskOperationConfig> steps = workflow->mask_operations;
      const std::vector<std::string> codes = capture_type_codes();
      for (size_t i = static_cast<size_t>(mask_index); i < steps.size(); ++i) {
        std::shared_ptr<const CaptureSet> masked = controller->get_mask_result(static_cast<int>(i));
        if (!masked) continue;
        _add_mask_tab(mask_tab_name(i, steps[i].op), std::move(masked), codes, static_cast<int>(i),
                      i + 1 == steps.size());
      }
    } else {
      // The removed step was the last one. The tab now at the end was built without an x and needs
      // one, so it is built again as the last step: with steps 0 and 1, removing 1 leaves step 0
      // at position 1 to be rebuilt.
      const int last = main_tab_widget->count() - 1;
      const auto it = mask_tab_indices.find(last);
      if (main_tab_widget->count() > 1 && it != mask_tab_indices.end()) {
        const int step = it->second;
        const std::string title = main_tab_widget->tabText(last).toStdString();
        std::shared_ptr<const CaptureSet> masked = controller->get_mask_result(step);
        // The old tab goes only once its replacement's capture is at hand. Being at the end, the
        // new tab takes the same position, and the title is unchanged because the step number is.
        if (masked) {
          remove_main_tab(last);
          mask_tab_indices.erase(last);
          main_tabs.erase(title);
          _add_mask_tab(title, std::move(masked), capture_type_codes(), step, true);
        }
      }
    }
    if (const std::optional<std::string> rightmost = _get_rightmost_tab_context()) {
      _auto_select_priority_image(*rightmost);
      logger.info(at + "Completed tab removal and rebuild");
    }
  });
}

void MeasurementsImagesPanel::_on_workflow_loaded() {
  guarded_slot("_on_workflow_loaded", [&] {
    logger.info(
        "MeasurementsImagesPanel._on_workflow_loaded: Workflow loaded from file, rebuilding all "
        "tabs");
    // The new tabs have to exist before a picture can be chosen from them. Without a capture
    // main_tabs stays empty and no selection is made.
    refresh();
    if (const std::optional<std::string> rightmost = _get_rightmost_tab_context()) {
      _auto_select_priority_image(*rightmost);
    }
  });
}

void MeasurementsImagesPanel::_on_workflow_masks_changed() {
  guarded_slot("_on_workflow_masks_changed", [&] {
    const std::string at = "MeasurementsImagesPanel._on_workflow_masks_changed: ";
    logger.warning(at + "DEPRECATED event received, using fallback full refresh");
    refresh();
    if (const std::optional<std::string> rightmost = _get_rightmost_tab_context()) {
      logger.info(at + "Target tab context: " + *rightmost);
      _auto_select_priority_image(*rightmost);
    } else {
      logger.warning(at + "No tabs available after rebuild");
    }
  });
}

std::optional<std::string> MeasurementsImagesPanel::_get_rightmost_tab_context() const {
  // Guards std::prev, which must not be applied to the end of an empty map.
  if (main_tabs.empty()) return std::nullopt;
  return std::prev(main_tabs.end())->first;
}

// Picks a measurement and then a frame of the given outer tab, stores the choice and announces it.
// It does not touch the highlight itself; that happens when image_selected comes back to
// _on_image_selected_from_event.
void MeasurementsImagesPanel::_auto_select_priority_image(const std::string& main_tab_context) {
  const std::string at = "MeasurementsImagesPanel._auto_select_priority_image: ";
  logger.info(at + "Selecting in tab '" + main_tab_context + "'");
  const auto tab_it = main_tabs.find(main_tab_context);
  if (tab_it == main_tabs.end()) {
    logger.warning(at + "Tab '" + main_tab_context + "' not found");
    return;
  }
  const MainTabWidget* tab = tab_it->second;
  const std::vector<std::string> codes = keys_of(tab->measurement_tabs);
  logger.debug(at + "Available measurements in tab: " + text::text_list(codes));
  if (codes.empty()) {
    logger.warning(at + "No measurements available");
    return;
  }
  // The tab's first code stands unless a priority code is present.
  std::string selected = codes.front();
  for (const std::string& code : PRIORITY_MEASUREMENTS) {
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
      selected = code;
      break;
    }
  }
  logger.info(at + "Selected measurement: " + selected);
  const MeasurementImagesTabWidget* page = tab->measurement_tabs.at(selected);
  // Past this check the grid has at least one picture, which the std::prev below requires.
  if (page->images_data.empty()) {
    logger.warning(at + "No images in " + selected);
    return;
  }
  // The last frame of the grid that shows the plants: a rendered curve
  // picture takes no mask preview and a background frame ("FBase") shows
  // the dark, so either is chosen only when the grid holds nothing better.
  const auto rank = [](const std::string& name, const Image& image) {
    if (image.empty() || is_visualisation(name)) return 0;
    return is_background_frame(name) ? 1 : 2;
  };
  // The starting value -1 lies below every rank, so the last picture is accepted on the first pass
  // even when it ranks 0.
  auto chosen = std::prev(page->images_data.end());
  int best = -1;
  // Walks from the last picture to the first, and the strict comparison lets the later of two
  // equals win. Ranks 2, 2, 1 in grid order are visited as 1, 2, 2: the middle picture replaces
  // the last one and the first does not replace it.
  for (auto it = page->images_data.end(); it != page->images_data.begin();) {
    --it;
    const int r = rank(it->first, it->second);
    if (r > best) {
      best = r;
      chosen = it;
    }
  }
  const auto& [image_name, image] = *chosen;
  logger.info(at + "Selected image: " + image_name);
  const std::string context = main_tab_context + kSeparator + selected;
  // Stored before the emission, so a receiver that triggers a refresh gets this picture restored
  // and not the previous one.
  controller->state.update([&](AppStateFields& f) {
    f.selected_image_context = context;
    f.selected_image_name = image_name;
  });
  logger.debug(at + "Image data shape=" + image.shape_text() +
               ", dtype=" + dtype_name(image.dtype()));
  const std::optional<Image> overlay = overlay_of(main_tab_context);
  if (overlay) logger.info(at + "Found viz_overlay");
  logger.info(at + "Emitting image_selected event");
  const Image shown = image;  // the receivers may rebuild the tabs that hold it
  // References into the page, such as image_name and chosen, must not be used after this line,
  // since a receiver may have rebuilt the tabs they point into.
  emit controller->events.image_selected(qs(context), qs(image_name), shown, overlay);
  logger.info(at + "Completed auto-selection");
}

void MeasurementsImagesPanel::reset_panel_state() {
  try {
    logger.debug("MeasurementsImagesPanel.reset_panel_state: Resetting panel state");
    logger.debug("MeasurementsImagesPanel.reset_panel_state: Panel state reset completed");
  } catch (const std::exception& e) {
    logger.error(
        std::string("MeasurementsImagesPanel.reset_panel_state: Error resetting panel state - ") +
        e.what());
  }
}

}  // namespace vx
