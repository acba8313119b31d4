#include "tests/e2e/harness/server.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zelvane::e2e {
namespace {

// Starts listening on 127.0.0.1:port; the error text, empty on success.
std::string listen_on_loopback(SoupServer* server, uint16_t port) {
  GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress* addr = g_inet_socket_address_new(loopback, port);
  GError* err = nullptr;
  std::string error;
  if (!soup_server_listen(server, addr, static_cast<SoupServerListenOptions>(0), &err)) {
    error = err->message;
    g_error_free(err);
  }
  g_object_unref(addr);
  g_object_unref(loopback);
  return error;
}

// Waits under `lock` until some item matches; the list grows while we wait.
template <class T, class Pred>
std::optional<T> wait_for_first(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                const std::vector<T>& items, const Pred& pred, Millis timeout) {
  // The predicate is checked again on every wakeup; found keeps the first match, so with [a, b]
  // both matching, a is returned. On timeout found stays empty.
  std::optional<T> found;
  cv.wait_for(lock, timeout, [&] {
    auto it = std::find_if(items.begin(), items.end(), pred);
    if (it == items.end()) return false;
    found = *it;
    return true;
  });
  return found;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

constexpr auto kLongPoll = std::chrono::seconds(20);

}  // namespace

// One parked /__next poll. It holds a reference on msg, the 20 s timeout source and both signal
// handler ids, and only drop_waiter frees it.
struct StandInServer::Waiter {
  StandInServer* self;
  SoupServerMessage* msg;
  std::string page;
  GSource* timeout;
  gulong disconnected_id;
  gulong finished_id;
};

// handle stores header names lowercased, so this lookup ignores case; a header that is absent
// gives "".
std::string Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

StandInServer::StandInServer(uint16_t port, std::string web_app_dir)
    : port_(port), web_app_dir_(std::move(web_app_dir)) {
  // Routes exist before the server does, so the first request already finds them.
  default_routes();
  std::string error;
  // The server is created and starts listening on the loop thread, so its request callbacks run
  // there.
  loop_.run_sync([&] {
    server_ = soup_server_new("server-header", "zelvane-e2e-stand-in", nullptr);
    soup_server_add_handler(server_, nullptr, &StandInServer::on_request, this, nullptr);
    error = listen_on_loopback(server_, port_);
    if (error.empty() && port_ == 0) {
      // A port of the system's choosing: the one it listens on.
      GSList* uris = soup_server_get_uris(server_);
      // With port 0 the system picks the port, for example 41237, and origin() then reports that
      // port.
      if (uris) port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
  });
  if (!error.empty()) {
    // The constructor throws, so no destructor runs; the server is freed here, on its own thread.
    loop_.run_sync([&] { g_clear_object(&server_); });
    throw std::runtime_error("stand-in server cannot listen on 127.0.0.1:" + std::to_string(port_) +
                             ": " + error);
  }
}

StandInServer::~StandInServer() {
  loop_.run_sync([&] {
    // The loop works on a copy because drop_waiter erases from waiters_.
    for (Waiter* w : std::vector<Waiter*>(waiters_)) drop_waiter(w);
    for (SoupServerMessage* m : held_) g_object_unref(m);
    held_.clear();
    soup_server_disconnect(server_);
    g_clear_object(&server_);
  });
}

std::string StandInServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInServer::default_routes() {
  routes_.clear();
  const std::string index = read_file(web_app_dir_ + "/index.html");
  const std::string script = read_file(web_app_dir_ + "/harness.js");
  // The lambdas keep the file contents read at this point; reset reads them again.
  routes_.push_back({"/", [index](const Request&) { return Response::html(index); }});
  routes_.push_back({"/channels/@me", [index](const Request&) { return Response::html(index); }});
  routes_.push_back({"/__harness.js", [script](const Request&) {
                       return Response{.content_type = "text/javascript", .body = script};
                     }});
  // Every group's program checks for updates 10 s after start: no update, quietly.
  routes_.push_back({kUpdateCheckPath, [](const Request&) { return Response{.status = 204}; }});
}

void StandInServer::route(const std::string& path, const Response& response) {
  route(path, [response](const Request&) { return response; });
}

void StandInServer::route(const std::string& path,
                          std::function<Response(const Request&)> handler) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.pattern == path; });
  routes_.insert(routes_.begin(), Route{path, std::move(handler)});
}

