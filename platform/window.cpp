#include "platform/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/command_bridge_internal.h"
#include "platform/internal.h"

namespace zelvane::platform {
namespace {

const char kDestroyed[] = "window destroyed";

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

Window* window_from(gpointer data) { return static_cast<Window*>(data); }

App::Impl& app_impl(Window& w) { return w.app().impl(); }

// ---- toolkit signals

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Window& w = *window_from(data);
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  event.prevented = &prevented;
  app_impl(w).emit(w, event);
  return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  Window& w = *window_from(data);
  Window::Impl& impl = w.impl();
  // The toolkit may still signal the dying widgets; none of it may reach us.
  g_signal_handlers_disconnect_by_data(widget, data);
  if (impl.webview) {
    g_signal_handlers_disconnect_by_data(impl.webview, data);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl.webview),
                                         data);
  }
  if (impl.css) {
    gtk_style_context_remove_provider(gtk_widget_get_style_context(widget),
                                      GTK_STYLE_PROVIDER(impl.css));
    g_object_unref(impl.css);
    impl.css = nullptr;
  }
  impl.window = nullptr;
  impl.webview = nullptr;
  // The application's reference goes in window_destroyed; this one lasts
  // until the toolkit is done destroying and the loop runs again.
  std::shared_ptr<Window> keep = w.shared_from_this();
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  app_impl(w).emit(w, event);
  app_impl(w).window_destroyed(w);
  post_to_main([keep = std::move(keep)]() mutable { keep.reset(); });
}

void emit_focus_changed(gpointer data, bool focused) {
  Window& w = *window_from(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::focus_changed;
  event.focused = focused;
  app_impl(w).emit(w, event);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_focus_changed(data, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_focus_changed(data, false);
  return FALSE;
}

struct Geometry {
  int x = INT32_MIN, y = INT32_MIN, width = -1, height = -1;
};

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  Window& w = *window_from(data);
  auto* last = static_cast<Geometry*>(g_object_get_data(G_OBJECT(widget), "zelvane-geometry"));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (last && (last->width != width || last->height != height)) {
    last->width = width;
    last->height = height;
    WindowEvent event;
    event.kind = WindowEvent::Kind::resized;
    event.size = Size{uint32_t(width), uint32_t(height)};
    app_impl(w).emit(w, event);
  }
  if (last && (last->x != x || last->y != y)) {
    last->x = x;
    last->y = y;
    WindowEvent event;
    event.kind = WindowEvent::Kind::moved;
    event.x = x;
    event.y = y;
    app_impl(w).emit(w, event);
  }
  return FALSE;
}

// A maximize may not change the size the toolkit reports at once; it is a
// resize all the same.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* state, gpointer data) {
  if (!(state->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    return FALSE;
  }
  Window& w = *window_from(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  WindowEvent event;
  event.kind = WindowEvent::Kind::resized;
  event.size = Size{uint32_t(width), uint32_t(height)};
  app_impl(w).emit(w, event);
  return FALSE;
}

std::optional<url::Url> parsed_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? url::parse(uri) : std::nullopt;
}

bool is_web(const url::Url& target) { return target.scheme == "http" || target.scheme == "https"; }

// The top document's own view of where it is going. Sub-frame navigations
// look like top-frame ones at the action, so a navigation that would leave is
// held there and the top document is asked, from an isolated world of its own
// that page script cannot reach: 2 when a link or form of it was just
// activated (and not cancelled by the page) towards that URL, 1 when it has
// never held a frame (the navigation can only be its own), 0 otherwise. A
// frame removed at once may still have a navigation under way, so once one has
// been added the document counts as framed for good. Whatever the page
// does to its DOM, the answer only decides between leaving for that URL and
// letting the navigation go on, both of which the page can bring about
// itself; what leaves is always the navigation's own URL.
constexpr const char* kNavigationWorld = "zelvane-navigation";
constexpr const char* kActivationHandler = "zelvaneActivation";
constexpr size_t kChosenLinksKept = 16;

constexpr const char kNavigationWorldScript[] = R"JS((() => {
'use strict';
const doc = document;
const getAttribute = Element.prototype.getAttribute;
const hasAttribute = Element.prototype.hasAttribute;
const formAction = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, 'action').get;
const recent = [];
const submitters = new WeakMap();
const frameTags = 'iframe,frame,object,embed';
let framed = false;
const watch = new MutationObserver((records) => {
  for (const record of records) {
    for (const node of record.addedNodes) {
      if (node instanceof Element && (node.matches(frameTags) || node.querySelector(frameTags))) {
        framed = true;
        watch.disconnect();
        return;
      }
    }
  }
});
watch.observe(doc, {childList: true, subtree: true});
const withoutFragment = (text) => {
  const cut = text.indexOf('#');
  return cut < 0 ? text : text.slice(0, cut);
};
const parse = (text) => {
  try {
    return new URL(text, doc.baseURI);
  } catch (error) {
    return null;
  }
};
const attribute = (element, name) =>
    element && hasAttribute.call(element, name) ? getAttribute.call(element, name) : null;
