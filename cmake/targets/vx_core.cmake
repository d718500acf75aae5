# Shared kit, logger, files and records used by every layer.
vx_library(vx_core
  SOURCES
    common/array_ops.cpp
    common/errors.cpp
    common/image.cpp
    common/logger.cpp
    common/paths.cpp
    common/text_form.cpp
    common/value.cpp
  LINK
    opencv::core spdlog::spdlog fmt::fmt tsl::ordered_map nlohmann_json::nlohmann_json
    PkgConfig::YAML Threads::Threads)

vx_tests(vx_core
  SOURCES
    common/array_ops_test.cpp
    common/image_value_test.cpp
    common/logger_test.cpp
    common/paths_test.cpp
    common/text_form_test.cpp
    support/capture_writer_test.cpp)
