/*
 * Builds the text of the two page scripts: one assigns the frozen bridge object from three
 * strings, and the other is the key-listener template with its two placeholders filled in.
 */
#include "src/scripts.h"

namespace zelvane {
namespace {

// Matched keys cancel the browser default and stop other listeners before the command runs. A held
// reload key repeats only the cancel, not the reload. call() drops both a thrown error and a
// rejected reply.
constexpr std::string_view kKeyboardTemplate = R"JS((() => {
  const devtools = @DEVTOOLS@;
  const call = (command, args) => {
    try {
      Promise.resolve(window.@INVOKE@(command, args || {})).catch(() => {});
    } catch (_) {}
  };
  window.addEventListener('keydown', (event) => {
    const mod = event.ctrlKey || event.metaKey;
    const key = event.key;
    const code = event.code;
    let action;
    if (key === 'F5' || (mod && !event.altKey && (key === 'r' || key === 'R'))) {
      action = event.repeat ? () => {} : () => call('app_reload');
    } else if (mod && !event.altKey && (key === '=' || key === '+' || code === 'NumpadAdd')) {
      action = () => call('app_zoom', { step: 1 });
    } else if (mod && !event.altKey && (key === '-' || key === '_' || code === 'NumpadSubtract')) {
      action = () => call('app_zoom', { step: -1 });
    } else if (mod && !event.altKey && !event.shiftKey && (key === '0' || code === 'Numpad0')) {
      action = () => call('app_zoom', { step: 0 });
    } else if (devtools && mod && event.shiftKey && (key === 'I' || key === 'i')) {
      action = () => call('open_devtools');
    } else {
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    action();
  }, true);
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_object_script(std::string_view platform, std::string_view version,
                                 std::string_view app_url) {
  std::string url(app_url);
  // An apostrophe would end the single-quoted string literal below, so it is percent-encoded
  // first.
  replace_all(url, "'", "%27");
  std::string script = "window.__QUARNEL_DESKTOP__ = Object.freeze({platform: '";
  script += platform;
  script += "', version: '";
  script += version;
  script += "', bridge: 3, share: false, chrome: null, appUrl: '";
  script += url;
  script += "'});\n";
  return script;
}

std::string keyboard_script(bool devtools) {
  std::string script(kKeyboardTemplate);
  replace_all(script, "@DEVTOOLS@", devtools ? "true" : "false");
  replace_all(script, "@INVOKE@", kInvokeFunction);
  return script;
}

}  // namespace zelvane
