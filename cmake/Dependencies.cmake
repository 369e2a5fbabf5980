# Third-party libraries, all from Debian 12 packages (see scripts/deps).
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()
# The plugin starts once per request: loading some sixty shared objects
# (gRPC, protobuf, abseil, RE2, c-ares, OpenSSL) was most of its start-up
# time. They are linked from Debian's static archives instead.
option(TARNWELL_STATIC_DEPS "Link gRPC, protobuf, abseil, RE2 and OpenSSL statically" ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(TARNWELL_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
if(TARNWELL_STATIC_DEPS)
  # Debian ships no archive of libfmt: its compiled part is built here
  # (fmt_library.cpp), which keeps the shared libfmt, and the shared C++
  # runtime it needs, out of the plugin.
  add_library(tw_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
  target_include_directories(tw_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  add_library(tw_fmt INTERFACE)
  target_link_libraries(tw_fmt INTERFACE fmt::fmt)
endif()
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Boost REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PostgreSQL REQUIRED)
if(TARNWELL_STATIC_DEPS)
  # One interface target per package, naming each library's archive; the
  # C library's parts (pthread, dl, rt, m) stay shared.
  function(tw_static_package target)
    pkg_check_modules(_pkg REQUIRED ${ARGN})
    set(_libs)
    foreach(_name ${_pkg_STATIC_LIBRARIES})
      if(_name MATCHES "^(pthread|dl|rt|m|c|atomic)$")
        list(APPEND _libs ${_name})
        continue()
      endif()
      unset(_archive)
      find_library(_archive NAMES lib${_name}.a HINTS ${_pkg_STATIC_LIBRARY_DIRS} NO_CACHE)
      if(NOT _archive)
        message(FATAL_ERROR "no static archive lib${_name}.a for ${ARGN}")
      endif()
      list(APPEND _libs ${_archive})
    endforeach()
    list(REMOVE_DUPLICATES _libs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${_pkg_STATIC_INCLUDE_DIRS})
    # abseil's archives refer to each other in circles.
    target_link_libraries(${target} INTERFACE "$<LINK_GROUP:RESCAN,${_libs}>")
  endfunction()
  tw_static_package(tw_grpc grpc++ protobuf-lite)
  tw_static_package(tw_re2 re2)
  # MariaDB Connector/C too: loading it at the first MySQL request (it,
  # zlib and a second OpenSSL, whose start-up runs again) took 6 to 8 ms of
  # every such request. Linked, it shares the plugin's OpenSSL, already
  # started by then. libpq is still loaded when needed: Debian's archive of
  # it wants Kerberos and LDAP, of which there are no archives.
  tw_static_package(tw_mariadb libmariadb)
  # Its TLS handshake is verified by the plugin (src/database/tls_verify.h):
  # a copy of its archive calls tw_my_SSL_connect where it called
  # SSL_connect, and the build stops if the rename did not take.
  get_target_property(_links tw_mariadb INTERFACE_LINK_LIBRARIES)
  string(REGEX MATCH "[^;,>]*/libmariadb\\.a" _archive "${_links}")
  set(_guarded ${CMAKE_BINARY_DIR}/guarded/libmariadb.a)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/guarded)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-sym SSL_connect=tw_my_SSL_connect ${_archive} ${_guarded}
                  RESULT_VARIABLE _rc)
  execute_process(COMMAND ${CMAKE_NM} -u ${_guarded} OUTPUT_VARIABLE _undefined ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR _undefined MATCHES "[ \t]SSL_connect\n" OR NOT _undefined MATCHES "tw_my_SSL_connect")
    message(FATAL_ERROR "${_archive}: its SSL_connect could not be pointed at tw_my_SSL_connect")
  endif()
  string(REPLACE "${_archive}" "${_guarded}" _links "${_links}")
  set_target_properties(tw_mariadb PROPERTIES INTERFACE_LINK_LIBRARIES "${_links}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_archive})
else()
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(tw_grpc INTERFACE)
  target_link_libraries(tw_grpc INTERFACE protobuf::libprotobuf-lite PkgConfig::GRPCPP)
  add_library(tw_re2 INTERFACE)
  target_link_libraries(tw_re2 INTERFACE PkgConfig::RE2)
endif()
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
include(${CMAKE_CURRENT_LIST_DIR}/UnicodeTables.cmake)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PROTOC protoc REQUIRED)
if(TARNWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# FreeTDS db-lib (freetds-dev) ships no CMake or pkg-config files.
find_path(SYBDB_INCLUDE_DIR sybdb.h REQUIRED)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
add_library(FreeTDS::sybdb UNKNOWN IMPORTED)
set_target_properties(FreeTDS::sybdb PROPERTIES IMPORTED_LOCATION ${SYBDB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${SYBDB_INCLUDE_DIR})
