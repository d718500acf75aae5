# Inputs found by fuzzing the capture header parser (tests/fuzz/).
vx_test_sources(model/entities/capture_objects/header_parser_fuzz_regressions_test.cpp)
