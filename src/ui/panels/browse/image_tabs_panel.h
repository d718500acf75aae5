#pragma once
// The measurement-images panel: the loaded capture in two levels of tabs.
// The main tabs are "Raw Images" and one tab per mask step of the workflow
// ("Mask <n>: <operation key>", showing the capture after steps 1 to n);
// each holds one thumbnail grid per measurement. Only the last mask tab can
// be closed, which removes its step from the workflow: by its x ("Remove
// mask step <n>", reached by Tab) or by Delete while it is the current tab.
//
// The panel announces the image the user clicks, or the one it picks by a
// fixed priority after a load or a change of the mask chain (the last frame
// of the first measurement in priority order that shows the plants; a
// background frame, then a curve picture, only when the grid holds nothing
// better), with the event bus's image_selected, keeps one thumbnail
// highlighted, and puts the highlight back from the state's saved selection
// after a rebuild. A mask tab's masked capture is kept while the tab is.
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/image.h"
#include "core/ordered_map.h"
#include "ui/shell/panel_core.h"
#include "workflow/workflow.h"

class QTabWidget;

namespace vx {

class MainTabWidget;

class MeasurementsImagesPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  explicit MeasurementsImagesPanel(Controller* controller, QWidget* parent = nullptr);

  void setup_ui() override;
  // The full rebuild of every main tab from the state.
  void refresh() override;

  // ---- Tabs
  void _save_tab_states();
  void _restore_tab_states();
  void _add_no_data_tab();
  void _add_raw_images_tab(const CaptureSet& capture, const std::vector<std::string>& measurements);
  void _add_mask_tab(const std::string& tab_name, std::shared_ptr<const CaptureSet> masked_capture,
                     const std::vector<std::string>& measurements, int mask_index,
                     bool is_last_mask = false);
  void clear_all_main_tabs();
  void _on_tab_close_requested(int tab_index);
  bool eventFilter(QObject* watched, QEvent* event) override;

  // ---- Selection
  void on_image_clicked(const QString& tab_context, const QString& image_name,
                        const vx::Image& image_data);
  void _clear_all_selections();
  void _set_selection(const std::string& tab_context, const std::string& image_name);
  void restore_saved_selection();
  void _on_image_selected_from_event(const QString& context, const QString& image_name,
                                     const vx::Image& image_data);

  // ---- Events and the priority image
  void _on_capture_loaded();
  void _on_mask_added(int mask_index, const std::shared_ptr<const CaptureSet>& masked_capture);
  void _on_mask_removed(int mask_index);
  void _on_workflow_loaded();
  void _on_workflow_masks_changed();
  std::optional<std::string> _get_rightmost_tab_context() const;
  void _auto_select_priority_image(const std::string& main_tab_context);
  void reset_panel_state();

  // The type codes tried first, in order, by the priority selection.
  static const std::vector<std::string> PRIORITY_MEASUREMENTS;

  QTabWidget* main_tab_widget = nullptr;
  OrderedMap<std::string, MainTabWidget*> main_tabs;
  std::map<int, int> mask_tab_indices;  // main-tab position -> mask step index
  std::map<std::string, std::shared_ptr<const CaptureSet>> masked_captures;
  int current_main_tab_index = 0;
  std::map<std::string, int> current_measurement_tab_indices;
  bool _refresh_in_progress = false;

 private:
  // The overlay drawn by the mask step whose tab is `main_tab_name`.
  std::optional<Image> overlay_of(const std::string& main_tab_name) const;
  std::vector<std::string> capture_type_codes() const;
  // Takes the tab out of the main tab widget and deletes it later.
  void remove_main_tab(int index);
  // Whether the tabs were last rebuilt from this capture and these steps.
  bool built_from(const std::shared_ptr<const CaptureSet>& capture,
                  const std::shared_ptr<const Workflow>& workflow) const;

  // What the last full rebuild showed; cleared with the tabs.
  std::weak_ptr<const CaptureSet> built_capture_;
  std::optional<std::vector<MaskOperationConfig>> built_steps_;
};

}  // namespace vx
