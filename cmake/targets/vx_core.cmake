# Shared kit, logger, files and records used by every layer.
vx_library(vx_core
  LINK opencv::core spdlog::spdlog fmt::fmt tsl::ordered_map nlohmann_json::nlohmann_json
       PkgConfig::YAML Threads::Threads)
