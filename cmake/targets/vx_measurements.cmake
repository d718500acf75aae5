# Every measurement type: induction, imaging and kinetic fluorescence.
find_package(Ceres REQUIRED)
vx_library(vx_measurements LINK vx_capture vx_plot Ceres::ceres)
