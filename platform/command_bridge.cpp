#include "platform/command_bridge.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <utility>

#include "platform/command_bridge_internal.h"
#include "platform/json_reader.h"
#include "platform/main_thread.h"
#include "platform/url/url.h"

// Who can reach the native handler, and what they can forge.
//
// The handler is registered in an isolated script world whose one script is
// injected into the top frame only. Page scripts (the main world of any frame)
// cannot see that world's message handlers, and no script of ours runs in a
// sub-frame's isolated world, so a sub-frame, a cross-origin iframe above all,
// has nothing to post to: its calls never reach admission.
//
// The top frame's page script talks to the isolated world through CustomEvents
// on its own document. Everything in them (command, arguments, call number) is
// the page's to choose, which is fine: the page is the caller being admitted.
// The detail is accepted only as a string, as an object made in the page's
// world could run page code when the bridge reads it.
//
// What the page cannot choose is its URL. Admission uses the web view's
// current URL, not one sent by the page. But that URL moves to the next page
// before the next page replaces the old document (at once for a load started
// natively, on a redirect for one the page started), and the old document
// keeps running meanwhile; so the bridge script also sends its document's own
// location, read in the isolated world where page script cannot redefine it,
// and a call whose document is not on the current URL's origin is refused.
//
// A same-origin sub-frame can call the top frame's invoke function, but it
// could as well run script in the top document.

namespace zelvane::platform {

namespace {

constexpr std::string_view kRequestEvent = "__zelvane_invoke__";
constexpr std::string_view kReplyEvent = "__zelvane_reply__";

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Origin {
  std::string scheme, host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

// The scheme, host and port of a URL with a host, by the same parser that
// judges URLs everywhere else; nothing for a URL without one (data:, blob:,
// about:), which then shares an origin with no other.
std::optional<Origin> origin_of(std::string_view text) {
  const std::optional<url::Url> parsed = url::parse(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return Origin{parsed->scheme, *parsed->host, parsed->port};
}

// Reads only as far as the command name of "[name, ...]": refused calls cost
// no more than that, however large their arguments.
class CommandNameReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> name;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (!in_array_) return false;
    name = std::move(val);
    return false;  // enough read
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool start_array(std::size_t) override {
    if (in_array_) return false;
    in_array_ = true;
    return true;
  }
  bool end_object() override { return false; }
  bool end_array() override { return false; }
  bool key(string_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool in_array_ = false;
};

// Standard base64 with padding; nothing else is accepted.
std::optional<BridgeCall::Bytes> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  BridgeCall::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    out.push_back(std::uint8_t(v[0] << 2 | v[1] >> 4));
    if (pad < 2) out.push_back(std::uint8_t((v[1] & 15) << 4 | v[2] >> 2));
    if (pad < 1) out.push_back(std::uint8_t((v[2] & 3) << 6 | v[3]));
  }
  return out;
}

std::string quoted(std::string_view text) { return dump_json(nlohmann::json(std::string(text))); }

}  // namespace

CommandReply CommandReply::success(const nlohmann::json& value) { return {true, dump_json(value)}; }

CommandReply CommandReply::failure(std::string_view message) {
  return {false, dump_json(nlohmann::json(std::string(message)))};
}

// ---- reply channel

struct ReplyChannel::State {
  Sink sink;
  std::string command;
  Poster post;
  std::atomic<bool> answered{false};

  // The sink moves into the task, so it is also destroyed on the loop. A reply
  // made on the main thread goes out before anything the loop has queued (a
  // navigation the command started, say).
  void deliver(CommandReply reply) {
    std::function<void()> task = [sink = std::move(sink), reply = std::move(reply)] {
      sink(reply);
    };
    if (post) {
      post(std::move(task));
    } else {
      run_on_main(std::move(task));
    }
  }

  ~State() {
    if (!answered.exchange(true)) {
      deliver(CommandReply::failure("Command " + command + " did not reply"));
    }
  }
};

ReplyChannel::ReplyChannel(Sink sink, std::string command, Poster post)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
  state_->post = std::move(post);
}

void ReplyChannel::send(CommandReply reply) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(std::move(reply));
}

bool ReplyChannel::answered() const { return state_ && state_->answered.load(); }

// ---- pure pieces

