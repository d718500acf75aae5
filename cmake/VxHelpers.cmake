# vx_library(NAME SOURCES ... LINK ...): a library of the program under src/.
function(vx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/)
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LINK})
endfunction()

# vx_tests(LIBRARY SOURCES ... LINK ...): one GoogleTest binary per library.
function(vx_tests lib)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  set(bin ${lib}_tests)
  add_executable(${bin} ${A_SOURCES})
  target_link_libraries(${bin} PRIVATE ${lib} vx_test_support ${A_LINK} GTest::gtest GTest::gmock)
  gtest_discover_tests(${bin} PROPERTIES LABELS ${lib} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       DISCOVERY_TIMEOUT 60)
endfunction()
