# nimbrel_add_test(NAME [BOTH_MODES] SOURCES src... LIBS lib...)
# One GoogleTest executable; its cases are registered with CTest one by one.
# Each run starts its own nimbrel-filterd (tests/fixtures/filter_fixture.h).
# BOTH_MODES registers every case a second time, prefixed "open:", with the
# services of the run holding placeholders by open-permission events
# (nimbrel-filterd --events open); the first set runs with --events auto.
function(nimbrel_add_test name)
  cmake_parse_arguments(ARG "BOTH_MODES" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nimbrel_filter_environment GTest::gtest
                        GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  if(ARG_BOTH_MODES)
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "open:"
      PROPERTIES TIMEOUT 300 ENVIRONMENT "NIMBREL_TEST_EVENTS=open")
  endif()
endfunction()
