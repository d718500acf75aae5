# The analysis runner: a measuring tool, and the engine as a user's files
# meet it in the tests' table of bad inputs, so it is built with the tests
# too (also where the benchmarks are not).
if(NOT TARGET run_analysis)
  add_executable(run_analysis ${CMAKE_CURRENT_LIST_DIR}/run_analysis.cpp)
  target_link_libraries(run_analysis PRIVATE vx_workflow vx_measurements)
  set_target_properties(run_analysis PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  vx_ship_resources(run_analysis)
endif()
