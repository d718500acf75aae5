# Values, images, text forms, array helpers, paths and the logger.
vx_sources(
  common/array_ops.cpp
  common/errors.cpp
  common/image.cpp
  common/logger.cpp
  common/paths.cpp
  common/text_form.cpp
  common/value.cpp)

vx_test_sources(
  common/array_ops_test.cpp
  common/image_value_test.cpp
  common/logger_test.cpp
  common/paths_test.cpp
  common/text_form_test.cpp
  support/capture_writer_test.cpp)