bool is_local_origin_url(std::string_view url) {
  const auto origin = origin_of(url);
  return origin && origin->scheme == "zelvane" && origin->host == "localhost" && !origin->port;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace bridge_detail {

Result<Header> parse_header(std::string_view text) {
  const auto cut = text.find('\n');
  if (cut == std::string_view::npos) return Result<Header>::failure(std::string(kMalformed));
  CommandNameReader reader;
  const std::string_view body = text.substr(cut + 1);
  nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, false);
  if (!reader.name) return Result<Header>::failure(std::string(kMalformed));
  return Header{std::string(text.substr(0, cut)), std::move(*reader.name), body};
}

Result<Message> parse_body(Header header) {
  auto malformed = [] { return Result<Message>::failure(std::string(kMalformed)); };
  // The body array is one level above the arguments.
  auto body = read_json(header.body, kMaxArgsDepth + 1);
  if (!body) {
    if (body.error().starts_with("JSON nested")) {
      return Result<Message>::failure(std::string(kMalformed) + ": arguments nested deeper than " +
                                      std::to_string(kMaxArgsDepth) + " levels");
    }
    return malformed();
  }
  if (!body->is_array() || body->size() < 2 || body->size() > 3 || !(*body)[0].is_string()) {
    return malformed();
  }
  Message message;
  message.document_url = std::move(header.document_url);
  message.command = (*body)[0].get<std::string>();
  if (body->size() == 2) {
    message.args = std::move((*body)[1]);
    return message;
  }
  if (!(*body)[1].is_null() || !(*body)[2].is_string()) return malformed();
  auto bytes = decode_base64((*body)[2].get_ref<const std::string&>());
  if (!bytes) return malformed();
  message.args = std::move(*bytes);
  return message;
}

Result<Message> parse_message(std::string_view text) {
  auto header = parse_header(text);
  if (!header) return Result<Message>::failure(header.error());
  return parse_body(std::move(*header));
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto x = origin_of(a);
  const auto y = origin_of(b);
  return x && y && *x == *y;
}

std::string reply_envelope(const CommandReply& reply) {
  const std::string_view value = reply.json.empty() ? "null" : std::string_view(reply.json);
  std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += value;
  out += '}';
  return out;
}

void handle_message(std::string_view text, const std::string& window_label,
                    const std::string& current_url, const CommandBridgeHooks& hooks,
                    const std::function<ReplyChannel(const std::string& command)>& open_reply) {
  auto header = parse_header(text);
  if (!header) {
    open_reply("").reject(header.error());
    return;
  }
  Header& head = *header;
  const std::string command = head.command;
  const ReplyChannel reply = open_reply(command);
  // Admission first: the arguments of a refused call are never parsed.
  if (!same_origin(head.document_url, current_url) || !hooks.admit) {
    reply.reject(not_allowed_text(command));
    return;
  }
  if (const Status admitted = hooks.admit(window_label, current_url, command); !admitted) {
    reply.reject(admitted.error());
    return;
  }
  auto parsed = parse_body(std::move(head));
  if (!parsed) {
    reply.reject(parsed.error());
    return;
  }
  Message& message = *parsed;
  BridgeCall call{window_label, current_url, message.command, std::move(message.args), reply};
  if (!hooks.dispatch || !hooks.dispatch(std::move(call))) {
    reply.reject(not_found_text(message.command));
  }
}

std::string isolated_world_script() {
  std::string s = R"JS((() => {
'use strict';
const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers && handlers.)JS";
  s += kHandlerName;
  s += R"JS(;
if (!handler) return;
const post = handler.postMessage.bind(handler);
const doc = document;
const loc = window.location;
const callId = /^[0-9]{1,15}$/;
const answer = (id, text) => doc.dispatchEvent(new CustomEvent(REPLY, {detail: id + '\n' + text}));
doc.addEventListener(REQUEST, (event) => {
  const detail = event.detail;
  if (typeof detail !== 'string') return;
  const cut = detail.indexOf('\n');
  const id = detail.slice(0, cut);
  if (cut < 0 || !callId.test(id)) return;
  post(loc.href + '\n' + detail.slice(cut + 1)).then(
    (text) => answer(id, typeof text === 'string' ? text : '{"ok":false,"error":"no reply"}'),
    (error) => answer(id, JSON.stringify({ok: false, error: String(error && error.message || error)})));
});
})();
)JS";
  return s;
}

