# Off-screen figures, colour maps and named colours.
pkg_check_modules(CAIRO_FT REQUIRED IMPORTED_TARGET cairo-ft fontconfig)
find_package(ZLIB REQUIRED)

vx_sources(
  platform/plot/colormap_data.cpp
  platform/plot/colormaps.cpp
  platform/plot/colors.cpp
  platform/plot/figure.cpp
  platform/plot/fonts.cpp
  platform/plot/png_file.cpp
  platform/plot/render.cpp
  platform/plot/ticks.cpp)
vx_link(PkgConfig::CAIRO_FT ZLIB::ZLIB)

vx_test_sources(
  platform/plot/colormaps_test.cpp
  platform/plot/colors_test.cpp
  platform/plot/figure_test.cpp
  platform/plot/ticks_test.cpp)
