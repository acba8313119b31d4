// The command bridge in a real web view: replies, errors, payloads, threads,
// and who can and cannot reach admission. Needs a display (starts its own Xvfb
// when DISPLAY is unset).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bridge_bench_support.h"
#include "platform/command_bridge_internal.h"
#include "platform/task_runner.h"

namespace zelvane::bridge_bench {
namespace {

using nlohmann::json;
using platform::BridgeCall;
using platform::CommandReply;

// Generous for a loaded two-core machine; every wait ends on its condition.
constexpr std::chrono::seconds kWait{30};

// Shared with the bridge's hooks, which may outlive a test's fixture.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> admitted;    // url|command
  std::vector<std::string> dispatched;  // label|url|command
  std::string allowed_origin;           // admit only URLs starting with this
};

const char* kTop = "<!doctype html><title>top</title><body>top</body>";

const char* kAttack = R"(<!doctype html><script>
const report = {};
report.invoke = typeof window.__zelvaneInvoke;
report.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.zelvaneCommand);
try { report.parentInvoke = typeof parent.__zelvaneInvoke; } catch (e) { report.parentInvoke = 'blocked'; }
try {
  parent.document.dispatchEvent(new CustomEvent('__zelvane_invoke__', {detail: '1\n["echo",{}]'}));
  report.parentDocument = 'reached';
} catch (e) { report.parentDocument = 'blocked'; }
document.dispatchEvent(new CustomEvent('__zelvane_invoke__', {detail: '1\n["echo",{}]'}));
try { window.webkit.messageHandlers.zelvaneCommand.postMessage('x\n["echo",{}]'); report.posted = true; }
catch (e) { report.posted = false; }
parent.postMessage(JSON.stringify(report), '*');
</script>)";

// Bridge messages are handled in the order they are posted, so once this call
// is answered every call made before it has been through admission.
const char* kBarrier = "await __zelvaneInvoke('barrier').catch(() => {});";

// Loads an iframe from `src` into the top page and returns its report, once
// whatever the frame posted has been handled.
std::string frame_report(const std::string& src) {
  return R"(
    const got = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data), {once: true}));
    const frame = document.createElement('iframe');
    frame.src = ')" +
         src + R"(';
    document.body.appendChild(frame);
    const report = await got;)" +
         kBarrier + "return JSON.parse(report);";
}

class BridgeCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PageServer;
    server_->add("/", {kTop, {}, {}});
    server_->add("/attack", {kAttack, {}, {}});
    server_->add("/slow", {kTop, true, {}});
    server_->add("/redirect", {"", false, server_->url("localhost", "/slow")});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    view_ = std::make_unique<View>();
    set_allowed_origin(server_->url("127.0.0.1", "/"));
    platform::install_command_bridge(
        view_->webview(), "main",
        {[rec = rec_](const std::string&, const std::string& url,
                      const std::string& command) -> platform::Status {
           std::lock_guard lock(rec->mutex);
           rec->admitted.push_back(url + "|" + command);
           if (command.rfind("deny", 0) == 0 || url.rfind(rec->allowed_origin, 0) != 0) {
             return platform::Status::failure(platform::not_allowed_text(command));
           }
           return platform::Status();
         },
         [rec = rec_](BridgeCall call) { return dispatch(*rec, std::move(call)); }});
    ASSERT_TRUE(view_->load(server_->url("127.0.0.1", "/")));
  }
  void TearDown() override {
    view_.reset();
    server_->release_held();
  }

  static bool dispatch(Recorder& rec, BridgeCall call) {
    {
      std::lock_guard lock(rec.mutex);
      rec.dispatched.push_back(call.window_label + "|" + call.url + "|" + call.command);
    }
    const std::string& c = call.command;
    if (c == "echo") {
      if (auto* bytes = std::get_if<BridgeCall::Bytes>(&call.args)) {
        call.reply.resolve(nlohmann::json{{"bytes", *bytes}});
      } else {
        call.reply.resolve(std::get<nlohmann::json>(call.args));
      }
    } else if (c == "ordered") {
      call.reply.send(CommandReply::success_text(R"({"z":1,"a":{"y":2,"b":null}})"));
    } else if (c == "fail") {
      call.reply.reject("unknown_action");
    } else if (c == "twice") {
      call.reply.send(CommandReply::success_text("1"));
      call.reply.send(CommandReply::success_text("2"));
    } else if (c == "later") {
      platform::TaskRunner::shared().spawn([reply = call.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply.send(CommandReply::success_text("42"));
      });
    } else if (c == "drop") {
      // dropped unanswered
    } else {
      return false;
    }
    return true;
  }

  void set_allowed_origin(const std::string& origin) {
    std::lock_guard lock(rec_->mutex);
    rec_->allowed_origin = origin;
  }
  std::vector<std::string> admitted() {
    std::lock_guard lock(rec_->mutex);
    return rec_->admitted;
  }
  std::vector<std::string> dispatched() {
    std::lock_guard lock(rec_->mutex);
    return rec_->dispatched;
  }
  static std::string top() { return server_->url("127.0.0.1", "/"); }

  static PageServer* server_;
  std::unique_ptr<View> view_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

