# Workflow model; the executor's mask chain, run and save, raw and masked
# measurement images and the region pool.
vx_sources(
  model/workflow/executor.cpp
  model/workflow/workflow.cpp)

vx_test_sources(
  model/workflow/executor_fakes.cpp
  model/workflow/executor_regions_test.cpp
  model/workflow/executor_test.cpp
  model/workflow/workflow_test.cpp)
vx_test_link(vx_test_capture)
