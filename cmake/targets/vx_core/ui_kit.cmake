# Palette, display conversion of images, tab style sheet, resource lookup.
vx_sources(common/ui_kit.cpp)

vx_test_sources(common/ui_kit_test.cpp)
