// Push-to-talk: the one key the page binds as a global shortcut, whose presses
// and releases reach the page as "ptt" events.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/global_shortcut.h"
#include "platform/result.h"

namespace zelvane {

inline constexpr std::string_view kUnsupportedKey = "unsupported_key";

struct PttBinding {
  std::optional<std::string> code;  // as the page gave it
  uint32_t modifiers = 0;           // always empty
  uint32_t key = 0;                 // the parsed key code
  uint32_t id = 0;                  // the shortcut's id in the shortcut service
};

// The program-wide binding; none at start and never saved.
struct PttBindingSlot {
  std::mutex mutex;
  PttBinding binding;
};
extern PttBindingSlot ptt_binding;

// What binding a key needs of the desktop.
class PttDesktop {
 public:
  virtual ~PttDesktop() = default;
  virtual platform::Status register_shortcut(const platform::Shortcut& shortcut,
                                             platform::ShortcutHandler handler) = 0;
  virtual platform::Status unregister_shortcut(const platform::Shortcut& shortcut) = 0;
  // emit_ptt; also called from the shortcut service's listener thread.
  virtual std::function<void(const std::string& code, bool down)> emitter() = 0;
};

// The code tests before the code-name lookup: at most 32 bytes, ASCII letters
// and digits only, not beginning with "Mouse".
bool plausible_key_code(std::string_view code);

// The command body: fails with "unsupported_key" or the shortcut service's
// error. `code` none, or empty, clears the binding.
platform::Status set_push_to_talk(PttBindingSlot& slot, const std::optional<std::string>& code,
                                  PttDesktop& desktop);
// The same over the application's global-shortcut service and page channel.
platform::Status set_push_to_talk(platform::App& app, const std::optional<std::string>& code);

// The "ptt" event {"code", "down"} for the page of window "main".
void emit_ptt(platform::App& app, const std::string& code, bool down);

}  // namespace zelvane
