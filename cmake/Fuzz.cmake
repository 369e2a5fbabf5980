# Flags of the fuzz build (TARNWELL_BUILD_FUZZ). Everything is compiled with
# coverage instrumentation and the sanitizers; only the fuzz targets link the
# libFuzzer driver (fuzz/CMakeLists.txt). Undefined behaviour aborts instead
# of printing and going on, so that libFuzzer keeps the input.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARNWELL_BUILD_FUZZ needs clang (scripts/fuzz configures clang++-16)")
endif()
# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts at the level GCC does; clang 16 implements them but reports an
# older value.
add_compile_definitions(__cpp_concepts=202002L)
add_compile_options(-Wno-macro-redefined
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