// Parked polls and held messages are left alone; only routes and records return to their start.
void StandInServer::reset() {
  std::lock_guard lock(mu_);
  default_routes();
  requests_.clear();
  reports_.clear();
  scripts_.clear();
  results_.clear();
}

void StandInServer::stop_listening() {
  loop_.run_sync([&] {
    for (Waiter* w : std::vector<Waiter*>(waiters_)) drop_waiter(w);
    for (SoupServerMessage* m : held_) g_object_unref(m);
    held_.clear();
    // server_ is kept, so resume_listening can listen again on the same port_.
    soup_server_disconnect(server_);
  });
}

void StandInServer::resume_listening() {
  std::string error;
  loop_.run_sync([&] { error = listen_on_loopback(server_, port_); });
  if (!error.empty()) throw std::runtime_error("stand-in server cannot listen again: " + error);
}

void StandInServer::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                               gpointer self) {
  static_cast<StandInServer*>(self)->handle(msg);
}

void StandInServer::handle(SoupServerMessage* msg) {
  Request req;
  req.time = std::chrono::steady_clock::now();
  req.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  req.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) req.query = q;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    // Repeated fields are joined: "Accept: a" and "Accept: b" give "a, b".
    auto& slot = req.headers[lower(name)];
    if (!slot.empty()) slot += ", ";
    slot += value;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body && body->length > 0) req.body.assign(body->data, body->length);

  // Polls are neither recorded nor routed; they stay open until a script or the timeout answers
  // them.
  if (req.path == "/__next") {
    std::string page;
    if (GHashTable* q = soup_form_decode(req.query.c_str())) {
      if (auto* p = static_cast<const char*>(g_hash_table_lookup(q, "page"))) page = p;
      g_hash_table_unref(q);
    }
    auto* w = new Waiter{this, msg, page, nullptr, 0, 0};
    g_object_ref(msg);
    soup_server_message_pause(msg);
    // A page that navigates away drops its poll.
    auto gone = G_CALLBACK(+[](Waiter* w) { w->self->drop_waiter(w); });
    w->disconnected_id = g_signal_connect_swapped(msg, "disconnected", gone, w);
    w->finished_id = g_signal_connect_swapped(msg, "finished", gone, w);
    w->timeout = g_timeout_source_new_seconds(kLongPoll.count());
    g_source_set_callback(
        w->timeout,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Waiter*>(data);
          // An empty 204 reply lets the page poll again.
          soup_server_message_set_status(w->msg, 204, nullptr);
          soup_server_message_unpause(w->msg);
          GSource* source = w->timeout;
          // Clearing w->timeout keeps drop_waiter from destroying the source that is being
          // dispatched; the callback drops the creation reference itself.
          w->timeout = nullptr;
          w->self->drop_waiter(w);
          g_source_unref(source);
          return G_SOURCE_REMOVE;
        },
        w, nullptr);
    g_source_attach(w->timeout, loop_.context());
    waiters_.push_back(w);
    // A new poll may at once take a script that is already queued.
    dispatch_scripts();
    return;
  }

  std::function<Response(const Request&)> handler;
  {
    std::lock_guard lock(mu_);
    if (req.path == "/__result") {
      // Parsing does not throw: a malformed body is discarded and ignored.
      json r = json::parse(req.body, nullptr, false);
      if (r.is_object() && r.contains("id")) results_[r["id"].get<uint64_t>()] = r;
    } else {
      requests_.push_back(req);
      if (req.path == "/__report" && req.method == "POST") {
        json r = json::parse(req.body, nullptr, false);
        // A report that is not JSON is kept as a JSON string of the raw body.
        reports_.push_back(r.is_discarded() ? json(req.body) : r);
      }
    }
    for (auto& r : routes_) {
      if (matches(r.pattern, req.path)) {
        // The handler is copied out, so it runs after mu_ is released.
        handler = r.handler;
        break;
      }
    }
  }
  cv_.notify_all();

  // Reports and results get 204 whatever the routes say.
  if (req.path == "/__result" || req.path == "/__report") {
    soup_server_message_set_status(msg, 204, nullptr);
    return;
  }
  respond(msg, handler ? handler(req) : Response{.status = 404, .body = "not found"});
}

