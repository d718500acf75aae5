# Who may include whom: a test that reads every source under src/ and fails
# when a file includes a library its own library does not link, or a Qt
# module its library does not link (the engine links no Qt at all), or a
# libcurl header outside the library that links libcurl itself (vx_services).
get_property(_vx_libs GLOBAL PROPERTY VX_LIBRARIES)
set(_vx_graph "")
foreach(lib IN LISTS _vx_libs)
  get_target_property(_folder ${lib} VX_FOLDER)
  string(APPEND _vx_graph "${lib}\t${_folder}\t$<TARGET_PROPERTY:${lib},LINK_LIBRARIES>\n")
endforeach()
string(APPEND _vx_graph "Qt6::Core\t-\t$<TARGET_PROPERTY:Qt6::Core,INTERFACE_INCLUDE_DIRECTORIES>\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/vx_link_graph.txt CONTENT "${_vx_graph}")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME IncludeRules.LibrariesIncludeOnlyWhatTheyLink
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/check_includes.py
                 ${CMAKE_BINARY_DIR}/vx_link_graph.txt)
set_tests_properties(IncludeRules.LibrariesIncludeOnlyWhatTheyLink PROPERTIES LABELS include_rules)
# The architecture page names only files that exist, and every switch on an
# element type outside the one dispatch.
add_test(NAME ArchitecturePage.ClaimsNoMoreThanTheCode
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/check_architecture.py
                 ${PROJECT_SOURCE_DIR})
set_tests_properties(ArchitecturePage.ClaimsNoMoreThanTheCode PROPERTIES LABELS include_rules)
