// URL Pattern: compiling patterns and testing URLs against them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url/url.h"

namespace zelvane::url {

class UrlPattern {
 public:
  // A pattern that does not compile gives the reason.
  static platform::Result<UrlPattern> create(std::string_view pattern,
                                             std::optional<std::string_view> base = std::nullopt);
  // The permission rule's form: after the constructor string is parsed, an absent or empty
  // search becomes "*", an absent or empty hash becomes "*", and an absent or empty pathname,
  // or the pathname "/", becomes "*".
  static platform::Result<UrlPattern> create_with_wildcard_defaults(std::string_view pattern);

  // False also when `input` (or `base`) does not parse as a URL.
  bool test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
  bool test(const Url& url) const;

  // The component pattern strings after normalization.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  bool has_regexp_groups() const;

  UrlPattern(const UrlPattern&);
  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(const UrlPattern&);
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

  struct Impl;

 private:
  explicit UrlPattern(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelvane::url
