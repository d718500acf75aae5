# Capture header, measurement registry, capture record and loader; measurement
# base class with its frame reader, mask stack and interface views.
vx_sources(
  model/entities/capture_group.cpp
  model/entities/capture_objects/header_parser.cpp
  model/entities/capture_objects/measurements/measurement_core.cpp
  model/entities/capture_objects/measurements/registry.cpp
  model/entities/capture_reader.cpp)

vx_test_sources(
  model/entities/capture_group_test.cpp
  model/entities/capture_objects/header_parser_test.cpp
  model/entities/capture_objects/measurements/measurement_core_test.cpp
  model/entities/capture_objects/measurements/registry_test.cpp
  model/entities/capture_reader_test.cpp)
vx_test_link(vx_test_capture)
