// The engine keeps small per-context allocations until its machine is torn
// down, which the tests never do (see js_context.h).
// The sanitizer's own hook name, hence reserved.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libjavascriptcoregtk-4.1.so\n";
}
