/*
 * Derives the service's URLs from the base text fixed by the build, and decides which URLs count
 * as its own pages. Every function reparses the base through parse_or_die, so an unparsable base
 * ends the program on first use instead of giving an empty URL. The start and splash URLs are
 * resolved against a parsed base in the same way.
 */
#include "src/service_urls.h"

#include <optional>

#include "context/build_settings.h"
#include "platform/fatal.h"
#include "platform/local_scheme.h"
#include "platform/url/form_urlencoded.h"

namespace zelvane {
namespace {

// The texts parsed here are fixed by the build, so a failure is a broken build.
[[noreturn]] void fatal(std::string_view message) {
  platform::fatal(std::string(message) + ": invalid URL");
}

url::Url parse_or_die(std::string_view text, const url::Url* base, std::string_view message) {
  std::optional<url::Url> parsed = url::parse(text, base);
  if (!parsed) fatal(message);
  return *std::move(parsed);
}

std::optional<int> effective_port(const url::Url& url) {
  if (url.port) return *url.port;
  if (url.scheme == "http" || url.scheme == "ws") return 80;
  if (url.scheme == "https" || url.scheme == "wss") return 443;
  if (url.scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view host_text(const url::Url& url) {
  return url.host ? std::string_view(*url.host) : std::string_view();
}

}  // namespace

url::Url base_url() { return base_url(build_settings::quarnel_url()); }

url::Url base_url(std::string_view base_text) {
  return parse_or_die(base_text, nullptr, "QUARNEL_URL is a valid URL");
}

url::Url start_url() { return start_url(build_settings::quarnel_url()); }

url::Url start_url(std::string_view base_text) {
  const url::Url base = base_url(base_text);
  return parse_or_die(kStartPath, &base, "start URL");
}

std::string base_origin_text() { return base_origin_text(build_settings::quarnel_url()); }

std::string base_origin_text(std::string_view base_text) { return base_url(base_text).origin(); }

bool is_in_app_url(const url::Url& url) {
  return is_in_app_url(url, build_settings::quarnel_url());
}

bool is_in_app_url(const url::Url& url, std::string_view base_text) {
  const url::Url base = base_url(base_text);
  if (url.scheme != base.scheme) return false;
  if (effective_port(url) != effective_port(base)) return false;
  const std::string_view host = host_text(url);
  const std::string_view base_host = host_text(base);
  if (host != base_host && !(host.starts_with("www.") && host.substr(4) == base_host)) {
    return false;
  }
  const std::string pathname = url.pathname();
  std::string_view path = pathname;
  while (path.ends_with('/')) path.remove_suffix(1);
  return !(path.empty() || path == "/download" || path.starts_with("/download/"));
}

url::Url splash_url(std::string_view target) {
  const std::string local_base =
      std::string(platform::kLocalUriScheme) + "://" + std::string(platform::kLocalUriHost) + "/";
  // The splash page is resolved against the shell's local scheme and host, so "index.html" lands
  // at the root of that origin.
  const url::Url local = parse_or_die(local_base, nullptr, "local base");
  url::Url splash = parse_or_die(kSplashPage, &local, "splash url");
  // The encoded text holds only characters that fragment setting leaves as
  // they are, so it is stored as built.
  splash.fragment = std::string(kSplashFragmentPrefix) + url::form_urlencode_bytes(target);
  return splash;
}

}  // namespace zelvane
