# Third-party libraries, as Debian 12 ships them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tsl-ordered-map REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(TBB REQUIRED)
# Log files read back: their line pattern and UTF-8 repair.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(utf8cpp REQUIRED)

# OpenCV: only the core, imgproc and imgcodecs modules are installed, without
# the package's CMake configuration, so the three libraries are found directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs)
  find_library(OPENCV_${m}_LIB opencv_${m} REQUIRED)
  add_library(opencv::${m} SHARED IMPORTED)
  set_target_properties(opencv::${m} PROPERTIES IMPORTED_LOCATION ${OPENCV_${m}_LIB}
                        INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR})
endforeach()

if(VX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Qt: Core for the configuration store and the controller; the widget modules
# for the interface.
find_package(Qt6 REQUIRED COMPONENTS Core)
if(VX_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)
  if(VX_BUILD_TESTS)
    find_package(Qt6 REQUIRED COMPONENTS Test)
  endif()
endif()
