/*
 * Routes each page command by name to a body that reads and type-checks its JSON arguments, then
 * acts through `CommandHost`. `dispatch_command` finds the name in `kCommands`: sync bodies run at
 * once with the host, while async bodies are moved into a task through `host.spawn` and never see
 * the host. Each body reads its arguments in order with `ZELVANE_READ_ARG`, which rejects the
 * reply with the first argument error and returns. Window bodies first pass
 * `ZELVANE_CHECK_WINDOW`. A `static_assert` ties the table to `context::kAppCommands` name by name
 * and position, so a new command must be added to both in the same slot.
 */
#include "src/commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "context/manifests.h"
#include "platform/app.h"
#include "platform/url/url.h"
#include "src/json_text.h"
#include "src/page_events.h"
#include "src/service_urls.h"
#include "src/startup.h"

namespace zelvane {

// Only the sign of `step` counts. Up picks the first level above `current + 0.001`, so 1.0 with
// step 3 gives 1.1 and an off-grid 0.95 gives 1.0. Down picks the highest level below `current -
// 0.001`, so 1.0 gives 0.9.
double next_zoom(double current, std::int32_t step) {
  if (step == 0) return 1.0;
  if (step > 0) {
    for (double level : ZOOM_LEVELS) {
      // The tolerance keeps a stored 1.0999999 treated as 1.1, so stepping up from it gives 1.25
      // rather than 1.1 again.
      if (level > current + kZoomTolerance) return level;
    }
    // Already at or above 2.0, the factor stays clamped at 2.0.
    return ZOOM_LEVELS.back();
  }
  // Reverse iterators rather than a reversed view, which clang-tidy 14 cannot
  // analyse with libstdc++ 12.
  const auto lower = std::find_if(ZOOM_LEVELS.rbegin(), ZOOM_LEVELS.rend(),
                                  [&](double level) { return level < current - kZoomTolerance; });
  // No level below, e.g. current 0.5: the result clamps to 0.5.
  return lower == ZOOM_LEVELS.rend() ? ZOOM_LEVELS.front() : *lower;
}

namespace args {
namespace {

using json = nlohmann::json;
using platform::Result;

// The argument error text; it converts to the failure of any reader.
struct ArgError {
  std::string message;

  // Implicit, so any reader can `return arg_error(...)` whatever its `T`.
  template <class T>
  operator Result<T>() const {  // NOLINT(google-explicit-constructor)
    return Result<T>::failure(message);
  }
};

// For example, ("app_zoom", "step", detail) gives "invalid args `step` for command `app_zoom`: "
// followed by the detail.
ArgError arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return ArgError{std::move(text)};
}

// Signed and unsigned integers both report "integer"; any type not listed falls to "binary".
std::string kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "float";
    case json::value_t::string:
      return "string";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    default:
      return "binary";
  }
}

std::string type_error(const json& value, std::string_view expected) {
  std::string text = "invalid type: expected ";
  text += expected;
  text += ", found ";
  text += kind_name(value);
  return text;
}

// The value is dumped as JSON, e.g. "invalid value: integer 4294967296 is out of range for u32".
std::string range_error(const json& value, std::string_view expected) {
  return "invalid value: integer " + value.dump() + " is out of range for " + std::string(expected);
}

// The member's value, nullptr when missing, or the argument error.
Result<const json*> member(std::string_view command, std::string_view key, const Payload& args) {
  // A bytes payload is an error even for optional members, because `read_optional_text` also goes
  // through here.
  if (std::holds_alternative<platform::BridgeCall::Bytes>(args)) {
    return arg_error(command, key,
                     "command " + std::string(command) + " expected a value for key " +
                         std::string(key) + " but the IPC call used a bytes payload");
  }
  const json& value = std::get<json>(args);
  // A non-object payload (array, null, number) counts as the member being absent: required readers
  // then report the key missing, and optional readers yield nullopt.
  if (!value.is_object()) return static_cast<const json*>(nullptr);
  auto it = value.find(std::string(key));
  if (it == value.end()) return static_cast<const json*>(nullptr);
  // The pointer refers into `args` and is valid only while the payload lives.
  return &*it;
}

