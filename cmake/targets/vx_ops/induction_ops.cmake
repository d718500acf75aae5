# Induction result operations: the shared frame of the per-pixel parameter
# images, VJ, VI, delta R0, the absorption-based performance index, and the
# JIP-test table of dark-adapted captures. The table reads the induction
# type's named-frame records, hence the link to the measurement types.
vx_link(vx_measurements)
vx_sources(
  model/result_operations/photosynthesis/induction_image_frame.cpp
  model/result_operations/photosynthesis/vj.cpp
  model/result_operations/photosynthesis/vi.cpp
  model/result_operations/photosynthesis/delta_ro_param.cpp
  model/result_operations/photosynthesis/perf_index_abs.cpp
  model/result_operations/photosynthesis/ojip_dark_numbers.cpp)

vx_test_sources(
  model/result_operations/photosynthesis/induction_image_frame_test.cpp
  model/result_operations/photosynthesis/vj_test.cpp
  model/result_operations/photosynthesis/vi_test.cpp
  model/result_operations/photosynthesis/delta_ro_param_test.cpp
  model/result_operations/photosynthesis/perf_index_abs_test.cpp
  model/result_operations/photosynthesis/ojip_dark_numbers_test.cpp)
vx_test_link(vx_test_capture)