// Whether the element's target is the top document itself.
const aimsHere = (element, override) => {
  let name = override !== null ? override : attribute(element, 'target');
  if (name === null) name = attribute(doc.querySelector('base[target]'), 'target') || '';
  name = name.trim().toLowerCase();
  return name === '' || name === '_self' || name === '_top' || name === '_parent';
};
const remember = (record) => {
  recent.push(record);
  if (recent.length > 16) recent.shift();
};
const linkOf = (event) => {
  for (const node of event.composedPath()) {
    if (node instanceof SVGAElement) return node;
    if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) &&
        hasAttribute.call(node, 'href')) {
      return node;
    }
  }
  return null;
};
const hrefOf = (link) => {
  if (!(link instanceof SVGAElement)) return withoutFragment(String(link.href));
  const url = parse(link.href.baseVal);
  return url ? withoutFragment(url.href) : '';
};
const handlers = window.webkit && window.webkit.messageHandlers;
const activations = handlers && handlers.zelvaneActivation;
const onClick = (event) => {
  const link = linkOf(event);
  const first = link ? hrefOf(link) : '';
  // A trusted activation is told to the window as it happens, ahead of the
  // page's own handlers, with the link it was on (if that link aims here), so
  // that a navigation it leads to is decided without a question to a page
  // that may be busy by then.
  if (event.isTrusted && activations) {
    activations.postMessage(link && aimsHere(link, null) ? first : '');
  }
  if (!link) return;
  remember({
    event,
    matches: (url) => aimsHere(link, null) && (url === first || url === hrefOf(link)),
  });
};
addEventListener('click', onClick, true);
addEventListener('auxclick', onClick, true);
// Every submission, form.submit() included, builds its entry list and so
// fires "formdata"; "submit" (when there is one) comes first and names the
// button.
addEventListener('submit', (event) => {
  if (event.target instanceof HTMLFormElement && event.submitter) {
    submitters.set(event.target, event.submitter);
  }
}, true);
addEventListener('formdata', (event) => {
  const form = event.target;
  if (!(form instanceof HTMLFormElement)) return;
  const submitter = submitters.get(form) || null;
  submitters.delete(form);
  const action = () => {
    const own = attribute(submitter, 'formaction');
    return parse(own !== null ? own || doc.URL : formAction.call(form));
  };
  remember({
    event: null,
    matches: (url) => {
      const to = parse(url);
      const from = action();
      return !!to && !!from && aimsHere(form, attribute(submitter, 'formtarget')) &&
             to.origin === from.origin && to.pathname === from.pathname;
    },
  });
}, true);
window.__zelvaneTopNavigation = (url) => {
  const wanted = withoutFragment(url);
  for (let i = recent.length - 1; i >= 0; --i) {
    const record = recent[i];
    if (record.event && record.event.defaultPrevented) continue;
    if (record.matches(wanted)) {
      recent.splice(i, 1);
      return 2;
    }
  }
  return framed || window.length > 0 ? 0 : 1;
};
})();
)JS";

