/*
 * Tests the native half of the command bridge. It covers parsing a message (document URL line plus
 * JSON array), comparing origins, building reply envelopes, and handle_message, which checks
 * origin and admission before passing a BridgeCall to the dispatcher. Replies travel through
 * ReplyChannel, which posts delivery to a loop. The Loop class stands in for that loop, so each
 * test calls handle_message, then loop.run, and only then sees what was delivered in Delivered.
 * The hooks and run helpers record admissions and dispatched calls so each test can check whether
 * a call was admitted, dispatched, and answered exactly once.
 */
#include "platform/command_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::platform {
namespace {

using bridge_detail::handle_message;
using bridge_detail::Message;
using bridge_detail::parse_message;
using bridge_detail::reply_envelope;
using bridge_detail::same_origin;
using Bytes = BridgeCall::Bytes;
using nlohmann::json;

// The page both the document line and the web view's current URL usually name. Tests vary one of
// them to break the origin match.
constexpr const char* kPage = "https://zelvane.app/channels/@me";

// Stands in for the event loop: posted tasks wait here until the test runs them.
class Loop {
 public:
  // Posting only queues the task. Nothing is delivered until run() is called, which lets tests
  // check that a reply from another thread waits for the loop.
  ReplyChannel::Poster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(fn));
    };
  }
  // The lock is taken only to pop. Each task runs unlocked, so a task may post further tasks
  // without deadlocking on the non-recursive mutex. Tasks posted during run() are drained too.
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// Records each delivered reply with the thread it was delivered on, in the same order.
struct Delivered {
  std::vector<CommandReply> replies;
  std::vector<std::thread::id> threads;
};

// Builds a reply channel whose delivery callback appends to out and whose posts go to loop. The
// command defaults to set_unread for tests that call it directly.
ReplyChannel channel(Loop& loop, Delivered& out, std::string command = "set_unread") {
  return ReplyChannel(
      [&out](CommandReply reply) {
        out.replies.push_back(std::move(reply));
        out.threads.push_back(std::this_thread::get_id());
      },
      std::move(command), loop.poster());
}

