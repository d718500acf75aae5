# Application state and the interface event bus.
vx_sources(
  controller/event_hub.cpp
  controller/state.cpp)

vx_test_sources(
  controller/event_hub_test.cpp
  controller/state_test.cpp
  controller/qt_core_app.cpp)