// How long a held navigation waits for the top document's answer before it
// is let go (an embedded frame's answer), so that a page that never answers
// holds nothing for ever.
constexpr guint kTopFrameAnswerMs = 5000;

struct HeldNavigation {
  std::weak_ptr<Window> window;
  WebKitPolicyDecision* decision = nullptr;  // owned until decided
  url::Url target;
  guint timeout = 0;
};

// Decides a held navigation once, by whether it is the top frame's.
void decide_held(HeldNavigation& held, bool top) {
  if (held.decision == nullptr) return;
  WebKitPolicyDecision* decision = std::exchange(held.decision, nullptr);
  std::shared_ptr<Window> w = held.window.lock();
  bool follow = false;
  if (w && w->impl().webview) {
    const NavigationHandler& judge = w->impl().options.on_navigation;
    // An embedded frame's web load goes on, as in a browser; no frame starts
    // an external program without the user.
    follow = top ? judge(held.target) : is_web(held.target);
  }
  if (follow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  g_object_unref(decision);
}

void on_top_frame_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<HeldNavigation>> held(
      static_cast<std::shared_ptr<HeldNavigation>*>(data));
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const bool top = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value != nullptr) g_object_unref(value);
  if ((*held)->timeout != 0) g_source_remove(std::exchange((*held)->timeout, 0));
  decide_held(**held, top);
}

void hold_for_top_frame(Window& w, WebKitPolicyDecision* decision, const url::Url& target,
                        const char* uri) {
  auto held = std::make_shared<HeldNavigation>();
  held->window = w.weak_from_this();
  held->decision = WEBKIT_POLICY_DECISION(g_object_ref(decision));
  held->target = target;
  held->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kTopFrameAnswerMs,
      [](gpointer data) -> gboolean {
        auto& h = *static_cast<std::shared_ptr<HeldNavigation>*>(data);
        h->timeout = 0;
        decide_held(*h, false);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<HeldNavigation>(held),
      [](gpointer data) { delete static_cast<std::shared_ptr<HeldNavigation>*>(data); });
  const std::string script =
      "typeof __zelvaneTopNavigation === 'function' ? "
      "__zelvaneTopNavigation(" +
      nlohmann::json(std::string(uri)).dump() + ") : (window.length === 0 ? 1 : 0)";
  webkit_web_view_evaluate_javascript(w.impl().webview, script.c_str(), gssize(script.size()),
                                      kNavigationWorld, nullptr, nullptr, on_top_frame_answer,
                                      new std::shared_ptr<HeldNavigation>(std::move(held)));
}

