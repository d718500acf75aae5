# Inputs found by fuzzing the YAML loader (tests/fuzz/).
vx_test_sources(common/serialisation_fuzz_regressions_test.cpp)
