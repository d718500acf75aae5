# Third-party libraries, as Debian 12 ships them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tsl-ordered-map REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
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
# The program links no codec of OpenCV's (that library brings GDAL and its
# hundred libraries into every start): it writes its TIFF and PNG files
# itself and loads the codec library by its soname when it first reads a
# photograph. Tests and tools link it as they like.
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${OPENCV_imgcodecs_LIB} OUTPUT_VARIABLE _vx_dump
                ERROR_QUIET)
if(_vx_dump MATCHES "SONAME[ \t]+([^ \t\n]+)")
  set(OPENCV_IMGCODECS_SONAME ${CMAKE_MATCH_1})
else()
  get_filename_component(OPENCV_IMGCODECS_SONAME ${OPENCV_imgcodecs_LIB} NAME)
endif()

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
