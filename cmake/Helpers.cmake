# tw_test(NAME [WINDOWS] [SERIAL] [THREADS] SOURCES ... LIBS ... [LABELS label])
# declares one GoogleTest executable and registers its cases with CTest,
# with the given CTest label (such as "slow", for runs that take tens of
# seconds). SERIAL cases run alone: they load the machine on purpose and
# would starve the time-bounded cases running beside them. THREADS marks
# tests whose code under test runs several threads: their cases get the
# label `threads`, and the target `threaded_tests` builds them (the
# ThreadSanitizer run). Nothing is declared when tests are off. Only tests
# marked WINDOWS
# are built in the Windows configuration, where each executable is one CTest
# test run under Wine (listing the cases would start Wine at build time).
function(tw_test name)
  if(NOT TARNWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WINDOWS;SERIAL;THREADS" "" "SOURCES;LIBS;LABELS" ${ARGN})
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
  # One label at most: discovery would split a list value (see below).
  if(T_THREADS)
    list(APPEND extra LABELS threads)
    set_property(GLOBAL APPEND PROPERTY TW_THREADED_TESTS ${name})
  elseif(T_LABELS)
    list(APPEND extra LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  if(TW_SANITIZER_FAIL_REGEX)
    list(APPEND extra FAIL_REGULAR_EXPRESSION "${TW_SANITIZER_FAIL_REGEX}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    # One value per property: discovery splits a value at ";" and would
    # shift every property after it.
    PROPERTIES ENVIRONMENT "TW_BIN=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "TW_SOURCE=set:${CMAKE_SOURCE_DIR}" ${extra}
    DISCOVERY_TIMEOUT 30)
endfunction()
