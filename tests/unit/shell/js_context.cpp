// The engine keeps small per-context allocations until its machine is torn
// down, which the tests never do (see js_context.h).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n";
}