PageServer* BridgeCheck::server_ = nullptr;

// [typeof, value] of what the promise settled with.
std::string settle(const std::string& call) {
  return "try { const v = await " + call +
         "; return ['resolved', typeof v, v]; } catch (e) { return ['rejected', typeof e, e]; }";
}

TEST_F(BridgeCheck, RepliesReachThePageAsValuesOrBareErrorTexts) {
  struct Case {
    std::string call;
    std::string result;
  };
  const Case cases[] = {
      {"__zelvaneInvoke('echo', {count: 3})", R"(["resolved","object",{"count":3}])"},
      {"__zelvaneInvoke('echo')", R"(["resolved","object",{}])"},
      {"__zelvaneInvoke('echo', 'text')", R"(["resolved","string","text"])"},
      {"__zelvaneInvoke('ordered', {})", R"(["resolved","object",{"z":1,"a":{"y":2,"b":null}}])"},
      {"__zelvaneInvoke('fail', {})", R"(["rejected","string","unknown_action"])"},
      {"__zelvaneInvoke('deny_me', {})",
       R"(["rejected","string","Command deny_me not allowed by ACL"])"},
      {"__zelvaneInvoke('nope', {})", R"(["rejected","string","Command nope not found"])"},
      {"__zelvaneInvoke('twice', {})", R"(["resolved","number",1])"},
      {"__zelvaneInvoke('later', {})", R"(["resolved","number",42])"},
      {"__zelvaneInvoke('drop', {})", R"(["rejected","string","Command drop did not reply"])"},
      {"__zelvaneInvoke('echo', {n: 1n})",
       R"(["rejected","string","JSON.stringify cannot serialize BigInt."])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(view_->run(settle(c.call)), c.result);
  }
}

TEST_F(BridgeCheck, BytePayloadsArriveAsBytes) {
  struct Case {
    std::string args;
    std::string bytes;
  };
  const Case cases[] = {
      {"new Uint8Array([1, 2, 255])", "[1,2,255]"},
      {"new Uint8Array([9, 1, 2, 3]).subarray(1)", "[1,2,3]"},
      {"new Uint16Array([258]).buffer", "[2,1]"},
      {"new ArrayBuffer(0)", "[]"},
      {"new Uint8Array(70000).fill(7).subarray(69998)", "[7,7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(view_->run("return await __zelvaneInvoke('echo', " + c.args + ");"),
              R"({"bytes":)" + c.bytes + "}");
  }
}

TEST_F(BridgeCheck, CallsCarryTheLabelAndTheWebViewUrl) {
  EXPECT_EQ(view_->run("history.pushState(null, '', '/moved?x#y');"
                       "return await __zelvaneInvoke('echo', {});"),
            "{}");
  EXPECT_EQ(dispatched(),
            std::vector<std::string>{"main|" + server_->url("127.0.0.1", "/moved?x#y") + "|echo"});
}

TEST_F(BridgeCheck, ManyCallsInFlightEachGetTheirOwnReply) {
  EXPECT_EQ(view_->run("const all = await Promise.all(Array.from({length: 500}, (_, i) =>"
                       "  __zelvaneInvoke('echo', {i})));"
                       "return all.every((r, i) => r.i === i) && all.length;"),
            "500");
}

TEST_F(BridgeCheck, PageScriptSeesNoHandlerAndForgedEventsGoNowhere) {
  EXPECT_EQ(view_->run(R"(
    document.dispatchEvent(new CustomEvent('__zelvane_invoke__', {detail: {toString() { return '1\n["echo",{}]'; }}}));)" +
                       std::string(kBarrier) + R"(
    return typeof (window.webkit && window.webkit.messageHandlers &&
                   window.webkit.messageHandlers.zelvaneCommand);)"),
            R"("undefined")");
  EXPECT_EQ(admitted(), std::vector<std::string>{top() + "|barrier"});
}

