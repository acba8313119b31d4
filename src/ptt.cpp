/*
 * Binds the single push-to-talk key as a global shortcut. set_push_to_talk holds the slot's mutex
 * throughout. If the wanted code matches the current binding it does nothing. Otherwise it
 * unregisters the old shortcut and emits its release, then checks and parses the new code and
 * registers a modifier-free shortcut whose handler emits presses and releases. The binding is
 * stored only after registration succeeds. AppPttDesktop connects this to the app's
 * GlobalShortcutPlugin and to emit_ptt.
 */
#include "src/ptt.h"

#include "platform/key_codes.h"
#include "src/window_events.h"

namespace zelvane {

PttBindingSlot ptt_binding;

bool plausible_key_code(std::string_view code) {
  // For example, "KeyA" and "Digit1" pass, while "Key-A" (a non-alphanumeric byte) and "Mouse4"
  // fail.
  if (code.size() > 32) return false;
  for (char c : code) {
    const bool ascii_alnum =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ascii_alnum) return false;
  }
  return !code.starts_with("Mouse");
}

platform::Status set_push_to_talk(PttBindingSlot& slot, const std::optional<std::string>& code,
                                  PttDesktop& desktop) {
  const std::optional<std::string> wanted =
      code && !code->empty() ? code : std::optional<std::string>();
  // Held until the command answers, across unregister and register.
  std::lock_guard lock(slot.mutex);
  // Asking again for the bound code neither re-registers it nor sends any event.
  if (wanted == slot.binding.code) return {};

  // The old binding is cleared first, so a new code that fails checks or registration leaves no
  // key bound at all.
  PttBinding old = std::exchange(slot.binding, PttBinding{});
  if (old.code) {
    desktop.unregister_shortcut(platform::Shortcut{old.modifiers, old.key, old.id});
    // Whether or not the key is held: the page must never think it still is.
    desktop.emitter()(*old.code, false);
  }
  if (!wanted) return {};

  const auto unsupported = [] { return platform::Status::failure(std::string(kUnsupportedKey)); };
  if (!plausible_key_code(*wanted)) return unsupported();
  platform::Result<uint32_t> key = platform::parse_key_code(*wanted);
  if (!key) return unsupported();

  const platform::Shortcut shortcut = platform::make_shortcut(0, *key);
  // The handler holds its own copies of the code and the emitter because it runs later on the
  // shortcut service's thread.
  auto handler = [code = *wanted, emit = desktop.emitter()](platform::ShortcutState state) {
    emit(code, state == platform::ShortcutState::pressed);
  };
  platform::Status registered = desktop.register_shortcut(shortcut, std::move(handler));
  if (!registered) return registered;

  // The stored id, modifiers and key rebuild the same Shortcut when it is unregistered later.
  slot.binding = PttBinding{wanted, shortcut.modifiers, shortcut.key, shortcut.id};
  return {};
}

namespace {

class AppPttDesktop : public PttDesktop {
 public:
  explicit AppPttDesktop(platform::App& app) : app_(app) {}

  platform::Status register_shortcut(const platform::Shortcut& shortcut,
                                     platform::ShortcutHandler handler) override {
    return service().register_global_shortcut(shortcut, std::move(handler));
  }
  platform::Status unregister_shortcut(const platform::Shortcut& shortcut) override {
    return service().unregister_global_shortcut(shortcut);
  }
  std::function<void(const std::string&, bool)> emitter() override {
    platform::App* app = &app_;
    // The emitter keeps only a pointer to the App, so it relies on the App outliving the
    // registered shortcut.
    return [app](const std::string& code, bool down) { emit_ptt(*app, code, down); };
  }

 private:
  platform::GlobalShortcutPlugin& service() {
    auto* plugin = app_.plugin<platform::GlobalShortcutPlugin>();
    // A missing global-shortcut plugin is fatal rather than a command error.
    if (plugin == nullptr) platform::fatal("state GlobalShortcutPlugin is not registered");
    return *plugin;
  }
  platform::App& app_;
};

}  // namespace

platform::Status set_push_to_talk(platform::App& app, const std::optional<std::string>& code) {
  AppPttDesktop desktop(app);
  // Every call goes through the one program-wide slot, so concurrent commands are applied one at a
  // time.
  return set_push_to_talk(ptt_binding, code, desktop);
}

void emit_ptt(platform::App& app, const std::string& code, bool down) {
  emit_page_event(app, "ptt", EventData{{"code", code}, {"down", down}});
}

}  // namespace zelvane