ArgError missing(std::string_view command, std::string_view key) {
  return arg_error(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

// A required member; the error when it is missing or the call is bytes.
Result<const json*> required(std::string_view command, std::string_view key, const Payload& args) {
  Result<const json*> found = member(command, key, args);
  // Only a successful lookup that found nothing becomes the missing-key error; a bytes-payload
  // error passes through unchanged.
  if (found && *found == nullptr) return missing(command, key);
  return found;
}

// nlohmann stores non-negative parsed integers as unsigned and negatives as signed, hence two
// branches. A float such as 3.0 matches neither and gets "found float". For example, read_i32 with
// 3000000000 and read_u32 with -1 both give a range error.
template <class Int>
Result<Int> read_integer(std::string_view command, std::string_view key, const Payload& args,
                         std::string_view expected) {
  Result<const json*> found = required(command, key, args);
  if (!found) return Result<Int>::failure(found.error());
  const json& value = **found;
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // An unsigned value is never negative, so only the upper bound needs checking.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return arg_error(command, key, range_error(value, expected));
    }
    return static_cast<Int>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // For `uint32_t` the widened minimum is 0, so every negative value fails here.
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return arg_error(command, key, range_error(value, expected));
    }
    return static_cast<Int>(n);
  }
  return arg_error(command, key, type_error(value, expected));
}

}  // namespace

Result<std::int32_t> read_i32(std::string_view command, std::string_view key, const Payload& args) {
  return read_integer<std::int32_t>(command, key, args, "i32");
}

Result<std::uint32_t> read_u32(std::string_view command, std::string_view key,
                               const Payload& args) {
  return read_integer<std::uint32_t>(command, key, args, "u32");
}