TEST_F(BridgeCheck, CrossOriginFrameNeverReachesAdmission) {
  EXPECT_EQ(json::parse(view_->run(frame_report(server_->url("localhost", "/attack")))),
            json::parse(R"({"invoke":"undefined","handler":"undefined","parentInvoke":"blocked",)"
                        R"("parentDocument":"blocked","posted":false})"));
  EXPECT_EQ(admitted(), std::vector<std::string>{top() + "|barrier"});
  EXPECT_EQ(dispatched(), std::vector<std::string>{"main|" + top() + "|barrier"});
}

TEST_F(BridgeCheck, SameOriginFrameHasNoHandlerOfItsOwn) {
  // It can reach the top frame's invoke function and document, as any
  // same-origin script can; the forged event there is a call of the top page.
  EXPECT_EQ(json::parse(view_->run(frame_report(server_->url("127.0.0.1", "/attack")))),
            json::parse(R"({"invoke":"undefined","handler":"undefined","parentInvoke":"function",)"
                        R"("parentDocument":"reached","posted":false})"));
  EXPECT_EQ(admitted(), (std::vector<std::string>{top() + "|echo", top() + "|barrier"}));
}

// A plain message handler "probe" in the page's world collecting what the page
// posts as texts. Disconnected when it goes, however the test body ends.
class Probe {
 public:
  explicit Probe(WebKitUserContentManager* content) : content_(content) {
    if (!webkit_user_content_manager_register_script_message_handler(content_, "probe")) return;
    id_ = g_signal_connect(
        content_, "script-message-received::probe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          static_cast<Probe*>(self)->answers.emplace_back(text ? text : "?");
          g_free(text);
        }),
        this);
  }
  ~Probe() {
    if (!id_) return;
    g_signal_handler_disconnect(content_, id_);
    webkit_user_content_manager_unregister_script_message_handler(content_, "probe");
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool connected() const { return id_ != 0; }
  std::vector<std::string> answers;

 private:
  WebKitUserContentManager* content_;
  gulong id_ = 0;
};

TEST_F(BridgeCheck, DocumentLeavingForAnAdmittedOriginCannotBorrowItsUrl) {
  // The web view's URL moves to the next page before that page replaces the
  // old document: on a redirect, and at once for a load started natively. The
  // old page (refused) keeps calling meanwhile and reports each answer through
  // a plain message handler; the next origin would be admitted. The next page
  // is held back by the server until the old one's calls have been answered.
  set_allowed_origin(server_->url("localhost", "/"));
  const std::string slow = server_->url("localhost", "/slow");
  WebKitWebView* webview = view_->webview();
  Probe probe(view_->content());
  ASSERT_TRUE(probe.connected());
  const std::string calls = R"(
    setInterval(() => __zelvaneInvoke('echo', {}).then(
        (v) => webkit.messageHandlers.probe.postMessage('resolved ' + JSON.stringify(v)),
        (e) => webkit.messageHandlers.probe.postMessage(e)), 40);)";
  for (const bool native_load : {false, true}) {
    SCOPED_TRACE(native_load ? "native load" : "redirect");
    ASSERT_TRUE(view_->load(top()));
    if (native_load) {
      view_->run(calls);
      webkit_web_view_load_uri(webview, slow.c_str());
    } else {
      view_->run(calls + "location.href = '" + server_->url("127.0.0.1", "/redirect") + "';");
    }
    ASSERT_TRUE(spin_until(
        [&] {
          const char* uri = webkit_web_view_get_uri(webview);
          return uri && uri == slow;
        },
        kWait));
    // From here on the web view is on the next origin; admission must not
    // hear from the old document again.
    const std::vector<std::string> before = admitted();
    probe.answers.clear();
    ASSERT_TRUE(spin_until([&] { return probe.answers.size() >= 6; }, kWait));
    EXPECT_STREQ(webkit_web_view_get_uri(webview), slow.c_str());
    for (const std::string& answer : probe.answers) {
      EXPECT_EQ(answer, "Command echo not allowed by ACL");
    }
    EXPECT_EQ(admitted(), before);
    // Admission may have refused a call made before the navigation began;
    // it never saw one carrying the next page's URL.
    for (const std::string& seen : before) EXPECT_EQ(seen, top() + "|echo");
    EXPECT_EQ(dispatched(), std::vector<std::string>{});
    // Let the next page in and settle, so the next round starts from a
    // finished load.
    server_->release_held();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(webview); }, kWait));
  }
}

}  // namespace
}  // namespace zelvane::bridge_bench

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!zelvane::bridge_bench::init_display(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
