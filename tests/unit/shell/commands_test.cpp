/*
 * Drives dispatch_command through FakeHost, a desktop that records each changing call in log and
 * returns results a test can set, and checks both the replies and the host calls for every
 * command. run_payload wraps each call with a reply channel that collects answers at once and
 * holds back tasks the host is asked to spawn. A test can therefore tell replies sent during
 * dispatch from those sent by later tasks. Table tests also pin down next_zoom and the argument
 * readers, whose error text reaches callers verbatim.
 */
#include "src/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "context/build_settings.h"
#include "context/manifests.h"
#include "src/service_urls.h"

namespace zelvane {
namespace {

using json = nlohmann::json;
using args::Payload;
using platform::BridgeCall;
using platform::CommandReply;
using platform::Result;
using platform::Status;

// A desktop that records what the bodies asked of it.
class FakeHost : public CommandHost {
 public:
  // Each host call that changes something appends one entry; reads are not logged, so an empty log
  // means nothing was changed.
  std::vector<std::string> log;

  // A default-constructed Status counts as success, as the reveal_download row with Status()
  // replying null shows.
  Status window_error;
  Status zoom_error;
  // Fails by default, so app_reload falls back to the start page unless a test sets a URL.
  Result<std::string> current_url = Result<std::string>::failure("no page");
  Status navigate_error;
  Status window_op_error;
  // Returned as set, unchanged by minimize or maximize calls, so window_control replies echo these
  // values.
  Result<bool> maximized = Result<bool>(false);
  Result<bool> focused = Result<bool>(true);
  Status autostart_change_error;
  Result<bool> autostart = Result<bool>(false);
  bool store_registered = true;
  SettingsStore store{std::nullopt};
  bool updates_registered = true;
  std::string update_json = R"({"status":"idle"})";
  // Fails by default because a successful restart sends no reply at all, which would leave most
  // tests with nothing to compare.
  Status restart_error = Status::failure("no_update");
  Status ptt_error;
  Status reveal_error = Status::failure("no_download");
  // Spawned work is kept, not run, until run_payload runs it after dispatch returns.
  std::vector<std::function<void()>> tasks;

  Status check_calling_window() override { return window_error; }
  Status set_webview_zoom(double factor) override {
    log.push_back("zoom " + json(factor).dump());
    return zoom_error;
  }
  Result<std::string> get_webview_url() override { return current_url; }
  Status navigate_webview(const std::string& url) override {
    log.push_back("navigate " + url);
    return navigate_error;
  }
  Status minimize_window() override { return window_op("minimize"); }
  Status maximize_window() override { return window_op("maximize"); }
  Status unmaximize_window() override { return window_op("unmaximize"); }
  Status start_window_drag() override { return window_op("drag"); }
  Status close_window() override { return window_op("close"); }
  Result<bool> is_window_maximized() override { return maximized; }
  Result<bool> is_window_focused() override { return focused; }
  Status enable_autostart() override {
    log.emplace_back("enable_autostart");
    return autostart_change_error;
  }
  Status disable_autostart() override {
    log.emplace_back("disable_autostart");
    return autostart_change_error;
  }
  Result<bool> is_autostart_enabled() override { return autostart; }
  SettingsStore* settings_store() override { return store_registered ? &store : nullptr; }
  std::string version_text() override { return "1.4.0"; }
  bool has_updates() override { return updates_registered; }
  std::string update_status_json() override { return update_json; }
  void start_update_check() override { log.emplace_back("start_update_check"); }
  Status restart_to_update() override {
    log.emplace_back("restart_to_update");
    return restart_error;
  }
  void set_unread(std::uint32_t count) override {
    log.push_back("unread " + std::to_string(count));
  }
  Status set_push_to_talk(const std::optional<std::string>& code) override {
    log.push_back("ptt " + code.value_or("<none>"));
    return ptt_error;
  }
  Status reveal_download() override {
    log.emplace_back("reveal_download");
    return reveal_error;
  }
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }

