/*
 * Provides the harness behind the bridge benchmark and check: a private Xvfb when no display is
 * set, a main-loop wait with a timeout, a local libsoup page server, and a window holding a web
 * view with load and script helpers. spin_until drives every wait here, including View::load,
 * View::run and the View destructor. init_display has to run before any View is built, since it
 * sets DISPLAY, marks the main thread and initialises GTK. Pages marked held stay paused until
 * release_held, which the server's destructor also calls.
 */
#include "bench/bridge_bench_support.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/main_thread.h"

namespace zelvane::bridge_bench {

namespace {

// Zero means no Xvfb of ours is running; stop_xvfb resets it, so the failure path and the atexit
// hook can both call it.
pid_t xvfb_pid = 0;

void stop_xvfb() {
  if (xvfb_pid > 0) {
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = 0;
  }
}

// Xvfb picks a free display number and writes it to the -displayfd pipe followed by a newline; for
// example "99\n" becomes DISPLAY=":99".
bool start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Formatted before the fork, so the child passes Xvfb the write end it inherits.
  const std::string fd = std::to_string(fds[1]);
  xvfb_pid = fork();
  if (xvfb_pid < 0) return false;
  if (xvfb_pid == 0) {
    // Gone with us, and never holding our output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Only the read end is closed in the child; Xvfb keeps the write end to report on.
    close(fds[0]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "1280x800x24", static_cast<char*>(nullptr));
    // Reached only when exec fails; the parent then reads EOF with nothing collected and gives up.
    _exit(127);
  }
  // Without closing its own copy of the write end, the parent's read would block forever if Xvfb
  // died without writing.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // Nothing was read, so Xvfb never reported a display; stopping also reaps the child.
  if (number.empty()) {
    stop_xvfb();
    return false;
  }
  // Registered only after a successful start.
  std::atexit(stop_xvfb);
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

}  // namespace

bool init_display(int* argc, char*** argv) {
  setenv("NO_AT_BRIDGE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !start_xvfb()) return false;
  // The web view's replies then leave as they do in the program, from its main thread.
  zelvane::platform::set_main_thread();
  return gtk_init_check(argc, argv);
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Blocks in the loop (no polling, so timings stay clean); a timer ends the wait.
  bool expired = false;
  const guint timer = g_timeout_add(
      guint(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  bool ok = true;
  while (!(ok = done()) && !expired) g_main_context_iteration(nullptr, TRUE);
  // After expiry the timer has already removed itself by returning G_SOURCE_REMOVE.
  if (!expired) g_source_remove(timer);
  return ok;
}

// ---- pages

PageServer::PageServer() {
  server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server_, nullptr, serve, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose; on failure port_ stays 0.
  soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
  if (error) {
    g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

PageServer::~PageServer() {
  release_held();
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string PageServer::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

void PageServer::serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer data) {
  auto* self = static_cast<PageServer*>(data);
  const auto found = self->pages_.find(path);
  if (found == self->pages_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  const PageServer::Page& page = found->second;
  if (!page.redirect.empty()) {
    soup_server_message_set_redirect(msg, 302, page.redirect.c_str());
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   page.html.data(), page.html.size());
  // The body is set before pausing, so unpausing only has to send it; the extra reference keeps
  // the message alive until release_held.
  if (page.held) {
    soup_server_message_pause(msg);
    self->held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
  }
}

void PageServer::release_held() {
  // held_ is emptied before any message is unpaused.
  for (SoupServerMessage* msg : std::exchange(held_, {})) {
    soup_server_message_unpause(msg);
    g_object_unref(msg);
  }
}

// ---- view

View::View() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // The web view keeps its own reference to the manager.
  g_object_unref(content);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

View::~View() {
  gtk_widget_destroy(window_);
  // Gives the main loop 20 ms to run events queued by the destroy before the next View appears.
  spin_until([] { return false; }, std::chrono::milliseconds(20));
}

WebKitUserContentManager* View::content() const {
  return webkit_web_view_get_user_content_manager(view_);
}

bool View::load(const std::string& url, std::chrono::milliseconds timeout) {
  bool finished = false;
  // Disconnected once the wait ends, even on timeout, so the handler never writes to the stack
  // flag after load returns.
  const gulong id = g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
        if (event == WEBKIT_LOAD_FINISHED) {
          *static_cast<bool*>(done) = true;
        }
      }),
      &finished);
  webkit_web_view_load_uri(view_, url.c_str());
  const bool ok = spin_until([&] { return finished; }, timeout);
  g_signal_handler_disconnect(view_, id);
  return ok;
}

std::string View::run(const std::string& body, std::chrono::milliseconds timeout) {
  struct Out {
    bool done = false;
    std::string text;
  };
  // Left behind on a timeout: the answer may still come.
  auto* out = new Out;
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          o->text = std::string("exception: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // jsc_value_to_json gives null for values JSON cannot hold, such as undefined.
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      out);
  // out is not freed here, because the callback may still write to it later.
  if (!spin_until([&] { return out->done; }, timeout)) return "exception: timed out";
  std::string text = std::move(out->text);
  delete out;
  return text;
}

}  // namespace zelvane::bridge_bench
