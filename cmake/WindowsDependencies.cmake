# Libraries for the Windows (MinGW-w64) build. Debian ships no MinGW builds
# of RE2, gRPC, protobuf, OpenSSL or the database clients, so only the
# packages that need none of them are built here (see TARNWELL_WINDOWS_PACKAGES
# in the top-level CMakeLists.txt). Header-only libraries come from the
# build machine's /usr/include, one folder each: adding /usr/include itself
# would mix glibc's headers into the Windows build.
find_package(Threads REQUIRED)

set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(tw_fmt INTERFACE)
target_link_libraries(tw_fmt INTERFACE fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers})
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0601"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

include(${CMAKE_CURRENT_LIST_DIR}/UnicodeTables.cmake)

# GoogleTest from Debian's sources (libgtest-dev installs them), built with
# the cross compiler. Our warning flags are not applied to it.
if(TARNWELL_BUILD_TESTS)
  set(_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "${_gtest_src} is missing: run scripts/deps-mingw")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)  # no Windows test uses it
  get_directory_property(_opts COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_opts}")
  # It defines GTest::gtest, GTest::gmock, ... itself.

  # One persistent wineserver for the whole run, started before the first
  # test and stopped after the last.
  set(_wine ${CMAKE_SOURCE_DIR}/cmake/wine.sh ${CMAKE_BINARY_DIR}/wine)
  add_test(NAME wine_start COMMAND ${_wine} start)
  add_test(NAME wine_stop COMMAND ${_wine} stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120 SKIP_RETURN_CODE 77)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()