void StandInServer::respond(SoupServerMessage* msg, const Response& r) {
  switch (r.mode) {
    case Response::Mode::never_answer:
      // The message stays paused, with a reference held, until stop_listening or the destructor.
      g_object_ref(msg);
      soup_server_message_pause(msg);
      held_.push_back(msg);
      return;
    case Response::Mode::close_connection: {
      // Once stolen, the connection is no longer soup's; closing it leaves the client with no
      // response at all.
      GIOStream* stream = soup_server_message_steal_connection(msg);
      if (stream) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
      }
      return;
    }
    case Response::Mode::cut_mid_body:
    case Response::Mode::slow_body: {
      GIOStream* stream = soup_server_message_steal_connection(msg);
      if (!stream) return;
      const bool cut = r.mode == Response::Mode::cut_mid_body;
      // For a 100-byte body, cut_mid_body declares 4496 bytes, sends 100 now and closes after the
      // rest (nothing), so the client meets an early end. slow_body declares 100, sends 50 now and
      // 50 after 500 ms.
      const std::size_t length = cut ? r.body.size() * 4 + 4096 : r.body.size();
      const std::size_t now = cut ? r.body.size() : r.body.size() / 2;
      // The reason phrase is "OK" whatever the status.
      std::string head = "HTTP/1.1 " + std::to_string(r.status) +
                         " OK\r\nContent-Type: " + r.content_type +
                         "\r\nContent-Length: " + std::to_string(length) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
      for (auto& [k, v] : r.headers) head.append(k).append(": ").append(v).append("\r\n");
      head += "\r\n" + r.body.substr(0, now);
      g_output_stream_write_all(g_io_stream_get_output_stream(stream), head.data(), head.size(),
                                nullptr, nullptr, nullptr);
      g_output_stream_flush(g_io_stream_get_output_stream(stream), nullptr, nullptr);
      struct Rest {
        GIOStream* stream;
        std::string body;
      };
      GSource* later = g_timeout_source_new(500);
      g_source_set_callback(
          later,
          [](gpointer data) -> gboolean {
            auto* rest = static_cast<Rest*>(data);
            GOutputStream* out = g_io_stream_get_output_stream(rest->stream);
            g_output_stream_write_all(out, rest->body.data(), rest->body.size(), nullptr, nullptr,
                                      nullptr);
            g_output_stream_flush(out, nullptr, nullptr);
            g_io_stream_close(rest->stream, nullptr, nullptr);
            return G_SOURCE_REMOVE;
          },
          new Rest{stream, r.body.substr(now)},
          [](gpointer data) {
            auto* rest = static_cast<Rest*>(data);
            g_object_unref(rest->stream);
            delete rest;
          });
      g_source_attach(later, loop_.context());
      // After attach the context holds its own reference to the source.
      g_source_unref(later);
      return;
    }
    case Response::Mode::answer:
      break;
  }
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  for (auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, r.status, nullptr);
  // SOUP_MEMORY_COPY copies the body, so r may go away once this returns.
  soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(),
                                   r.body.size());
}

