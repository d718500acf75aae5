# End-to-end run of the ten induction result operations behind a manual
# threshold mask on a synthetic dark- and light-adapted induction capture.
vx_test_sources(model/workflow/induction_end_to_end_test.cpp)
vx_test_link(vx_measurements)
