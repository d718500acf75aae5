#pragma once
// The one object through which the controller and the panels tell each
// other that something happened; a panel never calls another panel. The bus
// only declares signals and holds no data. It lives on the main thread: a
// signal emitted on a worker thread reaches main-thread receivers later,
// through the main event loop, without the emitter waiting. Listeners
// connect with their panel as the context object
// (connect(&bus, &UIEventBus::capture_loaded, this, ...)): a functor
// connected without one runs on the emitting thread.
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "core/image.h"
#include "core/value.h"

namespace vx {
class CaptureSet;
}  // namespace vx

Q_DECLARE_METATYPE(vx::Image)
Q_DECLARE_METATYPE(std::optional<vx::Image>)
Q_DECLARE_METATYPE(vx::ValueMap)
Q_DECLARE_METATYPE(std::shared_ptr<const vx::CaptureSet>)

namespace vx {

// Registers the signal argument types for queued delivery (done by the
// bus's constructor; safe to call more than once).
void register_event_bus_types();

class UIEventBus : public QObject {
  Q_OBJECT

 public:
  explicit UIEventBus(QObject* parent = nullptr);

 signals:
  // Context (tab) and name of the image, the image, its overlay if any.
  void image_selected(const QString& context, const QString& name, const vx::Image& image,
                      const std::optional<vx::Image>& overlay);
  void mask_preview_updated(const vx::Image& mask, const vx::ValueMap& images);
  void mask_preview_cleared();
  void capture_loaded();
  // The folder and the browse mode, "measurement" or "image".
  void folder_selected(const QString& folder, const QString& mode);
  // Zero-based index of the new mask step and the capture it produced.
  void mask_operation_added(int index, const std::shared_ptr<const vx::CaptureSet>& capture);
  void mask_operation_removed(int index);
  void workflow_loaded();
  void workflow_result_operations_changed();
  void workflow_save_requested();
  void status_message(const QString& text);
  void error_message(const QString& text);
  // The newest version.
  void update_available(const QString& version);
  void pick_mode_changed(bool active);
  void system_reset();
};

}  // namespace vx