// A top-frame load that is under way towards an address the window does not
// follow (a script's, a refresh's, a redirect's): stopped at once, whatever the
// other host does, and handed on once.
void stop_leaving_load(Window& w, WebKitWebView* view, const char* uri) {
  const WebviewWindowOptions& o = w.impl().options;
  if (!o.on_navigation || uri == nullptr || w.impl().refused_uri == uri) return;
  std::optional<url::Url> target = url::parse(uri);
  if (target && o.navigation_stays && o.navigation_stays(*target)) return;
  w.impl().refused_uri = uri;
  webkit_web_view_stop_loading(view);
  if (target) o.on_navigation(*target);
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Whether a navigation made with the user's gesture is the top document's own:
// the user's latest press was an activation there, and the navigation goes to
// a link the user activated there. A frame the page adds in answer to a click
// goes elsewhere, and a click inside a frame reports nothing.
bool take_chosen_link(Window::Impl& w, const char* uri) {
  if (!w.top_activation || uri == nullptr) return false;
  const std::string_view wanted = without_fragment(uri);
  auto found = std::find(w.chosen_links.rbegin(), w.chosen_links.rend(), wanted);
  if (found == w.chosen_links.rend()) return false;
  w.chosen_links.erase(std::next(found).base());
  w.top_activation = false;
  return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  Window& w = *window_from(data);
  const WebviewWindowOptions& o = w.impl().options;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!o.on_navigation) return FALSE;
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      std::optional<url::Url> target = parsed_uri(request);
      if (!target) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (o.navigation_stays && o.navigation_stays(*target)) return FALSE;
      // The user's own click may open a mail link from any frame, as in a browser.
      if (!is_web(*target) && webkit_navigation_action_is_user_gesture(action)) {
        if (o.on_navigation(*target)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The user's own choice in the top document leaves before any request,
      // however busy the page is by now.
      if (webkit_navigation_action_is_user_gesture(action) &&
          take_chosen_link(w.impl(), webkit_uri_request_get_uri(request))) {
        o.on_navigation(*target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      hold_for_top_frame(w, decision, *target, webkit_uri_request_get_uri(request));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::optional<url::Url> target = parsed_uri(webkit_navigation_action_get_request(action));
      // The engine never opens a window of its own.
      if (o.on_new_window && target) o.on_new_window(*target, NewWindowFeatures{});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!o.on_navigation ||
          !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        return FALSE;
      }
      // The response's own address: where any redirects ended.
      WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
      const char* uri = answer ? webkit_uri_response_get_uri(answer) : nullptr;
      std::optional<url::Url> target = uri ? url::parse(uri) : std::nullopt;
      if (uri && w.impl().refused_uri == uri) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (target && (!is_web(*target) || o.on_navigation(*target))) return FALSE;
      if (uri) w.impl().refused_uri = uri;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A top-frame http(s) load that fails before any response (a host that cannot
// be reached, a TLS failure) was never judged: judge it now, in place of the
// engine's error page. Loads we refused fail too, and are left alone.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const gchar* failing_uri, GError* error,
                        gpointer data) {
  Window& w = *window_from(data);
  const WebviewWindowOptions& o = w.impl().options;
  if (!o.on_navigation || failing_uri == nullptr || w.impl().refused_uri == failing_uri) {
    return FALSE;
  }
  if (error != nullptr &&
      (error->domain == WEBKIT_POLICY_ERROR ||
       g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))) {
    return FALSE;
  }
  std::optional<url::Url> target = url::parse(failing_uri);
  if (!target || !is_web(*target) || o.on_navigation(*target)) return FALSE;
  w.impl().refused_uri = failing_uri;
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  Window& w = *window_from(data);
  if (load == WEBKIT_LOAD_STARTED) w.impl().refused_uri.clear();
  // Only the top frame's loads are reported here, with the address they go to.
  if (load == WEBKIT_LOAD_STARTED || load == WEBKIT_LOAD_REDIRECTED) {
    stop_leaving_load(w, view, webkit_web_view_get_uri(view));
  }
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (load == WEBKIT_LOAD_FINISHED && w.app().config().report_first_load) {
    static bool reported = false;
    if (!reported) {
      reported = true;
      std::printf("ready %s\n", uri ? uri : "");
      std::fflush(stdout);
    }
  }
  if (w.impl().options.on_page_load) {
    w.impl().options.on_page_load(
        w, uri ? uri : "",
        load == WEBKIT_LOAD_STARTED ? PageLoadEvent::started : PageLoadEvent::finished);
  }
}

// The top frame's next document, as its request is about to leave: a load the
// page started reports its address here first (the view's address moves only
// at a redirect or the commit).
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer data) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  stop_leaving_load(*window_from(data), view, webkit_uri_request_get_uri(request));
}

void on_top_activation(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  Window::Impl& w = window_from(data)->impl();
  if (!w.webview) return;
  w.top_activation = true;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  char* link = jsc_value_to_string(value);
  if (link != nullptr && *link != '\0') {
    w.chosen_links.emplace_back(without_fragment(link));
    // A page's own prompt may take a while; a few choices are enough.
    if (w.chosen_links.size() > kChosenLinksKept) w.chosen_links.pop_front();
  }
  g_free(link);
}

// Every press reaches the view before the page sees it: an activation the top
// document reported earlier no longer stands for what the user does next (a
// click inside a frame reports none).
gboolean on_user_press(GtkWidget*, GdkEvent*, gpointer data) {
  window_from(data)->impl().top_activation = false;
  return FALSE;
}

struct ChosenLink {
  std::weak_ptr<Window> window;
  url::Url target;
};

void open_chosen_link(GSimpleAction*, GVariant*, gpointer data) {
  const auto& chosen = *static_cast<ChosenLink*>(data);
  std::shared_ptr<Window> w = chosen.window.lock();
  if (w && w->impl().webview) w->impl().options.on_navigation(chosen.target);
}

// "Open Link" on a link that leaves goes straight to the handler: no
// navigation starts, so nothing reaches the other site and the page's
// requests go on.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
  Window& w = *window_from(data);
  const WebviewWindowOptions& o = w.impl().options;
  if (!o.on_navigation || !webkit_hit_test_result_context_is_link(hit)) return FALSE;
  const char* uri = webkit_hit_test_result_get_link_uri(hit);
  std::optional<url::Url> target = uri ? url::parse(uri) : std::nullopt;
  if (!target || (o.navigation_stays && o.navigation_stays(*target))) return FALSE;
  const guint count = webkit_context_menu_get_n_items(menu);
  for (guint i = 0; i < count; ++i) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK) {
      continue;
    }
    GSimpleAction* action = g_simple_action_new("open-link", nullptr);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(open_chosen_link),
        new ChosenLink{w.weak_from_this(), *target},
        [](gpointer p, GClosure*) { delete static_cast<ChosenLink*>(p); }, GConnectFlags{});
    webkit_context_menu_insert(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Open _Link", nullptr),
        gint(i));
    g_object_unref(action);
    webkit_context_menu_remove(menu, item);
    break;
  }
  return FALSE;
}

