# Each library target is declared in cmake/targets/<target>.cmake with
# vx_library(); its sources and tests are listed in fragment files
# cmake/targets/<target>/*.cmake (one per area of the program) with
# vx_sources(), vx_link(), vx_test_sources() and vx_test_link().

function(vx_sources)
  set(files ${ARGN})
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/src/)
  target_sources(${VX_TARGET} PRIVATE ${files})
endfunction()

function(vx_link)
  target_link_libraries(${VX_TARGET} PUBLIC ${ARGN})
endfunction()

function(vx_test_sources)
  set(files ${ARGN})
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  set_property(GLOBAL APPEND PROPERTY ${VX_TARGET}_TEST_SOURCES ${files})
endfunction()

function(vx_test_link)
  set_property(GLOBAL APPEND PROPERTY ${VX_TARGET}_TEST_LINK ${ARGN})
endfunction()

# vx_library(NAME [LINK ...]): the library, its fragments, and one GoogleTest
# binary NAME_tests for the tests the fragments list.
macro(vx_library name)
  cmake_parse_arguments(VXL "" "" "LINK" ${ARGN})
  set(VX_TARGET ${name})
  file(GLOB _vx_fragments CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/targets/${name}/*.cmake)
  if(_vx_fragments)
  add_library(${name} STATIC)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${VXL_LINK})
  list(SORT _vx_fragments)
  foreach(_f IN LISTS _vx_fragments)
    include(${_f})
  endforeach()
  get_property(_vx_tests GLOBAL PROPERTY ${name}_TEST_SOURCES)
  get_property(_vx_test_link GLOBAL PROPERTY ${name}_TEST_LINK)
  if(VX_BUILD_TESTS AND _vx_tests)
    add_executable(${name}_tests ${_vx_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} vx_test_support ${_vx_test_link}
                          GTest::gtest GTest::gmock)
    gtest_discover_tests(${name}_tests PROPERTIES LABELS ${name}
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen" DISCOVERY_TIMEOUT 120)
  endif()
  endif()
endmacro()
