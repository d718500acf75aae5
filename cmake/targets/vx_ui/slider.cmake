# Click-to-position slider patch.
vx_sources(ui/ui_widgets_kit.cpp)

vx_test_sources(
  ui/ui_widgets_kit_test.cpp
  ui/qt_widget_app.cpp)
vx_test_link(Qt6::Test)
