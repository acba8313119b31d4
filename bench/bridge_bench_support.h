// A bare GTK window with one web view, local pages on two origins and a
// private X display, for the command bridge's benchmark and its display check.
#pragma once

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelvane::bridge_bench {

// Starts a private Xvfb when DISPLAY is unset (stopped at exit) and
// initialises GTK. False when no display can be had.
bool init_display(int* argc, char*** argv);

// Serves pages at http://127.0.0.1:PORT and http://localhost:PORT (two origins).
class PageServer {
 public:
  struct Page {
    std::string html;
    bool held = false;     // not answered until release_held()
    std::string redirect;  // when set: a 302 to this URL
  };
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void add(const std::string& path, Page page) { pages_[path] = std::move(page); }
  std::string url(const std::string& host, const std::string& path) const;
  int port() const { return port_; }
  // Answers every request held so far.
  void release_held();

 private:
  static void serve(SoupServer*, SoupServerMessage*, const char* path, GHashTable*, gpointer);
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::map<std::string, Page> pages_;
  std::vector<SoupServerMessage*> held_;
};

// A toplevel window holding a web view with its own user-content manager.
class View {
 public:
  View();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  WebKitWebView* webview() const { return view_; }
  WebKitUserContentManager* content() const;

  // Loads url and waits for the load to finish.
  bool load(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs body as an async function in the page's world and waits for the
  // promise: the JSON text of its value, or "exception: ...".
  std::string run(const std::string& body,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Iterates the default main context until done() or the timeout; done()'s
// last answer.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace zelvane::bridge_bench