std::string page_world_script() {
  std::string s = R"JS((() => {
'use strict';
const doc = document;
const Event = CustomEvent;
const dispatch = EventTarget.prototype.dispatchEvent;
const stringify = JSON.stringify;
const parse = JSON.parse;
const isView = ArrayBuffer.isView;
const toBase64 = btoa;
const fromCode = String.fromCharCode;
const pending = new Map();
let next = 1;
const base64 = (value) => {
  const bytes = isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
                              : new Uint8Array(value);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += fromCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return toBase64(text);
};
doc.addEventListener(REPLY, (event) => {
  const detail = event.detail;
  if (typeof detail !== 'string') return;
  const cut = detail.indexOf('\n');
  const id = +detail.slice(0, cut);
  const call = pending.get(id);
  if (cut < 0 || !call) return;
  pending.delete(id);
  let reply;
  try {
    reply = parse(detail.slice(cut + 1));
  } catch (error) {
    call[1](String(error && error.message || error));
    return;
  }
  if (reply.ok) call[0](reply.value); else call[1](reply.error);
});
window.)JS";
  s += kInvokeGlobal;
  s += R"JS( = function (command, args) {
  return new Promise((resolve, reject) => {
    let body;
    try {
      body = (args instanceof ArrayBuffer || isView(args))
          ? stringify([String(command), null, base64(args)])
          : stringify([String(command), args === undefined ? {} : args]);
    } catch (error) {
      reject(String(error && error.message || error));
      return;
    }
    const id = next++;
    pending.set(id, [resolve, reject]);
    dispatch.call(doc, new Event(REQUEST, {detail: id + '\n' + body}));
  });
};
})();
)JS";
  return s;
}

}  // namespace bridge_detail

// ---- toolkit side

namespace {

struct Bridge {
  WebKitWebView* view = nullptr;  // weak: cleared when the view goes
  std::string label;
  CommandBridgeHooks hooks;
};

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

std::string with_events(std::string script) {
  auto replace = [&](std::string_view name, std::string_view value) {
    const std::string quoted_value = quoted(value);
    for (auto at = script.find(name); at != std::string::npos;
         at = script.find(name, at + quoted_value.size())) {
      script.replace(at, name.size(), quoted_value);
    }
  };
  replace("REQUEST", kRequestEvent);
  replace("REPLY", kReplyEvent);
  return script;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  ReplyChannel::Sink sink = [pending](const CommandReply& answer) {
    const std::string text = bridge_detail::reply_envelope(answer);
    JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, result);
    g_object_unref(result);
  };
  // Anything but a readable string is answered as a malformed message.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    if (chars) text = chars;
    g_free(chars);
  }
  const char* uri = bridge->view ? webkit_web_view_get_uri(bridge->view) : nullptr;
  bridge_detail::handle_message(
      text, bridge->label, uri ? uri : "", bridge->hooks,
      [&](const std::string& command) { return ReplyChannel(std::move(sink), command); });
  return TRUE;
}

}  // namespace

Status install_command_bridge(WebKitWebView* web_view, std::string window_label,
                              CommandBridgeHooks hooks) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_view);
  if (g_object_get_data(G_OBJECT(content), "zelvane-command-bridge")) {
    return Status::failure("the web view already has a command bridge");
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, bridge_detail::kHandlerName, bridge_detail::kWorldName)) {
    return Status::failure("the command bridge's message handler cannot be registered");
  }
  auto* bridge = new Bridge{web_view, std::move(window_label), std::move(hooks)};
  g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&bridge->view));
  g_object_set_data_full(G_OBJECT(content), "zelvane-command-bridge", bridge, [](gpointer p) {
    auto* b = static_cast<Bridge*>(p);
    if (b->view) {
      g_object_remove_weak_pointer(G_OBJECT(b->view), reinterpret_cast<gpointer*>(&b->view));
    }
    delete b;
  });
  const std::string signal =
      std::string("script-message-with-reply-received::") + bridge_detail::kHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), bridge);

  const std::string isolated = with_events(bridge_detail::isolated_world_script());
  const std::string page = with_events(bridge_detail::page_world_script());
  WebKitUserScript* scripts[] = {
      webkit_user_script_new_for_world(isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       bridge_detail::kWorldName, nullptr, nullptr),
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  return Status();
}

}  // namespace zelvane::platform
