// A top-level window holding one web view. Every operation may be called from any
// thread: off the event-loop thread it is carried out there, in the order asked,
// and the caller waits for its answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/url/url.h"

namespace zelvane::platform {

class App;
class Window;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};

enum class PageLoadEvent { started, finished };

enum class NewWindowAnswer { allow, refuse };

// What a page asked of the new window; the engine tells little more than this.
struct NewWindowFeatures {
  std::optional<Size> size;
};

// A download from the web view. `requested` offers a destination, which the
// handler may change; `finished` reports the outcome ("finished" follows
// "failed" as well).
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  // requested: the web view's download folder joined with the server's file
  // name reduced to its last component (nothing when that is empty, "." or
  // ".."); the handler's value is used. finished: where the file was written,
  // when the web view reports it.
  std::optional<std::filesystem::path> destination;
  bool success = false;  // finished
};

using PageLoadHandler = std::function<void(Window&, const std::string& url, PageLoadEvent)>;
using NavigationHandler = std::function<bool(const url::Url&)>;
using NewWindowHandler = std::function<NewWindowAnswer(const url::Url&, const NewWindowFeatures&)>;
// Returns whether a requested download goes ahead; the result is ignored for
// `finished`.
using DownloadHandler = std::function<bool(Window&, DownloadEvent&)>;

struct WebviewWindowOptions {
  std::string label;
  std::string url;  // first page
  std::string title;
  std::string user_agent;  // empty: the engine's own
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool visible = true;
  std::optional<Rgba> background;          // the window's
  std::optional<Rgba> webview_background;  // the web view's
  std::vector<std::string> init_scripts;   // document start, top frame only, in order
  PageLoadHandler on_page_load;
  // Judges each navigation of the top frame (an embedded frame's loads as in a
  // browser, and starts no external program unless the user activated it).
  NavigationHandler on_navigation;
  // Whether on_navigation would let the top frame follow a URL, asked without
  // acting on it: a navigation it would not follow is held until the top
  // document tells whether it is its own.
  NavigationHandler navigation_stays;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  App& app() const;
  // False once the toolkit window has been destroyed; every operation then fails.
  bool alive() const;

  Status show();
  Status hide();
  Status minimize();
  Status unminimize();
  Status maximize();
  Status unmaximize();
  // Raises the window and gives it the keyboard focus.
  Status focus();
  // Starts moving the window with the pointer (for pages that draw a title bar).
  Status start_drag();
  // Asks to close through the close-request path, as the window's close button.
  Status close();
  Result<bool> is_maximized();
  Result<bool> is_focused();

  // Web view.
  Result<std::string> url();
  Status navigate(const std::string& url);
  Result<double> zoom();
  Status set_zoom(double factor);
  // Queued to the page; the result is never awaited.
  Status evaluate_script(const std::string& script);
  // As evaluate_script, but the script runs only when the document shown then
  // is of `origin` (its ASCII serialization; never "null"), as the document
  // itself tells in the command bridge's isolated script world, where page
  // script cannot change what it reads. The web view's URL is not enough: it
  // moves to the next page while the old document is still shown. The script
  // runs in that world too; a CustomEvent it dispatches reaches the page.
  Status evaluate_script_in_origin(const std::string& script, const std::string& origin);

  Impl& impl() { return *impl_; }

 private:
  // Queues script to the page, in the named script world (nullptr: the page's own).
  Status evaluate_in_world(std::string script, const char* world);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::platform
