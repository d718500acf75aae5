# The executor's analysis pass and results-folder writers; the file watcher.
vx_sources(
  model/workflow/executor_analysis.cpp
  model/workflow/executor_writers.cpp
  controller/watcher.cpp)
# The version shown in every result summary.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/model/workflow/executor_writers.cpp
                            PROPERTIES COMPILE_DEFINITIONS "VX_VERSION_TEXT=\"${PROJECT_VERSION}\"")

vx_test_sources(
  model/workflow/executor_analysis_test.cpp
  model/workflow/executor_writers_test.cpp
  controller/watcher_test.cpp)
