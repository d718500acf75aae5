# Extra libraries of individual benchmarks.
target_link_libraries(measurement_core_bench PRIVATE vx_capture)
target_link_libraries(psd_reading_bench PRIVATE vx_measurements)
target_include_directories(psd_reading_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(imaging_reading_bench PRIVATE vx_measurements opencv::imgcodecs)
target_link_libraries(plot_bench PRIVATE vx_plot)

# Sample captures and the analysis runner: developer tools, not installed.
include(${CMAKE_CURRENT_SOURCE_DIR}/sample_capture.cmake)
add_executable(make_sample_capture make_sample_capture.cpp)
target_link_libraries(make_sample_capture PRIVATE vx_sample_capture)
target_link_libraries(sample_analysis_bench PRIVATE vx_ops vx_measurements vx_sample_capture)
include(${CMAKE_CURRENT_SOURCE_DIR}/run_analysis.cmake)
target_link_libraries(segmentation_bench PRIVATE vx_ops)
target_link_libraries(colormap_bench PRIVATE vx_ops)
target_link_libraries(induction_ops_bench PRIVATE vx_ops)
target_link_libraries(spectral_ops_bench PRIVATE vx_ops)
# The viewer's benchmark needs the interface library.
if(VX_BUILD_UI)
  target_link_libraries(image_canvas_bench PRIVATE vx_ui)
else()
  set_target_properties(image_canvas_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The log viewer's too.
if(VX_BUILD_UI)
  target_link_libraries(log_viewer_bench PRIVATE vx_ui)
else()
  set_target_properties(log_viewer_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
target_link_libraries(kinetic_reading_bench PRIVATE vx_measurements)
target_include_directories(kinetic_reading_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fluorescence_ops_bench PRIVATE vx_ops)
target_link_libraries(region_ops_bench PRIVATE vx_ops)
target_link_libraries(generic_ops_bench PRIVATE vx_ops)

# Results-folder comparison: the check that a change leaves the results alone.
add_executable(compare_results compare_results.cpp)
target_link_libraries(compare_results PRIVATE opencv::core opencv::imgcodecs)

# The engine's stages against memory copies of their input.
add_executable(compare_engine compare_engine.cpp)
target_link_libraries(compare_engine PRIVATE vx_workflow vx_measurements)
# The executor's stages, through the tests' access to them.
target_include_directories(compare_engine PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The tools as a user runs them (a test, unlike the benchmarks).
if(VX_BUILD_TESTS)
  add_test(NAME BenchTools.SampleCaptureAndRunAnalysis
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools_test.sh $<TARGET_FILE:make_sample_capture>
                   $<TARGET_FILE:run_analysis> ${PROJECT_SOURCE_DIR}/bench/induction_workflow.yaml)
  set_tests_properties(BenchTools.SampleCaptureAndRunAnalysis PROPERTIES LABELS bench_tools)
endif()

# The main window driven offscreen through one analysis, beside the engine
# (its clicks are Qt Test's, found for the tests).
if(VX_BUILD_UI AND TARGET Qt6::Test)
  add_executable(run_window run_window.cpp)
  target_link_libraries(run_window PRIVATE vx_ui Qt6::Test)
  vx_ship_resources(run_window)
  add_test(NAME BenchTools.RunWindow
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window_tool_test.sh
                   $<TARGET_FILE:make_sample_capture> $<TARGET_FILE:run_window>)
  set_tests_properties(BenchTools.RunWindow PROPERTIES LABELS bench_tools)
endif()
