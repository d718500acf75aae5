# Operation framework: parameters, operation classes and bases, mask
# clean-up, result record; the mask- and result-operation registries.
vx_sources(
  model/op_core.cpp
  model/op_core_cleanup.cpp
  model/op_core_params.cpp
  model/mask_operations/op_scan.cpp
  model/mask_operations/registrations.cpp
  model/result_operations/op_scan.cpp
  model/result_operations/registrations.cpp)

vx_test_sources(
  model/op_core_params_test.cpp
  model/op_core_test.cpp
  model/op_core_cleanup_test.cpp
  model/mask_operations/op_scan_test.cpp
  model/result_operations/op_scan_test.cpp)
