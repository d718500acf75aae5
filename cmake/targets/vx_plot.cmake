# Off-screen figures and colour maps.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
vx_library(vx_plot LINK vx_core PkgConfig::CAIRO)
