// Page commands and page events through the command bridge, side by side with
// the bare WebKit mechanisms they are built on, in one web view and one run:
//   round trip: __zelvaneInvoke (isolated world, DOM events, admission, echo
//     dispatcher) against a bare script-message handler with reply that echoes;
//   event delivery: evaluate_javascript dispatching "quarnel:desktop" to a page
//     listener, against a bare evaluate_javascript.
// Each benchmark runs both sides of its pair in every iteration and reports
// raw_us, bridge_us (per call or event) and ratio = bridge / raw. Needs a display (starts its own
// Xvfb when DISPLAY is unset).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bridge_bench_support.h"
#include "platform/command_bridge_internal.h"

namespace zelvane::bridge_bench {
namespace {

View* view = nullptr;

const char* kPage = R"(<!doctype html><body><script>
window.events = 0;
addEventListener('quarnel:desktop', (e) => { if (e.detail.kind) window.events++; });
</script></body>)";

// The shape the page-event channel evaluates.
const char* kEventScript = R"(window.dispatchEvent(new CustomEvent("quarnel:desktop",{detail:)"
                           R"({"data":{"focused":true,"maximized":false},"kind":"window"}}));)";

gboolean raw_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

void install(View& v) {
  platform::install_command_bridge(v.webview(), "main",
                                   {[](const std::string&, const std::string&, const std::string&) {
                                      return platform::Status();
                                    },
                                    [](platform::BridgeCall call) {
                                      if (call.command != "echo") return false;
                                      call.reply.resolve(std::get<nlohmann::json>(call.args));
                                      return true;
                                    }});
  webkit_user_content_manager_register_script_message_handler_with_reply(v.content(), "raw",
                                                                         nullptr);
  g_signal_connect(v.content(), "script-message-with-reply-received::raw", G_CALLBACK(raw_echo),
                   nullptr);
}

constexpr int kSequential = 100;
constexpr int kParallel = 1000;

std::string sequential(const char* call) {
  return "for (let i = 0; i < " + std::to_string(kSequential) + "; i++) await " + call +
         "; return 0;";
}
std::string parallel(const char* call) {
  return "await Promise.all(Array.from({length: " + std::to_string(kParallel) + "}, (_, i) => " +
         call + ")); return 0;";
}

const char* kRawCall = "webkit.messageHandlers.raw.postMessage({count: i})";
const char* kBridgeCall = "__zelvaneInvoke('echo', {count: i})";

using Clock = std::chrono::steady_clock;

// One side of a pair: false when the page or the engine failed.
using Side = std::function<bool()>;

// Each iteration runs both sides, alternating which goes first, so that a busy
// machine slows both alike. Reports microseconds per item and the ratio.
void paired(benchmark::State& state, const Side& raw, const Side& bridge, int items) {
  double raw_us = 0, bridge_us = 0;
  bool raw_first = true;
  for ([[maybe_unused]] auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_raw = (k == 0) == raw_first;
      const auto start = Clock::now();
      if (!(run_raw ? raw() : bridge())) {
        state.SkipWithError("page call failed");
        return;
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (run_raw ? raw_us : bridge_us) += us;
    }
    raw_first = !raw_first;
  }
  const double n = double(state.iterations()) * items;
  state.counters["raw_us"] = raw_us / n;
  state.counters["bridge_us"] = bridge_us / n;
  state.counters["ratio"] = raw_us > 0 ? bridge_us / raw_us : 0;
}

Side script(const std::string& body) {
  return [body] { return view->run(body) == "0"; };
}

Side evaluation(const char* source) {
  return [source] {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view->webview(), source, -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (value) g_object_unref(value);
          *static_cast<bool*>(data) = true;
        },
        &done);
    return spin_until([&] { return done; }, std::chrono::seconds(10));
  };
}

void BM_RoundTripSequential(benchmark::State& s) {
  paired(s, script(sequential(kRawCall)), script(sequential(kBridgeCall)), kSequential);
}
void BM_RoundTripParallel(benchmark::State& s) {
  paired(s, script(parallel(kRawCall)), script(parallel(kBridgeCall)), kParallel);
}
void BM_EventDelivery(benchmark::State& s) {
  paired(s, evaluation("void 0;"), evaluation(kEventScript), 1);
}

BENCHMARK(BM_RoundTripSequential)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RoundTripParallel)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EventDelivery)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

}  // namespace
}  // namespace zelvane::bridge_bench

int main(int argc, char** argv) {
  using namespace zelvane::bridge_bench;
  benchmark::Initialize(&argc, argv);
  if (!init_display(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  PageServer server;
  server.add("/", {kPage, {}, {}});
  View page;
  install(page);
  if (!page.load(server.url("127.0.0.1", "/"))) {
    std::fprintf(stderr, "page did not load\n");
    return 1;
  }
  view = &page;
  // Warm both paths up (JIT, first-message set-up) before measuring.
  for (const char* call : {kRawCall, kBridgeCall}) {
    page.run(sequential(call));
    page.run(parallel(call));
  }

  benchmark::RunSpecifiedBenchmarks();
  if (page.run("return window.events > 0;") != "true") {
    std::fprintf(stderr, "the page listener saw no event\n");
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
