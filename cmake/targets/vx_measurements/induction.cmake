# Induction fluorescence measurements (dark-adapted PSD, light-adapted PSL):
# OJIP frame sequence, derived values, rise-time fit and curve pictures.
vx_sources(
  model/entities/capture_objects/measurements/induction_header.cpp
  model/entities/capture_objects/measurements/measurement_registrations.cpp
  model/entities/capture_objects/measurements/ojip_curve_plot.cpp
  model/entities/capture_objects/measurements/ojip_derived.cpp
  model/entities/capture_objects/measurements/ojip_fit.cpp
  model/entities/capture_objects/measurements/ojip_frames.cpp
  model/entities/capture_objects/measurements/psd_reading.cpp
  model/entities/capture_objects/measurements/psl_reading.cpp)

vx_test_sources(
  model/entities/capture_objects/measurements/ojip_curve_plot_test.cpp
  model/entities/capture_objects/measurements/ojip_derived_test.cpp
  model/entities/capture_objects/measurements/ojip_fit_test.cpp
  model/entities/capture_objects/measurements/ojip_frames_test.cpp
  model/entities/capture_objects/measurements/psd_reading_test.cpp
  model/entities/capture_objects/measurements/psl_reading_test.cpp)