PermissionAnswer ask(Window& w, PermissionKind kind) {
  return w.app().answer_permission_request(w, kind);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  Window& w = *window_from(data);
  PermissionAnswer answer = PermissionAnswer::default_answer;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) {
      answer = ask(w, PermissionKind::microphone);
      if (answer != PermissionAnswer::deny) answer = ask(w, PermissionKind::camera);
    } else if (audio) {
      answer = ask(w, PermissionKind::microphone);
    } else if (video) {
      answer = ask(w, PermissionKind::camera);
    } else {
      answer = ask(w, PermissionKind::display_capture);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::notifications);
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    answer = ask(w, PermissionKind::pointer_lock);
  } else {
    answer = ask(w, PermissionKind::other);
  }
  switch (answer) {
    case PermissionAnswer::allow:
      webkit_permission_request_allow(request);
      return TRUE;
    case PermissionAnswer::deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case PermissionAnswer::default_answer:
      return FALSE;
  }
  return FALSE;
}

// window.open() asks here without a new-window decision first; the answer is
// never a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Window& w = *window_from(data);
  const WebviewWindowOptions& o = w.impl().options;
  std::optional<url::Url> target = parsed_uri(webkit_navigation_action_get_request(action));
  if (o.on_new_window && target) o.on_new_window(*target, NewWindowFeatures{});
  return nullptr;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.rgba.size() != size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                int(image.height), int(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// ---- Window

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
App& Window::app() const { return *impl_->app; }
bool Window::alive() const {
  return query_on_main([&] { return impl_->window != nullptr; });
}

#define WINDOW_OP(body)                                     \
  query_on_main([&]() -> Status {                           \
    if (!impl_->window) return Status::failure(kDestroyed); \
    GtkWindow* win = impl_->window;                         \
    (void)win;                                              \
    body;                                                   \
    return Status();                                        \
  })

Status Window::show() { return WINDOW_OP(gtk_widget_show(GTK_WIDGET(win))); }
Status Window::hide() { return WINDOW_OP(gtk_widget_hide(GTK_WIDGET(win))); }
Status Window::minimize() { return WINDOW_OP(gtk_window_iconify(win)); }
Status Window::unminimize() { return WINDOW_OP(gtk_window_deiconify(win)); }
Status Window::maximize() { return WINDOW_OP(gtk_window_maximize(win)); }
Status Window::unmaximize() { return WINDOW_OP(gtk_window_unmaximize(win)); }
Status Window::focus() {
  return WINDOW_OP(gtk_window_present_with_time(win, gtk_get_current_event_time()));
}
Status Window::close() { return WINDOW_OP(gtk_window_close(win)); }

Status Window::start_drag() {
  return query_on_main([&]() -> Status {
    if (!impl_->window) return Status::failure(kDestroyed);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Status::failure("no pointer");
    // The request reaches us after the page saw the press; a quick click may
    // already be over, and a move begun without the button held would leave
    // the window glued to the pointer.
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(impl_->window)));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return Status();
    gtk_window_begin_move_drag(impl_->window, 1, x, y, gtk_get_current_event_time());
    return Status();
  });
}