// Message format: the document URL, a newline, then a JSON array holding a command and its
// arguments. An optional third element is a base64 payload that replaces the JSON arguments with
// Bytes.
TEST(BridgeMessage, ParsesJsonArgumentsAndBytePayloads) {
  struct Case {
    std::string text;
    std::string command;
    std::variant<json, Bytes> args;
  };
  const Case cases[] = {
      {std::string(kPage) + "\n[\"set_unread\",{\"count\":3}]", "set_unread", json{{"count", 3}}},
      {std::string(kPage) + "\n[\"app_reload\",{}]", "app_reload", json::object()},
      {std::string(kPage) + "\n[\"x\",null]", "x", json(nullptr)},
      {std::string(kPage) + "\n[\"x\",[1,\"a\"]]", "x", json::array({1, "a"})},
      {std::string(kPage) + "\n[\"x\",null,\"\"]", "x", Bytes{}},
      {std::string(kPage) + "\n[\"x\",null,\"AQ==\"]", "x", Bytes{1}},
      {std::string(kPage) + "\n[\"x\",null,\"AQI=\"]", "x", Bytes{1, 2}},
      {std::string(kPage) + "\n[\"x\",null,\"AAEC/w==\"]", "x", Bytes{0, 1, 2, 255}},
      {std::string(kPage) + "\n[\"x\",null,\"+/+/\"]", "x", Bytes{0xfb, 0xff, 0xbf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_message(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    const Message& m = *parsed;
    EXPECT_EQ(m.document_url, kPage);
    EXPECT_EQ(m.command, c.command);
    EXPECT_EQ(m.args, c.args);
  }
}

// Rejected: no document line, empty JSON, an object instead of an array, a missing or non-string
// command, four elements, a payload alongside non-null arguments, a non-string payload, badly
// padded or sized base64, a character outside the alphabet, and unterminated JSON.
TEST(BridgeMessage, RejectsAnythingElse) {
  const std::string p = std::string(kPage) + "\n";
  const std::string cases[] = {
      R"(["x",{}])",  // no document line
      p + "",
      p + R"({"command":"x"})",
      p + R"(["x"])",
      p + "[1,{}]",
      p + R"(["x",{},"AA==",4])",
      p + R"(["x",{},"AA=="])",
      p + R"(["x",null,3])",
      p + R"(["x",null,"AA="])",
      p + R"(["x",null,"A==="])",
      p + R"(["x",null,"AA*A"])",
      p + R"(["x",{})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_message(text));
  }
}

// Scheme and port must match, and the host is compared ignoring case. An explicit 443 on https
// equals no port. blob: and data: URLs and empty strings never count as the same origin, not even
// with themselves.
TEST(BridgeOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://zelvane.app/a?b#c", "https://zelvane.app/other", true},
      {"https://zelvane.app/", "https://ZELVANE.app/", true},
      {"zelvane://localhost/index.html", "zelvane://localhost/", true},
      {"https://zelvane.app/", "http://zelvane.app/", false},
      {"https://zelvane.app/", "https://zelvane.app:8443/", false},
      {"https://zelvane.app/", "https://www.zelvane.app/", false},
      {"https://zelvane.app/", "https://evil.example/?https://zelvane.app/", false},
      {"http://127.0.0.1:4000/", "http://localhost:4000/", false},
      {"https://zelvane.app:443/", "https://zelvane.app/", true},
      // GLib's relaxed parser ends a host at ';': the WHATWG one keeps it.
      {"https://zelvane.app;x/", "https://zelvane.app/", false},
      {"zelvane://localhost;x/", "zelvane://localhost/", false},
      {"blob:https://zelvane.app/1", "blob:https://zelvane.app/1", false},
      {"data:text/html,x", "data:text/html,x", false},
      {"https://zelvane.app/", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
  }
}

// Only scheme zelvane with host localhost and no port counts. A ';' after the host or userinfo
// before another host is refused, as is the text appearing in a query.
TEST(BridgeOrigin, LocalOriginIsZelvaneLocalhostOnly) {
  EXPECT_TRUE(is_local_origin_url("zelvane://localhost/index.html"));
  EXPECT_TRUE(is_local_origin_url("zelvane://localhost/#to=x"));
  EXPECT_FALSE(is_local_origin_url("zelvane://localhost:81/"));
  EXPECT_FALSE(is_local_origin_url("zelvane://other/"));
  EXPECT_FALSE(is_local_origin_url("https://localhost/"));
  EXPECT_FALSE(is_local_origin_url("https://zelvane.app/?zelvane://localhost/"));
  EXPECT_FALSE(is_local_origin_url("zelvane://localhost;x/"));
  EXPECT_FALSE(is_local_origin_url("zelvane://localhost@other/"));
}

// success_text puts the value text in as given. Reparsing it with nlohmann::json would reorder the
// keys alphabetically, putting "focused" before "maximized". Failure strings are JSON-escaped.
TEST(BridgeReply, EnvelopeKeepsTheValueTextAsWritten) {
  EXPECT_EQ(reply_envelope(CommandReply::success_text(R"({"maximized":false,"focused":true})")),
            R"({"ok":true,"value":{"maximized":false,"focused":true}})");
  EXPECT_EQ(reply_envelope(CommandReply::success(json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(CommandReply::failure("unknown_action")),
            R"({"ok":false,"error":"unknown_action"})");
  EXPECT_EQ(reply_envelope(CommandReply::failure("say \"hi\"\n")),
            R"({"ok":false,"error":"say \"hi\"\n"})");
}

// ---- one call through the native half

struct Seen {
  std::vector<std::string> admitted;  // label|url|command
  // The dispatched calls still hold their reply channels until cleared.
  std::vector<BridgeCall> dispatched;
};

// The first hook is the admission check. It records label, url and command and fails with the
// refusal text when one is given. The second is the dispatcher: it keeps the call and returns
// known, where false means the command is unknown.
CommandBridgeHooks hooks(Seen& seen, const std::optional<std::string>& refusal, bool known) {
  return CommandBridgeHooks{[&seen, refusal](const std::string& label, const std::string& url,
                                             const std::string& command) {
                              seen.admitted.push_back(label + "|" + url + "|" + command);
                              return refusal ? Status::failure(*refusal) : Status();
                            },
                            [&seen, known](BridgeCall call) {
                              seen.dispatched.push_back(std::move(call));
                              return known;
                            }};
}

struct Outcome {
  Seen seen;
  Delivered delivered;
};

// Runs one message through handle_message for window "main" and delivers whatever replies result,
// with the dispatcher's kept channels released before the loop runs.
void run(Outcome& out, const std::string& text, const std::string& current_url,
         const std::optional<std::string>& refusal, bool known) {
  Loop loop;
  handle_message(text, "main", current_url, hooks(out.seen, refusal, known),
                 [&](const std::string& command) { return channel(loop, out.delivered, command); });
  out.seen.dispatched.clear();  // drops the channels a dispatcher kept
  loop.run();
}

TEST(BridgeCallFlow, RefusedOrMisplacedCallsNeverReachTheDispatcher) {
  struct Case {
    const char* what;
    std::string document_url;
    std::string current_url;
    std::optional<std::string> refusal;
    size_t admissions;
    std::string error;
  };
  // A document line from another origin, or a web view with no page, gets the same ACL error
  // without consulting admission, so admissions is 0. The JSON of the expected reply is the error
  // encoded as a JSON string.
  const Case cases[] = {
      {"refused by admission", kPage, kPage, "Command set_unread not allowed by ACL", 1,
       "Command set_unread not allowed by ACL"},
      {"document left for another origin", "https://evil.example/", kPage, std::nullopt, 0,
       "Command set_unread not allowed by ACL"},
      {"web view has no page", kPage, "", std::nullopt, 0, "Command set_unread not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    Outcome out;
    Seen& seen = out.seen;
    handle_message(c.document_url + "\n[\"set_unread\",{\"count\":1}]", "main", c.current_url,
                   hooks(seen, c.refusal, true), [&](const std::string& command) {
                     return channel(loop, out.delivered, command);
                   });
    loop.run();
    EXPECT_EQ(seen.admitted.size(), c.admissions);
    EXPECT_TRUE(seen.dispatched.empty());
    ASSERT_EQ(out.delivered.replies.size(), 1u);
    EXPECT_FALSE(out.delivered.replies[0].ok);
    EXPECT_EQ(out.delivered.replies[0].json, json(c.error).dump());
  }
}

// Arguments far deeper than a stack can copy: a refused call never reads
// them, an admitted one is answered with a clear error and never dispatched.
TEST(BridgeCallFlow, DeeplyNestedArgumentsAreReadOnlyAfterAdmissionAndBounded) {
  // depth opening brackets followed by the same number of closing ones form the arguments, so
  // depth is exactly their nesting level.
  auto message = [](std::size_t depth) {
    return std::string(kPage) + "\n[\"set_unread\"," + std::string(depth, '[') +
           std::string(depth, ']') + "]";
  };
  const std::string too_deep =
      json("malformed command message: arguments nested deeper than 128 levels").dump();
  struct Case {
    std::size_t depth;
    std::optional<std::string> refusal;
    std::string error;  // empty: dispatched
  };
  // At 200000 levels a refusal still gets the ACL error, so the arguments were never read.
  // Admitted, 129 levels is too deep while 128 is dispatched. Admission is consulted once in every
  // case.
  const Case cases[] = {
      {200000, "Command set_unread not allowed by ACL",
       json("Command set_unread not allowed by ACL").dump()},
      {200000, std::nullopt, too_deep},
      {129, std::nullopt, too_deep},
      {128, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Outcome out;
    Loop loop;
    handle_message(
        message(c.depth), "main", kPage, hooks(out.seen, c.refusal, true),
        [&](const std::string& command) { return channel(loop, out.delivered, command); });
    EXPECT_EQ(out.seen.admitted.size(), 1u);
    EXPECT_EQ(out.seen.dispatched.size(), c.error.empty() ? 1u : 0u);
    out.seen.dispatched.clear();
    loop.run();
    ASSERT_EQ(out.delivered.replies.size(), 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(out.delivered.replies[0].json, c.error);
    }
  }
}

TEST(BridgeCallFlow, AdmittedCallCarriesTheWebViewUrlNotTheDocumentText) {
  // Same origin, other path: the document line only has to share the origin.
  Loop loop;
  Outcome out;
  const std::string current = std::string(kPage) + "?after=pushState";
  handle_message(std::string(kPage) + "\n[\"set_unread\",{\"count\":2}]", "main", current,
                 hooks(out.seen, std::nullopt, true),
                 [&](const std::string& command) { return channel(loop, out.delivered, command); });
  // Admission and the call both see the web view's current URL, including the query, not the URL
  // from the document line.
  ASSERT_EQ(out.seen.admitted, std::vector<std::string>{"main|" + current + "|set_unread"});
  ASSERT_EQ(out.seen.dispatched.size(), 1u);
  BridgeCall& call = out.seen.dispatched[0];
  EXPECT_EQ(call.window_label, "main");
  EXPECT_EQ(call.url, current);
  EXPECT_EQ(call.command, "set_unread");
  EXPECT_EQ(std::get<json>(call.args), (json{{"count", 2}}));

  // Answered later from another thread: delivered once, on the loop's thread.
  std::thread worker([reply = call.reply] {
    reply.send(CommandReply::success_text("null"));
    reply.reject("late");
  });
  worker.join();
  EXPECT_TRUE(out.delivered.replies.empty());
  out.seen.dispatched.clear();
  loop.run();
  ASSERT_EQ(out.delivered.replies.size(), 1u);
  EXPECT_TRUE(out.delivered.replies[0].ok);
  EXPECT_EQ(out.delivered.replies[0].json, "null");
  EXPECT_EQ(out.delivered.threads[0], std::this_thread::get_id());
}

TEST(BridgeCallFlow, BytesReachTheDispatcherAsBytes) {
  Loop loop;
  Outcome out;
  // "AAEC" decodes to 0, 1, 2. With null arguments the payload reaches the dispatcher as Bytes.
  handle_message(std::string(kPage) + "\n[\"share_start\",null,\"AAEC\"]", "main", kPage,
                 hooks(out.seen, std::nullopt, true),
                 [&](const std::string& command) { return channel(loop, out.delivered, command); });
  ASSERT_EQ(out.seen.dispatched.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(out.seen.dispatched[0].args), (Bytes{0, 1, 2}));
}

TEST(BridgeCallFlow, EveryCallGetsExactlyOneReply) {
  struct Case {
    const char* what;
    std::string text;
    bool known;
    std::string error;
  };
  // Command names are matched as written, so SET_UNREAD is unknown. A kept call whose channels are
  // dropped unanswered yields "did not reply". Unparsable or empty text still gets one failure
  // reply.
  const Case cases[] = {
      {"unknown to the dispatcher", std::string(kPage) + "\n[\"SET_UNREAD\",{}]", false,
       "Command SET_UNREAD not found"},
      {"dispatcher dropped it unanswered", std::string(kPage) + "\n[\"set_unread\",{}]", true,
       "Command set_unread did not reply"},
      {"malformed message", std::string(kPage) + "\nnot json", true, "malformed command message"},
      {"no readable text", "", true, "malformed command message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    run(out, c.text, kPage, std::nullopt, c.known);
    ASSERT_EQ(out.delivered.replies.size(), 1u);
    EXPECT_FALSE(out.delivered.replies[0].ok);
    EXPECT_EQ(out.delivered.replies[0].json, json(c.error).dump());
  }
}

TEST(ReplyChannel, FirstSendWinsAcrossCopiesAndThreads) {
  Loop loop;
  Delivered out;
  {
    // Eight threads each send through their own copy of one channel. answered() turns true, and
    // after the loop exactly one reply has been delivered.
    const ReplyChannel reply = channel(loop, out);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back(
          [reply, i] { reply.send(CommandReply::success_text(std::to_string(i))); });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(reply.answered());
  }
  loop.run();
  ASSERT_EQ(out.replies.size(), 1u);
  EXPECT_TRUE(out.replies[0].ok);
}

}  // namespace
}  // namespace zelvane::platform
