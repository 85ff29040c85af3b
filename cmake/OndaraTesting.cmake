# ondara_add_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest props...>])
# A GoogleTest executable whose cases CTest discovers. Tests write temporary
# files only under the build tree.
function(ondara_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(tmp ${CMAKE_BINARY_DIR}/test-tmp/${name})
  file(MAKE_DIRECTORY ${tmp})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TMPDIR=${tmp}" TIMEOUT 120 ${ARG_PROPERTIES})
endfunction()
