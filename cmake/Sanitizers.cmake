# TARNWELL_SANITIZE=address,undefined (or thread) builds the whole tree with
# g++'s sanitizers. A report in a test or in any program it starts fails that
# test (TW_SANITIZER_FAIL_REGEX, on the test's output), because a child's exit
# status is not always looked at (servers stopped on purpose) and its standard
# error may be captured (tests/support/process.cpp echoes a report).
set(TARNWELL_SANITIZE "" CACHE STRING "g++ sanitizers for the whole tree: address,undefined or thread; empty for none")

set(TW_SANITIZER_FAIL_REGEX "")
if(NOT TARNWELL_SANITIZE)
  return()
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  message(FATAL_ERROR "TARNWELL_SANITIZE is for the native Linux build only")
endif()

set(_tw_san_flags -fsanitize=${TARNWELL_SANITIZE} -fno-omit-frame-pointer)
if(TARNWELL_SANITIZE MATCHES "undefined")
  list(APPEND _tw_san_flags -fno-sanitize-recover=undefined)
endif()
# The optimization level comes after the build type's -O2 and so wins.
# AddressSanitizer with UndefinedBehaviorSanitizer builds at -O0: their
# instrumented code takes g++ twice as long to compile at -O1, and this tree
# (the whole project) is the largest part of CI's time, while its tests run
# fast enough unoptimized. ThreadSanitizer needs -O1 to run the threaded
# tests at a usable speed, and builds only those. -g1 (line tables only) is
# all a report's stack needs, and builds far faster than full debug info.
if(TARNWELL_SANITIZE MATCHES "thread")
  set(_tw_san_opt -O1)
else()
  set(_tw_san_opt -O0)
endif()
add_compile_options(${_tw_san_flags} ${_tw_san_opt} -g1)
add_link_options(${_tw_san_flags})

# The runtime options are compiled into every executable
# (sanitizer_options.cpp): -u pulls that archive member into each link.
add_library(tw_sanitizer_options STATIC ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)
target_compile_definitions(tw_sanitizer_options
  PRIVATE TW_TSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
link_libraries(tw_sanitizer_options)
foreach(fn asan lsan ubsan tsan)
  add_link_options(LINKER:-u,__${fn}_default_options)
endforeach()

set(TW_SANITIZER_FAIL_REGEX "SUMMARY: [A-Za-z]+Sanitizer")