 private:
  Status window_op(const char* name) {
    log.emplace_back(name);
    return window_op_error;
  }
};

// handled is dispatch_command's return value: true for a known command name even when its reply is
// an error.
struct Outcome {
  bool handled = false;
  std::vector<CommandReply> before_return;  // answered before dispatch_command returned
  std::vector<CommandReply> replies;        // every answer, tasks run
};

// Returns what dispatch_command reported, plus the replies seen before and after the spawned tasks
// run.
Outcome run_payload(FakeHost& host, std::string_view command, Payload payload) {
  Outcome outcome;
  auto replies = std::make_shared<std::vector<CommandReply>>();
  // Delivered at once; the copy kept here holds the channel open while the
  // replies are read, so a call left unanswered shows as no reply.
  const platform::ReplyChannel reply(
      [replies](CommandReply answer) { replies->push_back(std::move(answer)); },
      std::string(command), [](const std::function<void()>& deliver) { deliver(); });
  BridgeCall call{"main", "", std::string(command), std::move(payload), reply};
  outcome.handled = dispatch_command(std::move(call), host);
  // Snapshot taken before the host's tasks run; commands that answer from a task leave it empty.
  outcome.before_return = *replies;
  auto tasks = std::move(host.tasks);
  // Tasks run on this thread in the order they were spawned.
  for (auto& task : tasks) task();
  outcome.replies = *replies;
  return outcome;
}

// Parses args_json first, so malformed JSON text throws from the parser instead of reaching
// dispatch.
Outcome run(FakeHost& host, std::string_view command, std::string_view args_json = "{}") {
  return run_payload(host, command, Payload(json::parse(args_json)));
}

CommandReply ok(std::string json_text) { return CommandReply::success_text(std::move(json_text)); }
CommandReply err(std::string_view message) { return CommandReply::failure(message); }

// Example: arg_error("step", "app_zoom", "x") gives "invalid args `step` for command `app_zoom`:
// x".
std::string arg_error(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}
// missing("step", "app_zoom") ends with "command app_zoom missing required key step", naming the
// command and key a second time.
std::string missing(std::string_view key, std::string_view command) {
  return arg_error(key, command,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST(ZoomSteps, Table) {
  const struct {
    double current;
    std::int32_t step;
    double expected;
  } cases[] = {
      {1.0, 1, 1.1},     {2.0, 1, 2.0},
      {0.5, -1, 0.5},    {0.67, -1, 0.5},
      {0.9, 1, 1.0},     {1.0, 5, 1.1},
      {1.0, -3, 0.9},    {1.3, 1, 1.5},
      {1.3, -1, 1.25},   {1.0005, 1, 1.1},
      {1.0005, -1, 0.9}, {5.0, 1, 2.0},
      {5.0, -1, 2.0},    {0.1, 1, 0.5},
      {0.1, -1, 0.5},    {1.0, 0, 1.0},
      {1.75, 0, 1.0},    {0.6705, 1, 0.75},
      {0.6705, -1, 0.5}, {1.0, std::numeric_limits<std::int32_t>::min(), 0.9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_zoom(c.current, c.step), c.expected) << c.current << " step " << c.step;
  }
}

// Renders a read as one comparable string: "ok: " plus the JSON of the value, or "error: " plus
// the message; an empty optional text shows as none, which keeps it apart from JSON null.
template <class T>
std::string show(const Result<T>& read) {
  if (!read) return "error: " + read.error();
  const T& value = *read;
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return "ok: " + (value ? json(*value).dump() : std::string("none"));
  } else {
    return "ok: " + json(value).dump();
  }
}

TEST(ArgumentReaders, EveryTypeAndFailure) {
  using Reader = std::function<std::string(const Payload&)>;
  // Each reader is bound to a real command and key, because both appear inside the error text.
  const Reader i32 = [](const Payload& p) { return show(args::read_i32("app_zoom", "step", p)); };
  const Reader u32 = [](const Payload& p) {
    return show(args::read_u32("set_unread", "count", p));
  };
  const Reader boolean = [](const Payload& p) {
    return show(args::read_bool("set_autostart", "on", p));
  };
  const Reader text = [](const Payload& p) {
    return show(args::read_text("window_control", "action", p));
  };
  const Reader optional_text = [](const Payload& p) {
    return show(args::read_optional_text("set_push_to_talk", "code", p));
  };
  const Reader any = [](const Payload& p) {
    return show(args::read_any("share_start", "args", p));
  };
  const auto j = [](const char* text) { return Payload(json::parse(text)); };
  // A binary payload; the readers tried with it report it with a message of its own, not as a
  // missing key, even the optional one.
  const Payload bytes = BridgeCall::Bytes{1, 2, 3};

  // Extra keys are ignored, and a non-object or null payload reads as a missing key, except that
  // read_optional_text takes it as none. Integers outside the range are value errors, but
  // 18446744073709551616 exceeds the 64-bit range the JSON parser keeps as an integer, so it
  // becomes a float and fails on type. Types are strict: 1.0 is a float, 1 is no boolean, keys
  // match case ("On"), and an empty string is valid text.
  const struct {
    // Refers to one of the named readers above, which outlive the table.
    const Reader& reader;
    Payload payload;
    std::string expected;
  } cases[] = {
      {i32, j(R"({"step": 1, "extra": "x"})"), "ok: 1"},
      {i32, j(R"({"step": -2147483648})"), "ok: -2147483648"},
      {i32, j(R"({"step": 2147483647})"), "ok: 2147483647"},
      {i32, j("{}"), "error: " + missing("step", "app_zoom")},
      {i32, j("[1]"), "error: " + missing("step", "app_zoom")},
      {i32, j("null"), "error: " + missing("step", "app_zoom")},
      {i32, bytes,
       "error: " + arg_error("step", "app_zoom",
                             "command app_zoom expected a value for key step but the IPC call "
                             "used a bytes payload")},
      {i32, j(R"({"step": null})"),
       "error: " + arg_error("step", "app_zoom", "invalid type: expected i32, found null")},
      {i32, j(R"({"step": "1"})"),
       "error: " + arg_error("step", "app_zoom", "invalid type: expected i32, found string")},
      {i32, j(R"({"step": 1.5})"),
       "error: " + arg_error("step", "app_zoom", "invalid type: expected i32, found float")},
      {i32, j(R"({"step": 1.0})"),
       "error: " + arg_error("step", "app_zoom", "invalid type: expected i32, found float")},
      {i32, j(R"({"step": true})"),
       "error: " + arg_error("step", "app_zoom", "invalid type: expected i32, found boolean")},
      {i32, j(R"({"step": 2147483648})"),
       "error: " + arg_error("step", "app_zoom",
                             "invalid value: integer 2147483648 is out of range for i32")},
      {i32, j(R"({"step": -2147483649})"),
       "error: " + arg_error("step", "app_zoom",
                             "invalid value: integer -2147483649 is out of range for i32")},
      {u32, j(R"({"count": 4294967295})"), "ok: 4294967295"},
      {u32, j(R"({"count": 0})"), "ok: 0"},
      {u32, j(R"({"count": -1})"),
       "error: " +
           arg_error("count", "set_unread", "invalid value: integer -1 is out of range for u32")},
      {u32, j(R"({"count": 4294967296})"),
       "error: " + arg_error("count", "set_unread",
                             "invalid value: integer 4294967296 is out of range for u32")},
      {u32, j(R"({"count": 18446744073709551616})"),
       "error: " + arg_error("count", "set_unread", "invalid type: expected u32, found float")},
      {u32, j(R"({"count": [1]})"),
       "error: " + arg_error("count", "set_unread", "invalid type: expected u32, found array")},
      {boolean, j(R"({"on": false})"), "ok: false"},
      {boolean, j(R"({"on": "true"})"),
       "error: " +
           arg_error("on", "set_autostart", "invalid type: expected a boolean, found string")},
      {boolean, j(R"({"on": 1})"),
       "error: " +
           arg_error("on", "set_autostart", "invalid type: expected a boolean, found integer")},
      {boolean, j(R"({"On": true})"), "error: " + missing("on", "set_autostart")},
      {text, j(R"({"action": ""})"), "ok: \"\""},
      {text, j(R"({"action": "state"})"), "ok: \"state\""},
      {text, j(R"({"action": {}})"),
       "error: " +
           arg_error("action", "window_control", "invalid type: expected a string, found object")},
      {text, j(R"({"action": null})"),
       "error: " +
           arg_error("action", "window_control", "invalid type: expected a string, found null")},
      {optional_text, j("{}"), "ok: none"},
      {optional_text, j(R"({"code": null})"), "ok: none"},
      {optional_text, j("[]"), "ok: none"},
      {optional_text, j(R"({"code": ""})"), "ok: \"\""},
      {optional_text, j(R"({"code": "KeyV"})"), "ok: \"KeyV\""},
      {optional_text, j(R"({"code": 5})"),
       "error: " + arg_error("code", "set_push_to_talk",
                             "invalid type: expected a string or null, found integer")},
      {optional_text, bytes,
       "error: " + arg_error("code", "set_push_to_talk",
                             "command set_push_to_talk expected a value for key code but the "
                             "IPC call used a bytes payload")},
      {any, j(R"({"args": null})"), "ok: null"},
      {any, j(R"({"args": {"b": [1, 2]}})"), R"(ok: {"b":[1,2]})"},
      {any, j("{}"), "error: " + missing("args", "share_start")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reader(c.payload), c.expected);
  }
}

// Names must match exactly, in case and spacing, with no prefix or partial match; an unknown name
// returns false and neither answers nor touches the host.
TEST(Dispatcher, UnknownNamesAreDroppedUnanswered) {
  for (const char* name : {"APP_ZOOM", "app_zoom ", "appzoom", "", "app_zoo", "plugin:app|app_zoom",
                           "set_minimize_to_tra", "Command"}) {
    FakeHost host;
    Outcome outcome = run(host, name);
    EXPECT_FALSE(outcome.handled) << name;
    EXPECT_TRUE(outcome.replies.empty()) << name;
    EXPECT_TRUE(host.log.empty()) << name;
  }
}

// One row: setup adjusts the host, then the full reply list and the host log are compared.
struct RouteCase {
  const char* command;
  const char* args;
  std::function<void(FakeHost&)> setup;
  std::vector<CommandReply> replies;  // empty: no answer at all
  // Changing host calls made, in order.
  std::vector<std::string> log;
};

TEST(Dispatcher, RoutesEveryCommand) {
  // current_url fails by default, so every app_reload row navigates to the splash page that wraps
  // the start page.
  const std::string splash_start = splash_url(start_url().href()).href();
  const auto none = [](FakeHost&) {};
  // Rows of note: the window check runs before argument parsing (app_zoom with {} answers the
  // window error); in these rows an argument error stops a command before it touches the host, and
  // set_minimize_to_tray reports it ahead of a missing store. window_control replies with the
  // state read after acting and takes a failed maximized read as not maximized, so toggling
  // maximizes. set_autostart replies with the value read back, not the one asked for.
  // desktop_state embeds the update JSON as an object.
  const RouteCase cases[] = {
      {"app_zoom", R"({"step": 1, "extra": true})", none, {ok("1.1")}, {"zoom 1.1"}},
      {"app_zoom", R"({"step": 0})", none, {ok("1.0")}, {"zoom 1.0"}},
      {"app_zoom",
       R"({"step": "1"})",
       none,
       {err(arg_error("step", "app_zoom", "invalid type: expected i32, found string"))},
       {}},
      {"app_zoom", "{}", none, {err(missing("step", "app_zoom"))}, {}},
      {"app_zoom",
       R"({"step": 1})",
       [](FakeHost& h) { h.zoom_error = Status::failure("zoom failed"); },
       {err("zoom failed")},
       {"zoom 1.1"}},
      {"app_zoom",
       "{}",
       [](FakeHost& h) { h.window_error = Status::failure("not the window's web view"); },
       {err("not the window's web view")},
       {}},
      {"app_reload", R"({"x": 1})", none, {ok("null")}, {"navigate " + splash_start}},
      {"app_reload",
       "{}",
       [](FakeHost& h) { h.navigate_error = Status::failure("load failed"); },
       {err("load failed")},
       {"navigate " + splash_start}},
      {"window_control",
       R"({"action": "minimize"})",
       none,
       {ok(R"({"maximized":false,"focused":true})")},
       {"minimize"}},
      {"window_control",
       R"({"action": "toggle_maximize"})",
       none,
       {ok(R"({"maximized":false,"focused":true})")},
       {"maximize"}},
      {"window_control",
       R"({"action": "toggle_maximize"})",
       [](FakeHost& h) { h.maximized = Result<bool>(true); },
       {ok(R"({"maximized":true,"focused":true})")},
       {"unmaximize"}},
      {"window_control",
       R"({"action": "toggle_maximize"})",
       [](FakeHost& h) { h.maximized = Result<bool>::failure("no state"); },
       {ok(R"({"maximized":false,"focused":true})")},
       {"maximize"}},
      {"window_control",
       R"({"action": "drag"})",
       none,
       {ok(R"({"maximized":false,"focused":true})")},
       {"drag"}},
      {"window_control",
       R"({"action": "close"})",
       none,
       {ok(R"({"maximized":false,"focused":true})")},
       {"close"}},
      {"window_control",
       R"({"action": "state"})",
       [](FakeHost& h) {
         // Maximized and focused both differ from the defaults, so the reply shows the reads are
         // used.
         h.maximized = Result<bool>(true);
         h.focused = Result<bool>(false);
       },
       {ok(R"({"maximized":true,"focused":false})")},
       {}},
      {"window_control",
       R"({"action": "state"})",
       [](FakeHost& h) {
         // Both reads fail; the reply falls back to maximized false and focused true instead of an
         // error.
         h.maximized = Result<bool>::failure("x");
         h.focused = Result<bool>::failure("y");
       },
       {ok(R"({"maximized":false,"focused":true})")},
       {}},
      {"window_control",
       R"({"action": "minimize"})",
       [](FakeHost& h) { h.window_op_error = Status::failure("no window manager"); },
       {err("no window manager")},
       {"minimize"}},
      {"window_control", R"({"action": "Minimize"})", none, {err("unknown_action")}, {}},
      {"window_control", R"({"action": ""})", none, {err("unknown_action")}, {}},
      {"window_control", R"({"action": "maximize"})", none, {err("unknown_action")}, {}},
      {"desktop_state",
       R"({"x": 1})",
       none,
       {ok(R"({"version":"1.4.0","platform":"linux","minimizeToTray":true,"autostart":false,)"
           R"("update":{"status":"idle"}})")},
       {}},
      {"desktop_state",
       "{}",
       [](FakeHost& h) {
         // A failed autostart read does not fail desktop_state; it is reported as false.
         h.autostart = Result<bool>::failure("no entry");
         // minimizeToTray comes from the store, which reports true until changed.
         h.store.set_minimize_to_tray(false);
         // The escaped quotes survive, showing the status text is inserted as JSON, not re-quoted
         // as a string.
         h.update_json = R"({"status":"error","message":"a \"b\""})";
       },
       {ok(R"({"version":"1.4.0","platform":"linux","minimizeToTray":false,"autostart":false,)"
           R"("update":{"status":"error","message":"a \"b\""}})")},
       {}},
      {"desktop_state",
       "{}",
       [](FakeHost& h) { h.autostart = Result<bool>(true); },
       {ok(R"({"version":"1.4.0","platform":"linux","minimizeToTray":true,"autostart":true,)"
           R"("update":{"status":"idle"}})")},
       {}},
      {"desktop_state",
       "{}",
       [](FakeHost& h) { h.store_registered = false; },
       {err("invalid args `settings` for command `desktop_state`: state settings is not "
            "registered")},
       {}},
      {"desktop_state",
       "{}",
       [](FakeHost& h) { h.updates_registered = false; },
       {err("invalid args `updates` for command `desktop_state`: state updates is not "
            "registered")},
       {}},
      {"set_autostart",
       R"({"on": true})",
       [](FakeHost& h) { h.autostart = Result<bool>(true); },
       {ok("true")},
       {"enable_autostart"}},
      {"set_autostart", R"({"on": false})", none, {ok("false")}, {"disable_autostart"}},
      {"set_autostart",
       R"({"on": true})",
       [](FakeHost& h) { h.autostart_change_error = Status::failure("cannot write entry"); },
       {err("cannot write entry")},
       {"enable_autostart"}},
      {"set_autostart",
       R"({"on": true})",
       [](FakeHost& h) { h.autostart = Result<bool>::failure("cannot read entry"); },
       {err("cannot read entry")},
       {"enable_autostart"}},
      {"set_autostart",
       R"({"on": "yes"})",
       none,
       {err(arg_error("on", "set_autostart", "invalid type: expected a boolean, found string"))},
       {}},
      {"set_minimize_to_tray", R"({"on": false})", none, {ok("null")}, {}},
      {"set_minimize_to_tray",
       R"({"on": "false"})",
       [](FakeHost& h) { h.store_registered = false; },
       {err(arg_error("on", "set_minimize_to_tray",
                      "invalid type: expected a boolean, found string"))},
       {}},
      {"set_minimize_to_tray",
       R"({"on": false})",
       [](FakeHost& h) { h.store_registered = false; },
       {err("invalid args `settings` for command `set_minimize_to_tray`: state settings is not "
            "registered")},
       {}},
      {"set_push_to_talk", R"({"code": "KeyV"})", none, {ok("null")}, {"ptt KeyV"}},
      {"set_push_to_talk", "{}", none, {ok("null")}, {"ptt <none>"}},
      {"set_push_to_talk", R"({"code": null})", none, {ok("null")}, {"ptt <none>"}},
      {"set_push_to_talk",
       R"({"code": "Mouse4"})",
       [](FakeHost& h) { h.ptt_error = Status::failure("unsupported_key"); },
       {err("unsupported_key")},
       {"ptt Mouse4"}},
      {"set_push_to_talk",
       R"({"code": 4})",
       none,
       {err(arg_error("code", "set_push_to_talk",
                      "invalid type: expected a string or null, found integer"))},
       {}},
      {"set_unread", R"({"count": 12000})", none, {ok("null")}, {"unread 12000"}},
      {"set_unread",
       R"({"count": -1})",
       none,
       {err(arg_error("count", "set_unread", "invalid value: integer -1 is out of range for u32"))},
       {}},
      {"check_for_updates",
       "{}",
       [](FakeHost& h) { h.update_json = R"({"status":"checking"})"; },
       {ok(R"({"status":"checking"})")},
       {"start_update_check"}},
      {"check_for_updates",
       "{}",
       [](FakeHost& h) { h.updates_registered = false; },
       {err("invalid args `updates` for command `check_for_updates`: state updates is not "
            "registered")},
       {}},
      {"restart_to_update", "{}", none, {err("no_update")}, {"restart_to_update"}},
      {"restart_to_update",
       "{}",
       [](FakeHost& h) { h.restart_error = Status(); },
       {},
       {"restart_to_update"}},
      {"reveal_download", "{}", none, {err("no_download")}, {"reveal_download"}},
      {"reveal_download",
       "{}",
       [](FakeHost& h) { h.reveal_error = Status(); },
       {ok("null")},
       {"reveal_download"}},
      {"show_notification", R"({"title": "", "body": "", "href": ""})", none, {ok("false")}, {}},
      {"show_notification",
       R"({"title": "t"})",
       none,
       {err(missing("body", "show_notification"))},
       {}},
      {"show_notification",
       R"({"title": "t", "body": "b"})",
       none,
       {err(missing("href", "show_notification"))},
       {}},
      {"show_notification",
       R"({"title": 1, "body": 2})",
       none,
       {err(arg_error("title", "show_notification",
                      "invalid type: expected a string, found integer"))},
       {}},
      {"open_devtools", R"({"x": 1})", none, {ok("null")}, {}},
      {"share_sources", R"({"thumbWidth": 320})", none, {err("unsupported")}, {}},
      {"share_sources",
       R"({"thumbWidth": -1})",
       none,
       {err(arg_error("thumbWidth", "share_sources",
                      "invalid value: integer -1 is out of range for u32"))},
       {}},
      {"share_sources",
       R"({"thumbWidth": 1.5})",
       none,
       {err(arg_error("thumbWidth", "share_sources", "invalid type: expected u32, found float"))},
       {}},
      {"share_start", R"({"args": null})", none, {err("unsupported")}, {}},
      {"share_start", R"({"args": {}})", none, {err("unsupported")}, {}},
      {"share_start", R"({"args": 3})", none, {err("unsupported")}, {}},
      {"share_start", "{}", none, {err(missing("args", "share_start"))}, {}},
      {"share_switch", R"({"sourceId": "s", "audio": true})", none, {err("unsupported")}, {}},
      {"share_switch", R"({"sourceId": "s"})", none, {err(missing("audio", "share_switch"))}, {}},
      {"share_switch",
       R"({"sourceId": 3})",
       none,
       {err(arg_error("sourceId", "share_switch",
                      "invalid type: expected a string, found integer"))},
       {}},
      {"share_stop", R"({"x": 1})", none, {ok("null")}, {}},
  };
  // Every row, failing or not, expects handled; a successful restart expects no reply at all,
  // while show_notification and open_devtools answer without any host call.
  for (const RouteCase& c : cases) {
    // Notification keys are read in the order title, body, href, and the first failure is the one
    // reported, so title 1 with body 2 names title.
    FakeHost host;
    c.setup(host);
    // The share rows check their arguments and then answer unsupported; those answers come from
    // spawned tasks, which run counts after running them.
    Outcome outcome = run(host, c.command, c.args);
    const std::string label = std::string(c.command) + " " + c.args;
    EXPECT_TRUE(outcome.handled) << label;
    EXPECT_EQ(outcome.replies, c.replies) << label;
    EXPECT_EQ(host.log, c.log) << label;
  }
}