void StandInServer::drop_waiter(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  // drop_waiter can be reached from either signal, the timeout, dispatch_scripts, stop_listening
  // and the destructor; a second call finds nothing and returns.
  if (it == waiters_.end()) return;
  waiters_.erase(it);
  if (w->timeout) {
    g_source_destroy(w->timeout);
    g_source_unref(w->timeout);
  }
  // Disconnecting before the unref keeps a later "finished" or "disconnected" from reaching the
  // freed Waiter.
  g_signal_handler_disconnect(w->msg, w->disconnected_id);
  g_signal_handler_disconnect(w->msg, w->finished_id);
  g_object_unref(w->msg);
  delete w;
}

void StandInServer::dispatch_scripts() {
  std::vector<std::pair<Waiter*, std::string>> sends;
  {
    std::lock_guard lock(mu_);
    // Each waiter takes at most one script per pass, and scripts go in queue order; an empty page
    // matches any waiter. Example: scripts [A for page "x", B for any page] with waiters [w1 on
    // "y", w2 on "x"] send A to w2 and B to w1.
    std::vector<Waiter*> idle = waiters_;
    for (auto s = scripts_.begin(); s != scripts_.end();) {
      auto w = std::find_if(idle.begin(), idle.end(),
                            [&](Waiter* w) { return s->page.empty() || s->page == w->page; });
      if (w == idle.end()) {
        ++s;
        continue;
      }
      sends.emplace_back(*w, json{{"id", s->id}, {"code", s->code}}.dump());
      idle.erase(w);
      s = scripts_.erase(s);
    }
  }
  // The replies are sent after mu_ is released.
  for (auto& [waiter, body] : sends) {
    SoupServerMessage* msg = waiter->msg;
    soup_server_message_set_status(msg, 200, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                                 "no-store");
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    soup_server_message_unpause(msg);
    drop_waiter(waiter);
  }
}

std::vector<Request> StandInServer::requests() const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (auto& r : requests_) {
    // requests_to and wait_for_request still see update checks.
    if (r.path != kUpdateCheckPath) out.push_back(r);
  }
  return out;
}

std::vector<Request> StandInServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<Request> StandInServer::wait_for_request(
    const std::function<bool(const Request&)>& pred, Millis timeout) const {
  std::unique_lock lock(mu_);
  return wait_for_first(cv_, lock, requests_, pred, timeout);
}

std::vector<json> StandInServer::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void StandInServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void StandInServer::clear_reports() {
  std::lock_guard lock(mu_);
  reports_.clear();
}

std::optional<json> StandInServer::wait_for_report(const std::function<bool(const json&)>& pred,
                                                   Millis timeout) const {
  std::unique_lock lock(mu_);
  return wait_for_first(cv_, lock, reports_, pred, timeout);
}

std::optional<json> StandInServer::wait_for_report(const std::string& type, Millis timeout) const {
  return wait_for_report(
      [&](const json& r) { return r.is_object() && r.value("type", "") == type; }, timeout);
}

json StandInServer::eval(const std::string& code, Millis timeout, const std::string& page) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_script_++;
    scripts_.push_back({id, code, page});
  }
  // waiters_ is only used on the loop thread, so the hand-out is posted there.
  loop_.post([this] { dispatch_scripts(); });
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return results_.contains(id); })) {
    // A script still queued means no page polled for it; a missing one means a page took it but
    // sent no result.
    const bool picked_up =
        std::none_of(scripts_.begin(), scripts_.end(), [&](const Script& s) { return s.id == id; });
    // Removing the script keeps a page that polls late from running it.
    std::erase_if(scripts_, [&](const Script& s) { return s.id == id; });
    throw std::runtime_error(std::string(picked_up ? "page did not answer" : "no page took") +
                             " the snippet within " + std::to_string(timeout.count()) +
                             " ms: " + code);
  }
  json r = std::move(results_[id]);
  results_.erase(id);
  // A result without "ok": true throws with the page's error text; one with no "value" returns
  // null JSON.
  if (!r.value("ok", false)) {
    throw std::runtime_error("snippet threw: " + r.value("error", std::string("?")) +
                             "\nsnippet: " + code);
  }
  return r.contains("value") ? r["value"] : json();
}

}  // namespace zelvane::e2e
