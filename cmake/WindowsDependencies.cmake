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

# The whole plugin: only with the libraries scripts/windows-deps builds
# (static, into a prefix outside the tree; scripts/windows-build passes it).
# Without a prefix only the portable packages are built.
set(TARNWELL_WINDOWS_PREFIX "" CACHE PATH "prefix made by scripts/windows-deps (empty: portable packages only)")
if(TARNWELL_WINDOWS_PREFIX)
  set(_p ${TARNWELL_WINDOWS_PREFIX})
  foreach(_lib libpq.a libmariadbclient.a libsybdb.a libiconv.a libgrpc++.a libprotobuf-lite.a libssl.a libcrypto.a
          libre2.a)
    if(NOT EXISTS ${_p}/lib/${_lib})
      message(FATAL_ERROR "${_p}/lib/${_lib} is missing: run scripts/windows-deps")
    endif()
  endforeach()
  file(CREATE_LINK /usr/include/CLI ${_host_headers}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers})

  set(_system_libs ws2_32 mswsock crypt32 bcrypt secur32 iphlpapi advapi32 user32 gdi32 shlwapi dbghelp)
  set(_zlib /usr/x86_64-w64-mingw32/lib/libz.a)
  function(_tw_import name)
    add_library(${name} INTERFACE IMPORTED)
    set_target_properties(${name} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${_p}/include"
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_p}/include"
      INTERFACE_LINK_LIBRARIES "${ARGN}")
  endfunction()
  _tw_import(OpenSSL::Crypto ${_p}/lib/libcrypto.a ${_system_libs})
  _tw_import(OpenSSL::SSL ${_p}/lib/libssl.a OpenSSL::Crypto)
  _tw_import(tw_re2 ${_p}/lib/libre2.a)
  # gRPC, with everything it links, as one group: its dozens of archives
  # (abseil alone has some eighty) refer to each other in every direction.
  file(GLOB _grpc_group ${_p}/lib/libgrpc*.a ${_p}/lib/libgpr.a ${_p}/lib/libupb*.a
       ${_p}/lib/libaddress_sorting.a ${_p}/lib/libabsl_*.a ${_p}/lib/libcares*.a)
  _tw_import(tw_grpc -Wl,--start-group ${_grpc_group} ${_p}/lib/libre2.a ${_p}/lib/libprotobuf-lite.a
             ${_p}/lib/libssl.a ${_p}/lib/libcrypto.a ${_zlib} -Wl,--end-group ${_system_libs})
  # libpq's archive is made by scripts/windows-deps (libpq builds only as a
  # DLL on Windows).
  _tw_import(PostgreSQL::PostgreSQL ${_p}/lib/libpq.a OpenSSL::SSL)
  _tw_import(PkgConfig::MARIADB ${_p}/lib/libmariadbclient.a OpenSSL::SSL ${_zlib})
  # FreeTDS db-lib (libtds inside) and the iconv it converts with, both made
  # by scripts/windows-deps. The archives call names the plugin defines in
  # place of the guarded ones (src/database/wire_guard.h): libpq's
  # __imp_tw_guarded_recv, tw_pq_SSL_read and tw_pq_SSL_connect, MariaDB's
  # tw_my_SSL_connect, FreeTDS's __imp_tw_tds_recv and tw_tds_SSL_connect,
  # and FreeTDS's tw_freetds_fopen (its configuration file) and
  # tw_freetds_default_verify_paths (OpenSSL's default roots).
  _tw_import(FreeTDS::sybdb ${_p}/lib/libsybdb.a ${_p}/lib/libiconv.a OpenSSL::SSL ${_system_libs})
  set_property(TARGET PkgConfig::MARIADB APPEND PROPERTY
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include/mariadb)
  set_property(TARGET PkgConfig::MARIADB APPEND PROPERTY
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_p}/include/mariadb)
  # Code generation runs on the build machine: Debian's protoc and gRPC
  # plugin are the versions of the sources built into the prefix.
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  find_program(PROTOC protoc REQUIRED)
endif()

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