Result<bool> read_bool(std::string_view command, std::string_view key, const Payload& args) {
  Result<const json*> found = required(command, key, args);
  if (!found) return Result<bool>::failure(found.error());
  const json& value = **found;
  // Numbers such as 0 or 1 are not accepted as booleans.
  if (!value.is_boolean()) return arg_error(command, key, type_error(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_text(std::string_view command, std::string_view key, const Payload& args) {
  Result<const json*> found = required(command, key, args);
  if (!found) return Result<std::string>::failure(found.error());
  const json& value = **found;
  if (!value.is_string()) return arg_error(command, key, type_error(value, "a string"));
  return value.get<std::string>();
}

// A missing member and an explicit null both give nullopt; any other non-string is an error.
Result<std::optional<std::string>> read_optional_text(std::string_view command,
                                                      std::string_view key, const Payload& args) {
  using R = Result<std::optional<std::string>>;
  Result<const json*> found = member(command, key, args);
  if (!found) return R::failure(found.error());
  const json* value = *found;
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return arg_error(command, key, type_error(*value, "a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<nlohmann::json> read_any(std::string_view command, std::string_view key,
                                const Payload& args) {
  Result<const json*> found = required(command, key, args);
  if (!found) return Result<nlohmann::json>::failure(found.error());
  // Returns a copy of the member, so the result outlives the payload.
  return Result<nlohmann::json>(**found);
}

}  // namespace args

namespace {

using platform::BridgeCall;
using platform::CommandReply;
using platform::Result;
using platform::Status;

constexpr std::string_view kNull = "null";

std::string bool_text(bool value) { return value ? "true" : "false"; }

// With no second argument, success answers the JSON text null.
CommandReply from_status(const Status& status, std::string_view success_json = kNull) {
  if (!status) return CommandReply::failure(status.error());
  return CommandReply::success_text(std::string(success_json));
}

template <class T>
std::optional<T> value_of(const Result<T>& result) {
  // Drops the error text: a failed query becomes nullopt.
  return result ? std::optional<T>(*result) : std::nullopt;
}

// A state argument that was never registered is a broken start-up; the call
// is answered with an error naming the argument and the command.
CommandReply state_missing(std::string_view command, std::string_view name) {
  // For example, "invalid args `settings` for command `desktop_state`: state settings is not
  // registered". It is sent as a failure reply rather than rejected.
  return CommandReply::failure("invalid args `" + std::string(name) + "` for command `" +
                               std::string(command) + "`: state " + std::string(name) +
                               " is not registered");
}

// A state that a body looks up itself: missing means the program cannot run.
[[noreturn]] void fatal_missing_state(std::string_view type) {
  platform::fatal("state " + std::string(type) + " is not registered");
}

// Reads one argument or answers its error; the macro keeps each body in the
// order its arguments are read.
#define ZELVANE_READ_ARG(var, reader, key, call)                           \
  auto var##_read = args::reader((call).command, key, (call).args);        \
  if (!var##_read) {                                                       \
    (call).reply.reject(var##_read.error());                               \
    return;                                                                \
  }                                                                        \
  /* NOLINTNEXTLINE(bugprone-macro-parentheses): `var` names a variable */ \
  [[maybe_unused]] auto var = std::move(*var##_read)

// Rejects and returns from the enclosing body. It must come before any window call, because the
// host's window operations assume the check passed.
#define ZELVANE_CHECK_WINDOW(host, call)                                      \
  if (Status window_status = (host).check_calling_window(); !window_status) { \
    (call).reply.reject(window_status.error());                               \
    return;                                                                   \
  }

WindowStatus query_window_status(CommandHost& host) {
  // Query failures reach `window_status_from` as nullopt instead of failing the command.
  return window_status_from(value_of(host.is_window_maximized()),
                            value_of(host.is_window_focused()));
}

// The store is updated only after the web view accepted the zoom, so a failed `set_webview_zoom`
// leaves the saved zoom unchanged. The reply is the new factor as a JSON number.
void app_zoom(BridgeCall& call, CommandHost& host) {
  ZELVANE_CHECK_WINDOW(host, call);
  ZELVANE_READ_ARG(step, read_i32, "step", call);
  SettingsStore* store = host.settings_store();
  if (store == nullptr) fatal_missing_state("SettingsStore");
  const double zoom = next_zoom(store->snapshot().zoom, step);
  if (Status status = host.set_webview_zoom(zoom); !status) {
    call.reply.reject(status.error());
    return;
  }
  store->set_zoom(zoom);
  call.reply.send(CommandReply::success_text(json_number_text(zoom)));
}

// Reloads the current page only when its URL parses and is in-app; otherwise it uses the start
// URL. In both cases the navigation goes through the splash URL wrapping that target.
void app_reload(BridgeCall& call, CommandHost& host) {
  ZELVANE_CHECK_WINDOW(host, call);
  std::string target;
  Result<std::string> current = host.get_webview_url();
  if (current) {
    std::optional<url::Url> parsed = url::parse(*current);
    if (parsed && is_in_app_url(*parsed)) target = parsed->href();
  }
  if (target.empty()) target = start_url().href();
  call.reply.send(from_status(host.navigate_webview(splash_url(target).href())));
}

void window_control(BridgeCall& call, CommandHost& host) {
  ZELVANE_CHECK_WINDOW(host, call);
  ZELVANE_READ_ARG(action, read_text, "action", call);
  Status status;
  // An empty `Status` means success, so "state" performs nothing and falls through to report the
  // window status.
  if (action == "minimize") {
    status = host.minimize_window();
  } else if (action == "toggle_maximize") {
    // If the maximized query fails, the window is treated as not maximized and gets maximized.
    const bool maximized = host.is_window_maximized().value_or(false);
    status = maximized ? host.unmaximize_window() : host.maximize_window();
  } else if (action == "drag") {
    status = host.start_window_drag();
  } else if (action == "close") {
    status = host.close_window();
  } else if (action != "state") {
    call.reply.reject("unknown_action");
    return;
  }
  if (!status) {
    call.reply.reject(status.error());
    return;
  }
  // Every accepted action replies with the window status read after the action.
  call.reply.send(CommandReply::success_text(window_status_reply_json(query_window_status(host))));
}

void desktop_state(BridgeCall& call, CommandHost& host) {
  SettingsStore* store = host.settings_store();
  if (store == nullptr) {
    call.reply.send(state_missing(call.command, "settings"));
    return;
  }
  if (!host.has_updates()) {
    call.reply.send(state_missing(call.command, "updates"));
    return;
  }
  // Hand-built object with members in this order. `update` is spliced in as raw JSON text, and a
  // failed autostart query reports false.
  std::string text = "{\"version\":" + json_string_text(host.version_text());
  text += ",\"platform\":" + json_string_text(kPlatformWord);
  text += ",\"minimizeToTray\":" + bool_text(store->snapshot().minimize_to_tray);
  text += ",\"autostart\":" + bool_text(host.is_autostart_enabled().value_or(false));
  text += ",\"update\":" + host.update_status_json();
  text += '}';
  call.reply.send(CommandReply::success_text(std::move(text)));
}

void set_autostart(BridgeCall& call, CommandHost& host) {
  ZELVANE_READ_ARG(on, read_bool, "on", call);
  if (Status status = on ? host.enable_autostart() : host.disable_autostart(); !status) {
    call.reply.reject(status.error());
    return;
  }
  // The reply is the state read back after the change, not the value requested.
  Result<bool> enabled = host.is_autostart_enabled();
  if (!enabled) {
    call.reply.reject(enabled.error());
    return;
  }
  call.reply.send(CommandReply::success_text(bool_text(*enabled)));
}

void set_minimize_to_tray(BridgeCall& call, CommandHost& host) {
  ZELVANE_READ_ARG(on, read_bool, "on", call);
  SettingsStore* store = host.settings_store();
  if (store == nullptr) {
    call.reply.send(state_missing(call.command, "settings"));
    return;
  }
  store->set_minimize_to_tray(on);
  call.reply.send(CommandReply::success_text(std::string(kNull)));
}

void set_push_to_talk(BridgeCall& call, CommandHost& host) {
  // A missing `code` and a null `code` both reach the host as nullopt.
  ZELVANE_READ_ARG(code, read_optional_text, "code", call);
  call.reply.send(from_status(host.set_push_to_talk(code)));
}

void set_unread(BridgeCall& call, CommandHost& host) {
  ZELVANE_READ_ARG(count, read_u32, "count", call);
  host.set_unread(count);
  call.reply.send(CommandReply::success_text(std::string(kNull)));
}

void check_for_updates(BridgeCall& call, CommandHost& host) {
  if (!host.has_updates()) {
    call.reply.send(state_missing(call.command, "updates"));
    return;
  }
  // The check runs detached, so the reply is the status as it stands when the check is started.
  host.start_update_check();
  call.reply.send(CommandReply::success_text(host.update_status_json()));
}

void restart_to_update(BridgeCall& call, CommandHost& host) {
  // On success the program restarts and the page gets no answer.
  if (Status status = host.restart_to_update(); !status) call.reply.reject(status.error());
}

void reveal_download(BridgeCall& call, CommandHost& host) {
  call.reply.send(from_status(host.reveal_download()));
}

void show_notification(BridgeCall& call, CommandHost&) {
  // All three members are validated in order, so a missing or mistyped one is rejected. A
  // well-formed call answers false.
  ZELVANE_READ_ARG(title, read_text, "title", call);
  ZELVANE_READ_ARG(body, read_text, "body", call);
  ZELVANE_READ_ARG(href, read_text, "href", call);
  call.reply.send(CommandReply::success_text("false"));
}

void open_devtools(BridgeCall& call, CommandHost& host) {
  ZELVANE_CHECK_WINDOW(host, call);
  call.reply.send(CommandReply::success_text(std::string(kNull)));
}

// The screen-share commands run as tasks and touch no shared state.
void share_sources(BridgeCall& call) {
  // The argument is still validated, so a malformed call gets its argument error rather than
  // "unsupported".
  ZELVANE_READ_ARG(thumb_width, read_u32, "thumbWidth", call);
  call.reply.reject("unsupported");
}

void share_start(BridgeCall& call) {
  ZELVANE_READ_ARG(share_args, read_any, "args", call);
  call.reply.reject("unsupported");
}

void share_switch(BridgeCall& call) {
  ZELVANE_READ_ARG(source_id, read_text, "sourceId", call);
  ZELVANE_READ_ARG(audio, read_bool, "audio", call);
  call.reply.reject("unsupported");
}

void share_stop(BridgeCall& call) {
  call.reply.send(CommandReply::success_text(std::string(kNull)));
}

#undef ZELVANE_READ_ARG
#undef ZELVANE_CHECK_WINDOW

using SyncBody = void (*)(BridgeCall&, CommandHost&);
using AsyncBody = void (*)(BridgeCall&);

// A command runs either on the main thread with the host (`sync`), or as a
// task without it (`async`).
struct Command {
  // The two `ZELVANE` table macros set exactly one of `sync` and `async`.
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// Each body is named after its command.
#define ZELVANE_SYNC(body) \
  Command { #body, body, nullptr }
// `#body` stringizes the function name, which therefore has to equal the command name.
#define ZELVANE_ASYNC(body) \
  Command { #body, nullptr, body }

// In the permission list's order.
constexpr Command kCommands[] = {
    ZELVANE_SYNC(app_reload),           ZELVANE_SYNC(app_zoom),
    ZELVANE_SYNC(check_for_updates),    ZELVANE_SYNC(desktop_state),
    ZELVANE_SYNC(open_devtools),        ZELVANE_SYNC(restart_to_update),
    ZELVANE_SYNC(reveal_download),      ZELVANE_SYNC(set_autostart),
    ZELVANE_SYNC(set_minimize_to_tray), ZELVANE_SYNC(set_push_to_talk),
    ZELVANE_SYNC(set_unread),           ZELVANE_ASYNC(share_sources),
    ZELVANE_ASYNC(share_start),         ZELVANE_ASYNC(share_stop),
    ZELVANE_ASYNC(share_switch),        ZELVANE_SYNC(show_notification),
    ZELVANE_SYNC(window_control),
};

#undef ZELVANE_SYNC
#undef ZELVANE_ASYNC

// The table dispatches exactly the commands the permission list admits.
constexpr bool names_the_permitted_commands() {
  // Compares the counts first, then each name at the same index.
  if (std::size(kCommands) != context::kAppCommands.size()) return false;
  for (std::size_t i = 0; i < context::kAppCommands.size(); ++i) {
    if (kCommands[i].name != context::kAppCommands[i]) return false;
  }
  return true;
}
static_assert(names_the_permitted_commands(),
              "kCommands and context::kAppCommands name the same commands in the same order");

}  // namespace

// Linear search by exact name. An unknown name returns false and the call is dropped without any
// reply.
bool dispatch_command(BridgeCall call, CommandHost& host) {
  const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [&](const Command& c) { return c.name == call.command; });
  if (it == std::end(kCommands)) return false;
  if (it->async != nullptr) {
    // The call is moved into the task and the host is not captured: the host can be a temporary
    // that dies when this returns. The lambda is `mutable` because the body takes the call by
    // non-const reference.
    host.spawn([body = it->async, call = std::move(call)]() mutable { body(call); });
  } else {
    it->sync(call, host);
  }
  return true;
}

}  // namespace zelvane
