// Downloads the web view starts: the window's download handler decides the
// destination and hears of the end, with whether the whole file arrived.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/internal.h"

namespace zelvane::platform {
namespace {

Window* window_of_view(App& app, WebKitWebView* view) {
  for (auto& [label, window] : app.impl().windows) {
    if (window->impl().webview == view) return window.get();
  }
  return nullptr;
}

struct DownloadData {
  App* app;
  std::string label;
  bool failed = false;
};

// Where the web view itself would save: the XDG download folder, else the home
// folder, with the suggested name as one path component.
std::filesystem::path offered_destination(const char* suggested) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : g_get_home_dir();
  std::string name = suggested != nullptr ? suggested : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "." || name == "..") name.clear();
  return base / name;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto window = d->app->window(d->label);
  if (!window || !window->impl().options.on_download) return FALSE;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  WebKitURIRequest* request = webkit_download_get_request(download);
  event.url = request ? webkit_uri_request_get_uri(request) : "";
  event.destination = offered_destination(suggested);
  if (!window->impl().options.on_download(*window, event) || !event.destination ||
      event.destination->empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // This API level takes the destination as a file URI.
  gchar* uri = g_filename_to_uri(event.destination->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadData*>(data)->failed = true;
}

// A file URI at this API level; a plain path is taken as it is.
std::optional<std::filesystem::path> destination_of(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (destination == nullptr || *destination == '\0') return std::nullopt;
  if (g_str_has_prefix(destination, "file:")) {
    gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
    if (file == nullptr) return std::nullopt;
    std::filesystem::path path(file);
    g_free(file);
    return path;
  }
  return std::filesystem::path(destination);
}

// A Content-Encoding other than "identity".
bool content_coded(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* coding =
      headers ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return coding != nullptr && *coding != '\0' && g_ascii_strcasecmp(coding, "identity") != 0;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto window = d->app->window(d->label);
  if (!window || !window->impl().options.on_download) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::finished;
  WebKitURIRequest* request = webkit_download_get_request(download);
  event.url = request ? webkit_uri_request_get_uri(request) : "";
  event.destination = destination_of(download);
  // A body that ended before the length its response declared is not a
  // finished file, whatever the engine made of the early end. The length
  // received is counted after content decoding, the declared one before, so
  // they compare only when no content coding applies.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 declared = response ? webkit_uri_response_get_content_length(response) : 0;
  const bool short_body = declared > 0 && !content_coded(response) &&
                          webkit_download_get_received_data_length(download) < declared;
  event.success = !d->failed && !short_body;
  window->impl().options.on_download(*window, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<App*>(data);
  Window* window = window_of_view(*app, webkit_download_get_web_view(download));
  if (!window) return;
  auto* d = new DownloadData{app, window->label(), false};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(on_download_finished), d,
      [](gpointer p, GClosure*) { delete static_cast<DownloadData*>(p); }, GConnectFlags(0));
}

}  // namespace

void connect_downloads(App& app) {
  g_signal_connect(app.impl().web_context, "download-started", G_CALLBACK(on_download_started),
                   &app);
}

}  // namespace zelvane::platform
