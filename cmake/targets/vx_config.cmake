# Configuration store (QSettings backend).
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(OpenSSL REQUIRED)
vx_library(vx_config LINK vx_core Qt6::Core OpenSSL::Crypto)
