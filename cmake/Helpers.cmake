# tw_test(NAME [WINDOWS] [SERIAL] SOURCES ... LIBS ... [LABELS ...]) declares
# one GoogleTest executable and registers its cases with CTest, with the
# given CTest labels (such as "slow", for runs that take tens of seconds).
# SERIAL cases run alone: they load the machine on purpose and would starve
# the time-bounded cases running beside them. Nothing is declared when
# tests are off. Only tests marked WINDOWS
# are built in the Windows configuration, where each executable is one CTest
# test run under Wine (listing the cases would start Wine at build time).
function(tw_test name)
  if(NOT TARNWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WINDOWS;SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND NOT T_WINDOWS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED wine TIMEOUT 120 SKIP_RETURN_CODE 77
      ENVIRONMENT "TW_SOURCE=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(extra "")
  if(T_LABELS)
    set(extra LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    # One value per property: discovery splits a value at ";" and would
    # shift every property after it.
    PROPERTIES ENVIRONMENT "TW_BIN=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "TW_SOURCE=set:${CMAKE_SOURCE_DIR}" ${extra}
    DISCOVERY_TIMEOUT 30)
endfunction()
