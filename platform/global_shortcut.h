// Global keyboard shortcuts on X11: keys grabbed for the whole desktop, whichever
// window has the focus. The service keeps its own X connection and a listener
// thread that calls each shortcut's handler; libX11 is loaded at run time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/result.h"

namespace zelvane::platform {

struct Shortcut {
  uint32_t modifiers = 0;  // X modifier mask; Caps Lock and Num Lock are ignored
  uint32_t key = 0;        // Linux input scancode (platform/key_codes.h)
  uint32_t id = 0;         // by which the service finds the handler

  bool operator==(const Shortcut&) const = default;
};

// The shortcut for a key and modifier set, with its id.
Shortcut make_shortcut(uint32_t modifiers, uint32_t key);

enum class ShortcutState { pressed, released };
// Called on the listener thread, once when the key goes down (auto-repeat is
// not reported) and once when it comes up. A key pressed while another grabbed
// key holds the keyboard is reported up when that other key is, as X then sends
// its release to the focused window.
using ShortcutHandler = std::function<void(ShortcutState)>;

// The X connection, the grabs and the listener thread.
class GlobalShortcuts {
 public:
  // An empty display name means there is no X11 display: every registration
  // then fails with a text saying so.
  explicit GlobalShortcuts(const std::string& display_name);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the key with and without Caps Lock and Num Lock; a key that another
  // program holds fails, and then nothing of it stays grabbed.
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler);
  Status unregister_shortcut(const Shortcut& shortcut);
  bool available() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The service attached to the application. Register and unregister are carried
// out on the event-loop thread; callers elsewhere wait for the result.
class GlobalShortcutPlugin : public Plugin {
 public:
  GlobalShortcutPlugin();
  ~GlobalShortcutPlugin() override;
  std::string name() const override { return "global-shortcut"; }
  // Never fails: without an X11 display the service answers each registration
  // with an error.
  Status initialize(App& app) override;

  Status register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler);
  Status unregister_global_shortcut(const Shortcut& shortcut);

 private:
  std::unique_ptr<GlobalShortcuts> service_;
};

}  // namespace zelvane::platform
