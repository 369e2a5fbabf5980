// Linked into every executable of a sanitized build (cmake/Sanitizers.cmake),
// so the plugin and the dev-kit tools behave the same whether a test, a
// script or a person starts them. *SAN_OPTIONS in the environment still
// override single options.
//
// exitcode 66: none of our programs exits with it, so a test that checks a
// child's status sees a report as a failure even where the child's standard
// error is captured.

extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
         "strict_string_checks=1:exitcode=66:print_stacktrace=1";
}

const char* __lsan_default_options() { return "exitcode=66"; }

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=66"; }

const char* __tsan_default_options() {
  return "second_deadlock_stack=1:exitcode=66:suppressions=" TW_TSAN_SUPPRESSIONS;
}

}  // extern "C"
