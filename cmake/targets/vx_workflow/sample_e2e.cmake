# End-to-end analysis of a small synthetic sample capture: the program's
# loader and measurements, the automatic threshold mask and the induction
# result operations through Executor::run_and_save, read from the sample
# workflow file that run_analysis uses too.
include(${PROJECT_SOURCE_DIR}/bench/sample_capture.cmake)
vx_test_sources(model/workflow/sample_end_to_end_test.cpp)
vx_test_link(vx_sample_capture vx_measurements)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/tests/model/workflow/sample_end_to_end_test.cpp
  PROPERTIES COMPILE_DEFINITIONS
  "VX_SAMPLE_WORKFLOW=\"${PROJECT_SOURCE_DIR}/bench/induction_workflow.yaml\"")
