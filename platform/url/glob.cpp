/*
 * Matches labels against shell-style patterns. glob_match walks the pattern and the text together,
 * keeping one backtrack point for the latest '*'. It hands each '[' to match_bracket, which
 * reports whether the byte is in the set and where the pattern resumes.
 */
#include "platform/url/glob.h"

#include <optional>

namespace zelvane::url {
namespace {

// Matches one bracket expression at pattern[pi] ('[') against byte c. Returns the index just
// past the closing ']' and sets *matched, or nullopt when the expression is unterminated.
std::optional<size_t> match_bracket(std::string_view pattern, size_t pi, char c, bool* matched) {
  size_t i = pi + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // The first member may be ']' itself, so "[]a]" is the set of ']' and 'a'. A '-' just before the
  // closing ']' is literal.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    ++i;
    char hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = pattern[i + 1];
      if (hi == '\\' && i + 2 < pattern.size()) hi = pattern[++i + 1];
      i += 2;
    }
    // Bytes compare unsigned, so ranges over bytes above 0x7F follow byte order.
    auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) found = true;
  }
  if (i >= pattern.size()) return std::nullopt;
  *matched = found != negate;
  return i + 1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*': linear in practice.
  size_t pi = 0, ti = 0;
  // star_p is the pattern index of the latest '*' and star_t the text index it has absorbed up to.
  // On a mismatch the star takes one more byte and matching resumes after it; e.g. "a*b" on "axb"
  // first tries 'b' against 'x', then the star swallows 'x'.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < text.size()) {
    if (pi < pattern.size()) {
      char pc = pattern[pi];
      if (pc == '*') {
        star_p = pi++;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        auto next = match_bracket(pattern, pi, text[ti], &matched);
        // An unterminated set matches only a literal '['. A set that does not match falls through
        // to the backtrack below.
        if (!next) {
          if (text[ti] == '[') {
            ++pi;
            ++ti;
            continue;
          }
        } else if (matched) {
          pi = *next;
          ++ti;
          continue;
        }
      } else {
        // A trailing backslash has nothing to escape and matches itself.
        if (pc == '\\' && pi + 1 < pattern.size()) pc = pattern[++pi];
        if (pc == text[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace zelvane::url
