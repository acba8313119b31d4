// The stand-in for the service: a SoupServer on 127.0.0.1:<port> with its own thread. It serves
// the test web application, routes that a test registers, records every request, collects the
// JSON reports the page POSTs to "/__report", and runs snippets in the page ("/__next" long poll,
// results to "/__result").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "tests/e2e/harness/loop_thread.h"
#include "tests/e2e/harness/process.h"

namespace zelvane::e2e {

using json = nlohmann::json;

struct Request {
  std::string method;
  std::string path;
  std::string query;                           // without '?'
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point time;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct Response {
  enum class Mode {
    answer,            // send status, headers and body
    never_answer,      // accept the request and keep it open until the server stops
    close_connection,  // drop the connection without a response
    cut_mid_body,      // send the headers and body, claiming a longer body, then drop the
                       // connection half a second later
    slow_body          // send the headers and the first half of the body, the rest half a
                       // second later
  };
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::answer;

  static Response html(std::string body) { return Response{.body = std::move(body)}; }
  static Response never() { return Response{.mode = Mode::never_answer}; }
  static Response close() { return Response{.mode = Mode::close_connection}; }
};

// The program asks here for updates 10 s after every start.
inline constexpr char kUpdateCheckPath[] = "/desktop/latest.json";

class StandInServer {
 public:
  // Listens on 127.0.0.1:port (port 0: one that is free); web_app_dir holds index.html and
  // harness.js.
  StandInServer(uint16_t port, std::string web_app_dir);
  ~StandInServer();

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const { return origin() + path; }

  // Routes match the exact path, or a prefix when the pattern ends with '*'; a registered route
  // replaces the default one ("/", "/channels/@me", "/__harness.js", and "/desktop/latest.json"
  // answering 204). A handler runs on the
  // server thread.
  void route(const std::string& path, const Response& response);
  void route(const std::string& path, std::function<Response(const Request&)> handler);
  // Default routes only; forgets requests, reports and queued snippets.
  void reset();
  // Closes the listening socket and the open connections: clients meet "connection refused"
  // until resume_listening() listens on the same port again.
  void stop_listening();
  void resume_listening();

  // All but the harness's own polling and the program's update checks (see requests_to).
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  std::optional<Request> wait_for_request(const std::function<bool(const Request&)>& pred,
                                          Millis timeout) const;
  void clear_requests();

  std::vector<json> reports() const;
  void clear_reports();
  // The first report (already received or arriving within timeout) that matches; every page
  // load sends {"type": "loaded", "page", "href", "top", "userAgent"}. clear_reports() first to
  // wait for a new one.
  std::optional<json> wait_for_report(const std::function<bool(const json&)>& pred,
                                      Millis timeout) const;
  // Shorthand: a report whose "type" is type.
  std::optional<json> wait_for_report(const std::string& type, Millis timeout) const;

  // Runs code as the body of an async function in a page that loaded "/__harness.js" (any page
  // when page is empty, else the page with that id) and returns its JSON-encoded return value.
  // Throws std::runtime_error on a JavaScript exception or when no answer comes within timeout
  // (a snippet handed to a page that is just navigating away is lost).
  json eval(const std::string& code, Millis timeout = 10s, const std::string& page = "");

 private:
  struct Route {
    std::string pattern;
    std::function<Response(const Request&)> handler;
  };
  struct Script {
    uint64_t id;
    std::string code;
    std::string page;
  };
  struct Waiter;

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer self);
  void handle(SoupServerMessage* msg);
  void respond(SoupServerMessage* msg, const Response& r);
  void default_routes();
  void dispatch_scripts();  // server thread
  void drop_waiter(Waiter* w);

  uint16_t port_;
  std::string web_app_dir_;
  LoopThread loop_;
  SoupServer* server_ = nullptr;  // server thread only

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<Request> requests_;
  std::vector<json> reports_;
  std::deque<Script> scripts_;
  std::map<uint64_t, json> results_;
  uint64_t next_script_ = 1;

  std::vector<Waiter*> waiters_;          // server thread only: paused "/__next" requests
  std::vector<SoupServerMessage*> held_;  // server thread only: never-answered messages
};

}  // namespace zelvane::e2e
