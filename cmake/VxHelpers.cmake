# Each library has its own folder src/<folder>/ whose CMakeLists.txt declares
# it with vx_library() and its GoogleTest binary with vx_tests(); sub-areas
# add their sources from their own CMakeLists.txt with target_sources().
# Public headers of every library are included from the src/ root:
#   #include "capture/header_parser.h"

# vx_library(NAME [LINK ...]): the static library of the calling folder.
function(vx_library name)
  cmake_parse_arguments(VXL "" "" "LINK" ${ARGN})
  add_library(${name} STATIC)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${VXL_LINK})
  set_property(GLOBAL APPEND PROPERTY VX_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY VX_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vx_tests(LIB [AUTOMOC] [LINK ...]): the test binary LIB_tests, linked to LIB
# and the shared test helpers. Its sources are listed in
# tests/<same folder>/CMakeLists.txt, which is added here.
function(vx_tests lib)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(VXT "AUTOMOC" "" "LINK" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${lib}_tests)
  target_link_libraries(${lib}_tests PRIVATE ${lib} vx_test_support ${VXT_LINK} GTest::gtest
                                             GTest::gmock)
  if(VXT_AUTOMOC)
    set_target_properties(${lib}_tests PROPERTIES AUTOMOC ON)
  endif()
  gtest_discover_tests(${lib}_tests PROPERTIES LABELS ${lib}
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen" DISCOVERY_TIMEOUT 120)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/${folder} ${CMAKE_BINARY_DIR}/tests/${folder})
endfunction()

# vx_ship_resources(TARGET): the program's resource files (resources/) beside
# the executable in the build tree, where get_resource_path finds them, so a
# copied build folder keeps them. The install rule (top-level CMakeLists.txt)
# puts them beside the installed executables.
function(vx_ship_resources target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources
            $<TARGET_FILE_DIR:${target}>/resources
    COMMENT "Resources beside ${target}" VERBATIM)
endfunction()
