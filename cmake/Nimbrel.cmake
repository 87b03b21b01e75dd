# nimbrel_add_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest executable; its cases are registered with CTest one by one.
# Each run starts its own nimbrel-filterd (tests/fixtures/filter_fixture.h).
function(nimbrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nimbrel_filter_environment GTest::gtest
                        GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
