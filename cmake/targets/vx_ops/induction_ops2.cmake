# Induction result operations: the total performance index, the three
# complements 1 - F0/Fi, 1 - F0/Fj, 1 - Fi/Fm and the light-adapted Fq'/Fm'
# table.
vx_sources(
  model/result_operations/photosynthesis/inv_f0_fi.cpp
  model/result_operations/photosynthesis/inv_f0_fj.cpp
  model/result_operations/photosynthesis/inv_fi_fm.cpp
  model/result_operations/photosynthesis/ojip_light_numbers.cpp
  model/result_operations/photosynthesis/one_minus_ratio.cpp
  model/result_operations/photosynthesis/perf_index_total.cpp)

vx_test_sources(
  model/result_operations/photosynthesis/one_minus_ratio_test.cpp
  model/result_operations/photosynthesis/perf_index_total_test.cpp
  model/result_operations/photosynthesis/ojip_light_numbers_test.cpp)
vx_test_link(vx_test_capture vx_measurements)
