# tw_library(NAME SOURCES ...) declares one package library.
# tw_test(NAME SOURCES ... LIBS ...) declares one GoogleTest executable and
# registers its cases with CTest.
function(tw_test name)
  if(NOT TARNWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TW_BIN=${CMAKE_BINARY_DIR}/bin;TW_SOURCE=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 30)
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, so
# a new tool, test group or benchmark needs no edit of its parent.
function(tw_add_subfolders)
  file(GLOB _subs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subs)
  foreach(_sub IN LISTS _subs)
    if(IS_DIRECTORY ${_sub} AND EXISTS ${_sub}/CMakeLists.txt)
      add_subdirectory(${_sub})
    endif()
  endforeach()
endfunction()