Result<bool> Window::is_maximized() {
  return query_on_main([&]() -> Result<bool> {
    if (!impl_->window) return Result<bool>::failure(kDestroyed);
    return bool(gtk_window_is_maximized(impl_->window));
  });
}

Result<bool> Window::is_focused() {
  return query_on_main([&]() -> Result<bool> {
    if (!impl_->window) return Result<bool>::failure(kDestroyed);
    return bool(gtk_window_is_active(impl_->window));
  });
}

Result<std::string> Window::url() {
  return query_on_main([&]() -> Result<std::string> {
    if (!impl_->webview) return Result<std::string>::failure(kDestroyed);
    const char* uri = webkit_web_view_get_uri(impl_->webview);
    if (!uri) return Result<std::string>::failure("no page loaded");
    return std::string(uri);
  });
}

Status Window::navigate(const std::string& url) {
  return query_on_main([&]() -> Status {
    if (!impl_->webview) return Status::failure(kDestroyed);
    webkit_web_view_load_uri(impl_->webview, url.c_str());
    return Status();
  });
}

Result<double> Window::zoom() {
  return query_on_main([&]() -> Result<double> {
    if (!impl_->webview) return Result<double>::failure(kDestroyed);
    return webkit_web_view_get_zoom_level(impl_->webview);
  });
}

Status Window::set_zoom(double factor) {
  return query_on_main([&]() -> Status {
    if (!impl_->webview) return Status::failure(kDestroyed);
    if (!(factor > 0)) return Status::failure("invalid zoom factor");
    webkit_web_view_set_zoom_level(impl_->webview, factor);
    return Status();
  });
}

Status Window::evaluate_script(const std::string& script) {
  return evaluate_in_world(script, nullptr);
}

Status Window::evaluate_script_in_origin(const std::string& script, const std::string& origin) {
  if (origin.empty() || origin == "null") return Status::failure("no origin to deliver to");
  std::string guarded = "if (window.location.origin === ";
  guarded += nlohmann::json(origin).dump();
  guarded += ") {\n";
  guarded += script;
  guarded += "\n}";
  return evaluate_in_world(std::move(guarded), bridge_detail::kWorldName);
}

