// The page-command bridge: how a page's call of window.__zelvaneInvoke(command,
// args) reaches the native side, is admitted, dispatched and answered.
//
// Installing it (window code, on the event-loop thread, right after creating
// the web view with its own user-content manager and before the first load):
//
//   #include "platform/command_bridge_internal.h"
//   install_command_bridge(webview, label, CommandBridgeHooks{
//       .admit = [](const std::string& label, const std::string& url,
//                   const std::string& command) -> Status {
//         // PermissionAuthority: local when is_local_origin_url(url), remote
//         // otherwise; success admits, else "Command {} not allowed by ACL".
//       },
//       .dispatch = [](BridgeCall call) -> bool {
//         // Hand the call to the dispatcher; answer later with
//         // call.reply.send(...) from any thread. Return false for an unknown
//         // command without answering: the bridge answers "Command {} not found".
//       }});
//
// Each bridged web view needs a user-content manager of its own: the manager's
// message signal does not say which view sent it. install_command_bridge adds
// the two document-start scripts itself; the window's own init scripts may be
// added before or after it.
//
// Every call is answered exactly once, on the event-loop thread:
//   - a message whose document is not the web view's current page (a navigation
//     in between) and every refused call: "Command {} not allowed by ACL";
//   - an admitted name the dispatcher does not know: "Command {} not found";
//   - otherwise whatever the dispatcher sends; a reply channel dropped without
//     an answer rejects with "Command {} did not reply".
// The page's promise resolves with the success value, or rejects with the error
// value itself (for this program always a string, never an Error object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelvane::platform {

// The page-side invoke function: window.__zelvaneInvoke.
inline constexpr std::string_view kInvokeGlobal = "__zelvaneInvoke";

// One reply: the JSON text of the success value, or of the error value (a JSON
// string for every error of this program). Texts are sent to the page as they
// are, so members keep the order they were written in.
struct CommandReply {
  bool ok = false;
  std::string json;

  // json_text must be one JSON value.
  static CommandReply success_text(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply success(const nlohmann::json& value);
  // An error whose value is the string `message`.
  static CommandReply failure(std::string_view message);

  bool operator==(const CommandReply&) const = default;
};

// The one-shot answer to one call. Copies share one channel; the first send
// wins and later ones do nothing. May be used from any thread: the reply is
// handed to `post`, which delivers it on the event-loop thread; without one, a
// reply sent on the main thread goes out at once and one from another thread
// is posted to it. When the last copy goes away unanswered, the page is
// answered "Command {} did not reply".
class ReplyChannel {
 public:
  using Sink = std::function<void(CommandReply)>;
  using Poster = std::function<void(std::function<void()>)>;

  ReplyChannel() = default;
  ReplyChannel(Sink sink, std::string command, Poster post = {});

  void send(CommandReply reply) const;
  void resolve(const nlohmann::json& value) const { send(CommandReply::success(value)); }
  void reject(std::string_view message) const { send(CommandReply::failure(message)); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call as the dispatcher receives it.
struct BridgeCall {
  using Bytes = std::vector<std::uint8_t>;

  std::string window_label;
  // The web view's current URL, never one the page states.
  std::string url;
  std::string command;
  // A JSON value, or the raw bytes when the page passed an ArrayBuffer or a
  // typed array.
  std::variant<nlohmann::json, Bytes> args;
  ReplyChannel reply;
};

// Success admits the call; a failure's text is the refusal sent to the page.
using AdmitFn = std::function<Status(const std::string& window_label, const std::string& url,
                                     const std::string& command)>;
// Takes the call; false when the command is unknown (the call left unanswered).
using DispatchFn = std::function<bool(BridgeCall)>;

struct CommandBridgeHooks {
  AdmitFn admit;
  DispatchFn dispatch;
};

// Whether url is a page of the shell's local origin, zelvane://localhost.
bool is_local_origin_url(std::string_view url);

// The refusal text for `command`.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

namespace bridge_detail {

// What the top frame's bridge script sends: the calling document's own URL
// (read in the bridge's isolated world), a line break, then the page's JSON
// array [command, args] or [command, null, base64 of the bytes].
struct Message {
  std::string document_url;
  std::string command;
  std::variant<nlohmann::json, BridgeCall::Bytes> args;
};

inline constexpr std::string_view kMalformed = "malformed command message";
// Arguments nested deeper are refused ("malformed command message: arguments
// nested deeper than 128 levels").
inline constexpr std::size_t kMaxArgsDepth = 128;

// The part of a message read before admission: the document line and the
// command name, the first member of the body array; the body stays unread.
struct Header {
  std::string document_url;
  std::string command;
  std::string_view body;  // into the message text
};
Result<Header> parse_header(std::string_view text);
// The whole body, read with its depth bounded.
Result<Message> parse_body(Header header);
// Both steps: the message, or the reason it is not one.
Result<Message> parse_message(std::string_view text);

// Same scheme, host and port, by the WHATWG parser; URLs without a host share
// an origin with none.
bool same_origin(std::string_view a, std::string_view b);

// The text the page-side function receives: {"ok":true,"value":...} or
// {"ok":false,"error":...}.
std::string reply_envelope(const CommandReply& reply);

// The native half of one call: checks, admission, dispatch. open_reply is
// called once, with the command name ("" for a malformed message), for the
// call's reply channel.
void handle_message(std::string_view text, const std::string& window_label,
                    const std::string& current_url, const CommandBridgeHooks& hooks,
                    const std::function<ReplyChannel(const std::string& command)>& open_reply);

// The two document-start scripts, for the top frame only: the bridge script of
// the isolated world and the invoke function of the page's world.
std::string isolated_world_script();
std::string page_world_script();

inline constexpr const char* kWorldName = "zelvane-command-bridge";
inline constexpr const char* kHandlerName = "zelvaneCommand";

}  // namespace bridge_detail

}  // namespace zelvane::platform
