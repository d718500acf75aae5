# YAML and JSON files, pick geometry records and the result bundle.
vx_sources(
  common/json_text.cpp
  common/serialisation.cpp)
# model/pick_shapes.h and model/entities/result_pack.h are declarations only.

vx_test_sources(
  common/json_text_test.cpp
  common/serialisation_test.cpp
  model/pick_shapes_test.cpp
  model/entities/result_pack_test.cpp)