Status Window::evaluate_in_world(std::string script, const char* world) {
  // Only the main thread reads the web view; a call queued from elsewhere
  // finds out there that the window is gone.
  if (on_main_thread() && !impl_->webview) return Status::failure(kDestroyed);
  // Keeps the window alive until the queued call has run.
  run_on_main([self = shared_from_this(), script = std::move(script), world] {
    WebKitWebView* view = self->impl_->webview;
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), world, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return Status();
}

// ---- building

Result<std::shared_ptr<Window>> App::build_window(WebviewWindowOptions options) {
  return query_on_main([&]() -> Result<std::shared_ptr<Window>> {
    using R = Result<std::shared_ptr<Window>>;
    if (options.label.empty()) return R::failure("a window needs a label");
    if (impl_->windows.contains(options.label)) {
      return R::failure("a window with the label `" + options.label + "` already exists");
    }
    auto impl = std::make_unique<Window::Impl>();
    impl->app = this;
    impl->label = options.label;
    auto window = std::make_shared<Window>(std::move(impl));
    Window::Impl& w = window->impl();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.on_navigation) {
      WebKitUserScript* script = webkit_user_script_new_for_world(
          kNavigationWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kNavigationWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_in_world(
          content, kActivationHandler, kNavigationWorld);
    }
    for (const std::string& source : options.init_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    w.webview = WEBKIT_WEB_VIEW(view);
    // Page commands reach the application through the hooks it registered.
    if (const auto* bridge = try_state<CommandBridgeHooks>()) {
      install_command_bridge(w.webview, options.label, *bridge);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
    if (!options.user_agent.empty()) {
      webkit_settings_set_user_agent(settings, options.user_agent.c_str());
    }
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    if (impl_->config.mock_capture_devices) {
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
    if (options.webview_background) {
      GdkRGBA color = to_gdk(*options.webview_background);
      webkit_web_view_set_background_color(w.webview, &color);
    }

    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.window = GTK_WINDOW(toplevel);
    gtk_window_set_title(w.window, options.title.c_str());
    gtk_window_set_default_size(w.window, int(options.inner_size.width),
                                int(options.inner_size.height));
    if (options.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = int(options.min_inner_size->width);
      hints.min_height = int(options.min_inner_size->height);
      gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (GdkPixbuf* icon = pixbuf_of(impl_->config.default_window_icon)) {
      gtk_window_set_icon(w.window, icon);
      g_object_unref(icon);
    }
    if (options.background) {
      const Rgba& c = *options.background;
      char css[128];
      std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }",
                    unsigned(c.r), unsigned(c.g), unsigned(c.b), c.a / 255.0);
      w.css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel),
                                     GTK_STYLE_PROVIDER(w.css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(toplevel), view);
    gtk_widget_show(view);

    Window* self = window.get();
    g_object_set_data_full(G_OBJECT(toplevel), "zelvane-geometry", new Geometry(),
                           [](gpointer p) { delete static_cast<Geometry*>(p); });
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), self);
    g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), self);
    // After the toolkit's own handler, so that listeners asking the window see the new focus.
    g_signal_connect_after(toplevel, "focus-in-event", G_CALLBACK(on_focus_in), self);
    g_signal_connect_after(toplevel, "focus-out-event", G_CALLBACK(on_focus_out), self);
    g_signal_connect(toplevel, "configure-event", G_CALLBACK(on_configure), self);
    g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_window_state), self);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), self);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), self);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), self);
    g_signal_connect(view, "create", G_CALLBACK(on_create), self);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), self);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_press), self);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_user_press), self);
    if (options.on_navigation) {
      const std::string signal = std::string("script-message-received::") + kActivationHandler;
      g_signal_connect(webkit_web_view_get_user_content_manager(w.webview), signal.c_str(),
                       G_CALLBACK(on_top_activation), self);
    }

    const bool visible = options.visible;
    const std::string first_url = options.url;
    w.options = std::move(options);
    impl_->windows[w.label] = window;
    for (auto& plugin : impl_->plugins) plugin->on_window_created(*this, *window);
    if (!first_url.empty()) webkit_web_view_load_uri(w.webview, first_url.c_str());
    if (visible) gtk_widget_show(toplevel);
    return window;
  });
}

}  // namespace zelvane::platform
