/*
 * Makes the bus's own argument types known to Qt under a once flag, so a second bus built
 * concurrently waits until registration has finished before its constructor returns.
 */
#include "controller/event_hub.h"

#include <mutex>

namespace vx {

void register_event_bus_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    qRegisterMetaType<vx::Image>("vx::Image");
    qRegisterMetaType<std::optional<vx::Image>>("std::optional<vx::Image>");
    qRegisterMetaType<vx::ValueMap>("vx::ValueMap");
    qRegisterMetaType<std::shared_ptr<const vx::CaptureSet>>(
        "std::shared_ptr<const vx::CaptureSet>");
  });
}

UIEventBus::UIEventBus(QObject* parent) : QObject(parent) { register_event_bus_types(); }

}  // namespace vx
