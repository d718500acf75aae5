# The synthetic sample capture, shared by make_sample_capture, the
# benchmarks and the end-to-end test; included from each user, defined once.
if(NOT TARGET vx_sample_capture)
  add_library(vx_sample_capture STATIC ${PROJECT_SOURCE_DIR}/bench/sample_capture.cpp)
  target_include_directories(vx_sample_capture PUBLIC ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(vx_sample_capture PUBLIC opencv::core opencv::imgcodecs Threads::Threads)
endif()