TEST(Dispatcher, ShareCommandsAnswerAfterReturning) {
  for (const char* command : {"share_sources", "share_start", "share_switch", "share_stop"}) {
    FakeHost host;
    Outcome outcome = run(host, command, "{}");
    EXPECT_TRUE(outcome.before_return.empty()) << command;
    EXPECT_EQ(outcome.replies.size(), 1u) << command;
  }
  FakeHost host;
  EXPECT_EQ(run(host, "show_notification", "{}").before_return.size(), 1u);
}

TEST(Dispatcher, EveryCommandIsHandledWithBytesPayload) {
  for (std::string_view command : context::kAppCommands) {
    FakeHost host;
    // Set explicitly: a successful restart sends no reply, and the check below needs exactly one
    // answer from each command.
    host.restart_error = Status::failure("no_update");
    // A bytes payload must be neither dropped nor answered twice by any command in kAppCommands.
    Outcome outcome = run_payload(host, command, Payload(BridgeCall::Bytes{}));
    EXPECT_TRUE(outcome.handled) << command;
    EXPECT_EQ(outcome.replies.size(), 1u) << command;
  }
}

TEST(AppZoom, SavesOnlyWhatTheWebViewAccepted) {
  FakeHost host;
  // The next zoom is computed from the stored zoom, here 1.3 stepping down to 1.25, and saved only
  // after the web view accepts it.
  host.store.set_zoom(1.3);
  EXPECT_EQ(run(host, "app_zoom", R"({"step": -1})").replies, std::vector{ok("1.25")});
  EXPECT_EQ(host.store.snapshot().zoom, 1.25);

  host.zoom_error = Status::failure("refused");
  // A refused step is not saved, so the store keeps 1.25.
  EXPECT_EQ(run(host, "app_zoom", R"({"step": 1})").replies, std::vector{err("refused")});
  EXPECT_EQ(host.store.snapshot().zoom, 1.25);
}

