// A bare JavaScriptCore context for running the page scripts without a web view.
#pragma once

#include <jsc/jsc.h>

#include <string>
#include <string_view>

namespace zelvane::testing {

class JsContext {
 public:
  JsContext() : context_(jsc_context_new_with_virtual_machine(shared_vm())) {}
  ~JsContext() { g_object_unref(context_); }
  JsContext(const JsContext&) = delete;
  JsContext& operator=(const JsContext&) = delete;

  // Evaluates `code` and returns its value as text, or "exception: ..." when it threw.
  std::string eval(std::string_view code) {
    jsc_context_clear_exception(context_);
    JSCValue* value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      text = std::string("exception: ") + jsc_exception_get_message(exception);
    } else {
      char* chars = jsc_value_to_string(value);
      text = chars;
      g_free(chars);
    }
    g_object_unref(value);
    return text;
  }

 private:
  // One machine for the whole process, never released: tearing a machine down
  // runs engine code that sanitizers misreport.
  static JSCVirtualMachine* shared_vm() {
    static JSCVirtualMachine* vm = jsc_virtual_machine_new();
    return vm;
  }

  JSCContext* context_;
};

}  // namespace zelvane::testing
