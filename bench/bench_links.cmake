# Extra libraries of individual benchmarks.
target_link_libraries(measurement_core_bench PRIVATE vx_capture)
target_link_libraries(psd_reading_bench PRIVATE vx_measurements)
target_include_directories(psd_reading_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(plot_bench PRIVATE vx_plot)