TEST(SetMinimizeToTray, ChangesTheStore) {
  FakeHost host;
  run(host, "set_minimize_to_tray", R"({"on": false})");
  EXPECT_FALSE(host.store.snapshot().minimize_to_tray);
  // A string argument fails parsing and leaves the earlier false untouched.
  run(host, "set_minimize_to_tray", R"({"on": "true"})");
  EXPECT_FALSE(host.store.snapshot().minimize_to_tray);
  run(host, "set_minimize_to_tray", R"({"on": true})");
  EXPECT_TRUE(host.store.snapshot().minimize_to_tray);
}

TEST(AppReload, TargetsTheCurrentInAppPageOrTheStartPage) {
  // Runs only when the build's app address is the one these rows are written for.
  if (build_settings::quarnel_url() != "https://zelvane.app") GTEST_SKIP();
  const std::string start = start_url().href();
  // An https page on the app host or its www host keeps its path, query and fragment; the bare
  // root, the download path, the splash page itself, another host, text that is not a URL and a
  // failed read all fall back to the start page.
  const struct {
    Result<std::string> current;
    std::string target;
  } cases[] = {
      {Result<std::string>("https://zelvane.app/channels/1?x=1#m"),
       "https://zelvane.app/channels/1?x=1#m"},
      {Result<std::string>("https://www.zelvane.app/app"), "https://www.zelvane.app/app"},
      {Result<std::string>("https://zelvane.app/"), start},
      {Result<std::string>("https://zelvane.app/download/x"), start},
      {Result<std::string>(splash_url(start).href()), start},
      {Result<std::string>("https://elsewhere.example/app"), start},
      {Result<std::string>("not a url"), start},
      {Result<std::string>::failure("no page"), start},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.current_url = c.current;
    run(host, "app_reload");
    // Every target is reached through its splash URL, with one navigate call per reload.
    EXPECT_EQ(host.log, std::vector<std::string>{"navigate " + splash_url(c.target).href()})
        << (c.current ? *c.current : c.current.error());
  }
}

// Nothing skips the change when autostart is already on: each call enables it again and replies
// with the value read back.
TEST(SetAutostart, TwiceEnablesTwice) {
  FakeHost host;
  host.autostart = Result<bool>(true);
  EXPECT_EQ(run(host, "set_autostart", R"({"on": true})").replies, std::vector{ok("true")});
  EXPECT_EQ(run(host, "set_autostart", R"({"on": true})").replies, std::vector{ok("true")});
  EXPECT_EQ(host.log, (std::vector<std::string>{"enable_autostart", "enable_autostart"}));
}

TEST(Replies, ErrorsAreJsonStrings) {
  // Failure text becomes a JSON string literal with the quotes and the newline escaped; the slash
  // in </c> is left as it is.
  EXPECT_EQ(CommandReply::failure("a \"b\"\n</c>").json, R"("a \"b\"\n</c>")");
  // A byte that is not valid UTF-8 is replaced, so the reply remains valid text.
  EXPECT_EQ(CommandReply::failure("\xFF").json, "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zelvane
