// WHATWG URL parsing and serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::url {

struct Url {
  std::string scheme;  // without ':'
  std::string username, password;
  std::optional<std::string> host;  // serialized host (domain, IPv4, "[v6]", opaque, or "")
  std::optional<uint16_t> port;     // absent when default/none
  std::vector<std::string> path;    // list path (unused when opaque_path is set)
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;  // without '?' / '#'

  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The serializer; equals the URL API's href.
  std::string href() const;
  // The URL API getters, each as the URL interface of the standard returns it:
  std::string protocol() const;  // scheme + ":"
  std::string username_text() const { return username; }
  std::string password_text() const { return password; }
  std::string host_text() const;  // host[:port], "" when there is no host
  std::string hostname() const;   // host, "" when there is no host
  std::string port_text() const;  // decimal port, "" when absent
  std::string pathname() const;   // opaque path, or "/"-joined list path
  std::string search() const;     // "?" + query, "" when query is absent or empty
  std::string hash() const;       // "#" + fragment, "" when fragment is absent or empty
  // ASCII serialization of the origin, "null" when the origin is opaque.
  std::string origin() const;
};

// Parses `input` against an optional base. std::nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first; failure when either does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The URL Standard's "domain to ASCII" (UTS #46 through ICU). std::nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The URL Standard's host parser; returns the serialized host. std::nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Default port of a special scheme, std::nullopt for others.
std::optional<uint16_t> default_port(std::string_view scheme);

// UTF-8 percent-encode of `input` with the given set.
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded
};
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);
std::string percent_decode(std::string_view input);

}  // namespace zelvane::url
