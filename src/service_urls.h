// Where the service lives, which pages belong to it, and the local splash page
// that loads a target. Nothing is cached: every call parses the base text anew.
// The overloads taking `base_text` serve builds and tests aimed at other
// origins; the others use the build's QUARNEL_URL.
#pragma once

#include <string>
#include <string_view>

#include "context/manifests.h"
#include "platform/url/url.h"

namespace zelvane {

inline constexpr std::string_view kStartPath = "/channels/@me";
inline constexpr std::string_view kSplashPage = "index.html";
inline constexpr std::string_view kSplashFragmentPrefix = "to=";

// The service's origin when the build does not aim elsewhere; a build whose
// base origin differs gets the run-time permission set "site-override".
inline constexpr std::string_view kDefaultOrigin = context::kDefaultOrigin;

// The parsed base URL; an unparsable base text ends the program.
url::Url base_url();
url::Url base_url(std::string_view base_text);

// "/channels/@me" resolved against the base URL.
url::Url start_url();
url::Url start_url(std::string_view base_text);

// ASCII serialization of the base URL's origin ("null" when opaque).
std::string base_origin_text();
std::string base_origin_text(std::string_view base_text);

// Whether `url` is one of the service's own application pages: same scheme
// and effective port, the base host or "www." and the base host, and a path
// that is neither the root nor under "/download".
bool is_in_app_url(const url::Url& url);
bool is_in_app_url(const url::Url& url, std::string_view base_text);

// The splash page at the shell's local origin, whose fragment names `target`
// (form-urlencoded).
url::Url splash_url(std::string_view target);

}  // namespace zelvane
