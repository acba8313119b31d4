/*
 * Answers requests for the local URI scheme from the application's local_asset provider.
 * serve_local accepts only the local host with no port and asks the provider for the path. It
 * streams the returned bytes back with a content type chosen from the asset key's extension, or
 * finishes the request with a not-found error. register_local_scheme installs serve_local on the
 * web context with the App as its callback data.
 */
#include "platform/local_scheme.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/internal.h"
#include "platform/url/url.h"

namespace zelvane::platform {
namespace {

std::string content_type_for(std::string_view key) {
  // The extension is whatever follows the last dot, so "app.min.js" gives "js", and a key without
  // a dot gives an empty extension that matches no entry.
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},    {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},     {"json", "application/json"},
      {"svg", "image/svg+xml"},   {"png", "image/png"},    {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},    {"webp", "image/webp"},
      {"ico", "image/x-icon"},    {"woff2", "font/woff2"}, {"woff", "font/woff"},
      {"ttf", "font/ttf"},        {"otf", "font/otf"},     {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    // Compared ignoring ASCII case, so "INDEX.HTML" is served as text/html; anything unlisted
    // falls through to the generic binary type.
    if (g_ascii_strcasecmp(std::string(ext).c_str(), e.data()) == 0) return std::string(type);
  }
  return "application/octet-stream";
}

void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  // The path goes to the asset provider still percent-encoded: it decodes once
  // itself, and a path that names no asset (an invalid escape among them) gets
  // its fallback page rather than a load error.
  const char* text = webkit_uri_scheme_request_get_uri(request);
  const std::optional<url::Url> uri = text ? url::parse(text) : std::nullopt;
  // Any other host, an explicit port or an unparsable URI leaves asset empty and ends as not
  // found.
  const bool local_host = uri && uri->host == kLocalUriHost && !uri->port;
  const std::string path = uri ? uri->pathname() : "";
  std::optional<ShellConfig::LocalAsset> asset;
  if (local_host && app->config().local_asset) asset = app->config().local_asset(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the asset's bytes, so the stream does not depend on the asset after this
  // function returns.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(asset->key).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_local_scheme(App& app) {
  webkit_web_context_register_uri_scheme(app.impl().web_context, kLocalUriScheme.data(),
                                         serve_local, &app, nullptr);
}

}  // namespace zelvane::platform
