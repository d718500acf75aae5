# Configuration store, its platform location and the password digest.
vx_sources(
  config/password_digest.cpp
  config/settings_store.cpp
  platform/config_backend.cpp)

vx_test_sources(
  config/password_digest_test.cpp
  config/settings_store_test.cpp)
