/*
 * Parses, prints and orders semantic version values. parse_semver cuts the text at the first '+'
 * for build identifiers, then at the first '-' of what remains for pre-release identifiers, and
 * reads the three core numbers from the rest. Each step rejects the whole text on the first bad
 * piece. to_string rebuilds the text from the fields. compare orders by the numeric core and then
 * by pre-release identifiers, and never reads build.
 */
#include "context/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

namespace zelvane::context {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused: "0" parses but "01" does not.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports result_out_of_range for a number above the 64-bit maximum, so such a number
  // fails instead of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on "." and checks each identifier; numeric pre-release identifiers
// must not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // An empty part rejects "", "a..b" and a trailing "a." alike.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Only pre-release identifiers refuse leading zeros: "01" fails here but is accepted as a
    // build identifier, and "0a" passes because it is not all digits.
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Any later '+' stays in the build text and fails the identifier character check.
  size_t plus = text.find('+');
  std::string_view main_and_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
  }
  // '-' is an identifier character, so "1.0.0-rc-1" yields the single pre-release identifier
  // "rc-1".
  size_t dash = main_and_pre.find('-');
  std::string_view core = main_and_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(main_and_pre.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    core.remove_prefix(i < 2 ? dot + 1 : core.size());
  }
  return v;
}

std::string to_string(const SemVer& version) {
  std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                    std::to_string(version.patch);
  if (!version.pre_release.empty()) {
    out += '-';
    append_joined(out, version.pre_release);
  }
  if (!version.build.empty()) {
    out += '+';
    append_joined(out, version.build);
  }
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      std::is_neq(c)) {
    return c;
  }
  // A pre-release comes before the release itself.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A missing pre-release ranks higher because true <=> false is greater: 1.0.0 > 1.0.0-rc. Two
    // releases compare equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger.
      if (auto c =
              std::pair(x.size(), std::string_view(x)) <=> std::pair(y.size(), std::string_view(y));
          std::is_neq(c)) {
        return c;
      }
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; std::is_neq(c)) {
      return c;
    }
  }
  // With every shared identifier equal, the longer list wins: "alpha" < "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zelvane::context
