// Semantic Versioning 2.0.0 values: parsing and the canonical text form.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in
// numbers or numeric pre-release identifiers, no empty identifiers, no "v".
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order; build identifiers do not take part.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// The canonical text form, e.g. "1.4.0" or "2.0.0-rc.1+build.5".
std::string to_string(const SemVer& version);

}  // namespace zelvane::context
