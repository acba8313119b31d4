/*
 * Compiles URL patterns into per-component matchers and tests URLs against them.
 * ConstructorStringParser splits a pattern string into component strings from protocol to hash,
 * and build fills them from an optional base URL and defaults. Each component then passes through
 * tokenize, parse_pattern_string (which canonicalizes literal text through a per-component
 * encoder) and compile_component, which picks a plain literal comparison, the PositionMatcher or
 * std::regex. The eight compiled Components sit in a shared immutable Impl in protocol, username,
 * password, hostname, port, pathname, search, hash order, and test and the accessors index them by
 * that position. Errors are thrown as PatternError inside this unit and turned into a failed
 * Result by errors_as_value.
 */
#include "platform/url/url_pattern.h"

#include <unicode/uchar.h>

// GCC 12 reports a false maybe-uninitialized inside <regex> when built with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <array>
#include <functional>
#include <regex>
#pragma GCC diagnostic pop
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url_internal.h"

namespace zelvane::url {
namespace {

// Internal failure signal; never leaves this unit.
struct PatternError {
  // Human-readable reason, passed unchanged into the failed Result by errors_as_value.
  std::string message;
};

// Pattern errors raised through here unwind to errors_as_value, so the helpers in this unit need
// no error returns of their own.
[[noreturn]] void fail(std::string message) { throw PatternError{std::move(message)}; }

// ---- UTF-8 / UTF-32 ----

// The Encoding Standard's UTF-8 decoder: a byte that cannot start or continue a
// sequence becomes one U+FFFD and the next byte is read afresh, so no ASCII
// after an invalid byte is swallowed.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  char32_t cp = 0;
  int needed = 0, seen = 0;
  // Allowed range for the next continuation byte. Some lead bytes narrow it for one byte so that
  // overlong forms, surrogates and values past U+10FFFF fall out as errors.
  unsigned char lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += char32_t(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 needs a second byte of A0 or more, which rules out overlong three-byte forms; ED caps
        // it at 9F, so U+D800..U+DFFF cannot be built.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 rules out overlong four-byte forms, and F4 caps the result at U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // C0, C1, F5..FF and a stray continuation byte each become one replacement character.
        out += U'\uFFFD';
      }
      continue;
    }
    // Example: E2 82 41 gives U+FFFD and then 'A', because 41 is outside 80..BF and is not
    // consumed.
    if (b < lower || b > upper) {
      // The sequence ends here; this byte is read again as a new one.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += U'\uFFFD';
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds its low six bits; for example, C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out += cp;
      needed = seen = 0;
    }
  }
  // Input that stops mid-sequence ends with one replacement character, however many bytes are
  // missing.
  if (needed != 0) out += U'\uFFFD';
  return out;
}

// Encodes each code point as one to four UTF-8 bytes chosen by its size; for example, U+00E9
// becomes C3 A9.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Decides whether cp may appear in a :name group; first is set for the code point right after the
// colon. ASCII is checked directly: letters, '$' and '_', plus digits when not first. Other code
// points use ICU's ID_Start or ID_Continue, and ZWNJ and ZWJ are also allowed after the first.
bool is_valid_name_code_point(char32_t cp, bool first) {
  if (cp < 0x80) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_') return true;
    return !first && cp >= '0' && cp <= '9';
  }
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_START);
  return cp == 0x200C || cp == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_CONTINUE);
}

// ---- Tokenizer ----

enum class TokenType {
  kOpen,
  kClose,
  // Text between balanced parentheses, without the outer pair.
  kRegexp,
  // The name after ':', without the colon.
  kName,
  kChar,
  // The code point after a backslash, without the backslash.
  kEscapedChar,
  // Either '+' or '?'. '*' has its own type because it can also stand alone as a full wildcard.
  kOtherModifier,
  kAsterisk,
  // Always the last token that tokenize emits.
  kEnd,
  // Emitted only under Policy::kLenient, in place of a syntax error.
  kInvalidChar
};

struct Token {
  TokenType type = TokenType::kInvalidChar;
  // Offset in code points into the UTF-32 input where the token's source text starts, including
  // any leading ':', '(' or backslash. The constructor parser slices the input by this offset.
  size_t index = 0;
  std::u32string value;
};

// kStrict throws on malformed syntax; kLenient records it as a kInvalidChar token and carries on.
enum class Policy { kStrict, kLenient };

// Splits a UTF-32 pattern into tokens. index is the start of the token being built and next_index
// is the read cursor. add records the token at index and moves index to the given end, so each
// branch decides how much input its token covers. The result ends with one kEnd token whose index
// equals the input length.
std::vector<Token> tokenize(const std::u32string& input, Policy policy) {
  std::vector<Token> tokens;
  size_t index = 0, next_index = 0;
  char32_t cp = 0;
  const size_t len = input.size();
  auto get_next = [&] { cp = input[next_index++]; };
  auto seek = [&](size_t i) {
    next_index = i;
    get_next();
  };
  auto add = [&](TokenType type, size_t next_pos, size_t value_pos, size_t value_len) {
    tokens.push_back(Token{type, index, input.substr(value_pos, value_len)});
    index = next_pos;
  };
  auto add_default_len = [&](TokenType type, size_t next_pos, size_t value_pos) {
    add(type, next_pos, value_pos, next_pos - value_pos);
  };
  auto add_default = [&](TokenType type) { add_default_len(type, next_index, index); };
  // In lenient mode, the offending text from value_pos up to next_pos becomes a kInvalidChar
  // token, and scanning resumes at next_pos.
  auto error = [&](size_t next_pos, size_t value_pos) {
    if (policy == Policy::kStrict) fail("invalid pattern syntax");
    add_default_len(TokenType::kInvalidChar, next_pos, value_pos);
  };

  while (index < len) {
    seek(index);
    if (cp == '*') {
      add_default(TokenType::kAsterisk);
      continue;
    }
    if (cp == '+' || cp == '?') {
      add_default(TokenType::kOtherModifier);
      continue;
    }
    if (cp == '\\') {
      // A backslash as the last code point has nothing to escape; in lenient mode the backslash
      // alone becomes the invalid token.
      if (index == len - 1) {
        error(next_index, index);
        continue;
      }
      // The escaped code point alone becomes the token's value, while the token's index still
      // points at the backslash.
      size_t escaped_index = next_index;
      get_next();
      add_default_len(TokenType::kEscapedChar, next_index, escaped_index);
      continue;
    }
    if (cp == '{') {
      add_default(TokenType::kOpen);
      continue;
    }
    if (cp == '}') {
      add_default(TokenType::kClose);
      continue;
    }
    // A ':' is followed by the longest run of name code points. For example, ":id/" gives a kName
    // token "id" and leaves '/' for the next round. A ':' with no valid name after it is an error.
    if (cp == ':') {
      size_t name_pos = next_index, name_start = name_pos;
      while (name_pos < len) {
        seek(name_pos);
        if (!is_valid_name_code_point(cp, name_pos == name_start)) break;
        name_pos = next_index;
      }
      if (name_pos <= name_start) {
        // In lenient mode only the ':' becomes invalid, and the text after it is tokenized again
        // from name_start.
        error(name_start, index);
        continue;
      }
      add_default_len(TokenType::kName, name_pos, name_start);
      continue;
    }
    // A regexp group runs to the ')' that brings depth back to zero. Escapes are skipped in pairs,
    // any non-ASCII code point is refused, the body may not start with '?', and each nested '('
    // must be followed by '?'. On any error only the '(' is reported, and tokenizing resumes just
    // after it.
    if (cp == '(') {
      int depth = 1;
      size_t re_pos = next_index, re_start = re_pos;
      bool err = false;
      while (re_pos < len) {
        seek(re_pos);
        if (cp >= 0x80) {
          error(re_start, index);
          err = true;
          break;
        }
        if (re_pos == re_start && cp == '?') {
          error(re_start, index);
          err = true;
          break;
        }
        if (cp == '\\') {
          if (re_pos == len - 1) {
            error(re_start, index);
            err = true;
            break;
          }
          get_next();
          if (cp >= 0x80) {
            error(re_start, index);
            err = true;
            break;
          }
          re_pos = next_index;
          continue;
        }
        if (cp == ')') {
          if (--depth == 0) {
            re_pos = next_index;
            break;
          }
        } else if (cp == '(') {
          ++depth;
          if (re_pos == len - 1) {
            error(re_start, index);
            err = true;
            break;
          }
          size_t temp = next_index;
          get_next();
          if (cp != '?') {
            error(re_start, index);
            err = true;
            break;
          }
          // The '?' was only peeked at. The cursor moves back so that '?' is scanned as ordinary
          // regexp text on the next round.
          next_index = temp;
        }
        re_pos = next_index;
      }
      if (err) continue;
      if (depth != 0) {
        error(re_start, index);
        continue;
      }
      // re_pos is one past the closing ')', so the subtraction drops that parenthesis. For
      // example, "(\d+)" at offset 0 gives re_start 1, re_pos 5 and a value of three code points.
      size_t re_len = re_pos - re_start - 1;
      // "()" has an empty body and is an error.
      if (re_len == 0) {
        error(re_start, index);
        continue;
      }
      add(TokenType::kRegexp, re_pos, re_start, re_len);
      continue;
    }
    // Every other code point, such as '/', ')' or '#', becomes a one-code-point kChar token.
    add_default(TokenType::kChar);
  }
  add_default_len(TokenType::kEnd, index, index);
  return tokens;
}

// ---- Parts ----

enum class PartType { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier { kNone, kOptional, kZeroOrMore, kOneOrMore };

// One element of a compiled component. value holds the literal text for kFixedText, the regexp
// body for kRegexp, and nothing for either wildcard. name is the group name, or a decimal counter
// for an unnamed group. prefix and suffix are literal text matched around the group and repeated
// with it.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier;
  std::string name, prefix, suffix;
};

// Views of literals, so that the constants below need no dynamic initialization.
struct Options {
  // The single character that a segment wildcard may not cross; empty means there is none.
  std::string_view delimiter;
  // A character before a group that parse_pattern_string keeps as the group's prefix instead of as
  // literal text.
  std::string_view prefix;
  // When set, ASCII letters match regardless of case.
  bool ignore_case = false;
};

constexpr Options kDefaultOptions{"", "", false};
// Hostname groups stop at dots and take no automatic prefix.
constexpr Options kHostnameOptions{".", "", false};
// Pathname groups stop at '/' and absorb a '/' placed before them, as in "/:id".
constexpr Options kPathnameOptions{"/", "/", false};

using EncodingCallback = std::function<std::string(const std::string&)>;

// Backslash-escapes each ECMAScript metacharacter and '/', byte by byte. Bytes of multi-byte UTF-8
// sequences are never in the set and pass through unchanged.
std::string escape_regexp_string(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Backslash-escapes the characters that have meaning in pattern syntax, so the output reads back
// as literal text; for example, "a+b" becomes "a\+b".
std::string escape_pattern_string(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Regexp text for a segment wildcard: one or more non-delimiter characters, matched lazily. With
// pathname options this is "[^\/]+?".
std::string segment_wildcard_regexp(const Options& o) {
  return "[^" + escape_regexp_string(o.delimiter) + "]+?";
}

// kNone yields an empty string, so callers can append the result unconditionally.
const char* modifier_text(Modifier m) {
  switch (m) {
    case Modifier::kZeroOrMore:
      return "*";
    case Modifier::kOptional:
      return "?";
    case Modifier::kOneOrMore:
      return "+";
    default:
      return "";
  }
}

// Turns one pattern component into Parts using the strict tokenizer. Literal text collects in
// pending and is flushed through encode as one kFixedText part, either before a group is added or
// at the end, so adjacent literals merge. Names, regexps and '*' become group parts, and text
// inside braces becomes a group's prefix and suffix. Any token sequence that fits none of these
// throws.
std::vector<Part> parse_pattern_string(const std::string& input, const Options& options,
                                       const EncodingCallback& encode) {
  const std::vector<Token> tokens = tokenize(to_u32(input), Policy::kStrict);
  const std::string seg_re = segment_wildcard_regexp(options);
  std::vector<Part> parts;
  std::string pending;
  size_t index = 0;
  // Unnamed groups are numbered from 0 in order of appearance, and these numbers serve as their
  // names.
  int next_numeric_name = 0;

  // Returns the current token and advances only when its type matches.
  auto try_consume = [&](TokenType type) -> const Token* {
    if (tokens[index].type != type) return nullptr;
    return &tokens[index++];
  };
  auto try_consume_modifier = [&]() -> const Token* {
    if (auto t = try_consume(TokenType::kOtherModifier)) return t;
    return try_consume(TokenType::kAsterisk);
  };
  // After a name, only an explicit regexp may follow, so ":id*" reads '*' as a modifier of the
  // name. A '*' with no name before it is a full wildcard.
  auto try_consume_regexp_or_wildcard = [&](const Token* name) -> const Token* {
    auto t = try_consume(TokenType::kRegexp);
    if (!name && !t) t = try_consume(TokenType::kAsterisk);
    return t;
  };
  auto consume_required = [&](TokenType type) {
    if (!try_consume(type)) fail("invalid pattern syntax");
  };
  // Collects consecutive literal and escaped characters; used for the prefix and suffix inside
  // braces.
  auto consume_text = [&] {
    std::string result;
    while (true) {
      auto t = try_consume(TokenType::kChar);
      if (!t) t = try_consume(TokenType::kEscapedChar);
      if (!t) break;
      result += to_utf8(t->value);
    }
    return result;
  };
  // Literal text is canonicalized only here and in add_part, so encode sees whole runs of text
  // rather than single characters.
  auto flush_pending = [&] {
    if (pending.empty()) return;
    std::string encoded = encode(pending);
    pending.clear();
    parts.push_back(Part{PartType::kFixedText, encoded, Modifier::kNone, "", "", ""});
  };
  auto add_part = [&](const std::string& prefix, const Token* name_token,
                      const Token* regexp_or_wildcard, const std::string& suffix,
                      const Token* modifier_token) {
    Modifier modifier = Modifier::kNone;
    if (modifier_token) {
      if (modifier_token->value == U"?")
        modifier = Modifier::kOptional;
      else if (modifier_token->value == U"*")
        modifier = Modifier::kZeroOrMore;
      else if (modifier_token->value == U"+")
        modifier = Modifier::kOneOrMore;
    }
    // A brace group with only text and no modifier, such as "{abc}", is plain literal text and
    // joins pending.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::kNone) {
      pending += prefix;
      return;
    }
    flush_pending();
    // Text with a modifier, for example "{abc}?", becomes an optional fixed part; an empty "{}?"
    // adds nothing.
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return;
      parts.push_back(Part{PartType::kFixedText, encode(prefix), modifier, "", "", ""});
      return;
    }
    std::string regexp_value;
    // No regexp and no '*' means a segment wildcard, as in a bare ":id".
    if (!regexp_or_wildcard)
      regexp_value = seg_re;
    else if (regexp_or_wildcard->type == TokenType::kAsterisk)
      regexp_value = ".*";
    else
      regexp_value = to_utf8(regexp_or_wildcard->value);
    PartType type = PartType::kRegexp;
    // A custom regexp identical to the segment or full wildcard text is stored as that wildcard
    // type. So ":id([^\/]+?)" in a pathname compiles like ":id" and does not count as a regexp
    // group.
    if (regexp_value == seg_re) {
      type = PartType::kSegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == ".*") {
      type = PartType::kFullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token)
      name = to_utf8(name_token->value);
    else
      name = std::to_string(next_numeric_name++);
    // Names must be unique within the component, so ":a/:a" throws; the numeric names of unnamed
    // groups are included in the check.
    for (const auto& p : parts)
      if (p.name == name) fail("duplicate group name");
    // The prefix and suffix go through encode like any other literal text.
    parts.push_back(Part{type, regexp_value, modifier, name, encode(prefix), encode(suffix)});
  };

  // A literal just before a name or regexp is tried as that group's prefix. With pathname options,
  // "/:id" gives one group with prefix '/', while "-:id" leaves '-' as literal text. With hostname
  // options the prefix is empty, so every such character stays literal.
  while (index < tokens.size()) {
    const Token* char_token = try_consume(TokenType::kChar);
    const Token* name_token = try_consume(TokenType::kName);
    const Token* re_token = try_consume_regexp_or_wildcard(name_token);
    if (name_token || re_token) {
      std::string prefix = char_token ? to_utf8(char_token->value) : "";
      if (!prefix.empty() && prefix != options.prefix) {
        pending += prefix;
        prefix.clear();
      }
      flush_pending();
      const Token* modifier_token = try_consume_modifier();
      add_part(prefix, name_token, re_token, "", modifier_token);
      continue;
    }
    const Token* fixed = char_token;
    if (!fixed) fixed = try_consume(TokenType::kEscapedChar);
    if (fixed) {
      pending += to_utf8(fixed->value);
      continue;
    }
    // The form is "{prefix:name(regexp)suffix}modifier". Each piece inside the braces is optional,
    // but the closing brace is required.
    if (try_consume(TokenType::kOpen)) {
      std::string prefix = consume_text();
      name_token = try_consume(TokenType::kName);
      re_token = try_consume_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      consume_required(TokenType::kClose);
      const Token* modifier_token = try_consume_modifier();
      add_part(prefix, name_token, re_token, suffix, modifier_token);
      continue;
    }
    // Any other token reaches this point, such as a stray '}' or a modifier with nothing before
    // it. Only kEnd passes here, and consuming it ends the loop.
    flush_pending();
    consume_required(TokenType::kEnd);
  }
  return parts;
}

// Appends each piece in turn, without the temporaries a chain of `+` builds.
void append_all(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out += piece;
}

// Builds an anchored ECMAScript regexp equivalent to the parts, with one capturing group per
// non-fixed part. Each group's name is appended to *names in the same order.
std::string generate_regexp(const std::vector<Part>& parts, const Options& options,
                            std::vector<std::string>* names) {
  std::string result = "^";
  for (const auto& part : parts) {
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_regexp_string(part.value);
      } else {
        result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_text(part.modifier);
      }
      continue;
    }
    names->push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::kSegmentWildcard)
      value = segment_wildcard_regexp(options);
    else if (part.type == PartType::kFullWildcard)
      value = ".*";
    // Without affixes, a repeated group is wrapped twice so that the capture covers all
    // repetitions; for example, an unprefixed ":id+" in a pathname gives "((?:[^\/]+?)+)".
    if (part.prefix.empty() && part.suffix.empty()) {
      if (part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional)
        result += "(" + value + ")" + modifier_text(part.modifier);
      else
        result += "((?:" + value + ")" + modifier_text(part.modifier) + ")";
      continue;
    }
    const std::string pre = escape_regexp_string(part.prefix);
    const std::string suf = escape_regexp_string(part.suffix);
    // Example: "/:id?" in a pathname gives "(?:\/([^\/]+?))?", so prefix, capture and suffix are
    // optional together.
    if (part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional) {
      append_all(result, {"(?:", pre, "(", value, ")", suf, ")", modifier_text(part.modifier)});
      continue;
    }
    // A repeated group with affixes becomes the first value, then any number of
    // suffix-prefix-value runs, all inside one capture, then the suffix. For "/:id+" in a pathname
    // this is "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))"; a trailing '?' turns '+' into '*'.
    append_all(result,
               {"(?:", pre, "((?:", value, ")(?:", suf, pre, "(?:", value, "))*)", suf, ")"});
    if (part.modifier == Modifier::kZeroOrMore) result += "?";
  }
  result += "$";
  return result;
}

// True when the first code point of s could continue a name, so printing it straight after a :name
// would merge the two.
bool first_is_name_code_point(const std::string& s) {
  auto u = to_u32(s);
  return !u.empty() && is_valid_name_code_point(u[0], false);
}

// Prints parts back as pattern syntax, adding braces and escapes only where the shortest form
// would parse differently. The result becomes the component's pattern_string.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_pattern_string(part.value);
      } else {
        result += "{" + escape_pattern_string(part.value) + "}" + modifier_text(part.modifier);
      }
      continue;
    }
    // Unnamed groups have decimal names, so a leading digit means the name is not printed.
    const bool custom_name = !(part.name[0] >= '0' && part.name[0] <= '9');
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard needs braces when it is followed directly by text starting with a
    // name character, or by an unnamed group. For example, the parts :id and literal "x" print as
    // "{:id}x", because ":idx" would read back as one name.
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == Modifier::kNone && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::kFixedText)
        needs_grouping = first_is_name_code_point(next->value);
      else
        needs_grouping = next->name[0] >= '0' && next->name[0] <= '9';
    }
    // This part has no prefix, but the previous text ends with the prefix character; without
    // braces, that character would reattach to this group as its prefix.
    if (!needs_grouping && part.prefix.empty() && prev && prev->type == PartType::kFixedText &&
        !prev->value.empty() && !options.prefix.empty() && prev->value.back() == options.prefix[0])
      needs_grouping = true;
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::kRegexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::kSegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::kFullWildcard) {
      // An unnamed full wildcard prints as '*' unless it directly follows a group with no modifier
      // and has no braces or prefix; there '*' would read as that group's modifier, so "(.*)" is
      // printed. A named full wildcard always prints as ":name(.*)".
      if (!custom_name &&
          (!prev || prev->type == PartType::kFixedText || prev->modifier != Modifier::kNone ||
           needs_grouping || !part.prefix.empty()))
        result += "*";
      else
        result += "(.*)";
    }
    // A suffix that starts with a name character would merge into the name, so it is escaped;
    // suffix "x" after :id prints as "{:id\x}".
    if (part.type == PartType::kSegmentWildcard && custom_name && !part.suffix.empty() &&
        first_is_name_code_point(part.suffix))
      result += "\\";
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

// ---- Canonicalization ----

Url dummy_url() { return *parse("https://dummy.invalid/"); }

// Empty text stays empty, and so matches only an empty scheme. Otherwise the value is parsed as
// the scheme of a throwaway URL; text the parser rejects throws, and accepted text comes back in
// the parser's form.
std::string canonicalize_protocol(const std::string& value) {
  if (value.empty()) return value;
  auto url = parse(value + "://dummy.invalid/");
  if (!url) fail("invalid protocol");
  return url->scheme;
}

// Percent-encodes username and password text with the userinfo encode set.
std::string canonicalize_userinfo(const std::string& value) {
  return percent_encode(value, EncodeSet::kUserinfo);
}

// Runs the URL parser from the hostname state over a dummy URL and reads the hostname back; a
// false return becomes a pattern error.
std::string canonicalize_hostname(const std::string& value) {
  if (value.empty()) return value;
  Url url = dummy_url();
  if (!detail::basic_parse(value, nullptr, &url, detail::State::kHostname))
    fail("invalid hostname");
  return url.hostname();
}

// Allows only hex digits, brackets and colons, and folds ASCII upper case; for example,
// "[FE80::1]" becomes "[fe80::1]".
std::string canonicalize_ipv6_hostname(const std::string& value) {
  std::string result;
  for (char c : value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') fail("invalid IPv6 hostname");
    result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return result;
}

// When protocol is given, it replaces the dummy URL's scheme before the port state runs; build
// calls this without one.
std::string canonicalize_port(const std::string& value, const std::string* protocol = nullptr) {
  if (value.empty()) return value;
  Url url = dummy_url();
  if (protocol) url.scheme = *protocol;
  if (!detail::basic_parse(value, nullptr, &url, detail::State::kPort)) fail("invalid port");
  return url.port_text();
}

// Text without a leading slash is parsed as "/-" plus the text, and the two added characters are
// then cut from the result. This way a piece such as "b/c" is canonicalized as a path without
// gaining a slash. The parser's return value is ignored.
std::string canonicalize_pathname(const std::string& value) {
  if (value.empty()) return value;
  const bool leading_slash = value[0] == '/';
  std::string modified = leading_slash ? "" : "/-";
  modified += value;
  Url url = dummy_url();
  url.path.clear();
  detail::basic_parse(modified, nullptr, &url, detail::State::kPathStart);
  std::string result = url.pathname();
  if (!leading_slash) result = result.substr(std::min<size_t>(2, result.size()));
  return result;
}

// Used when the protocol pattern can match no special scheme. The dummy URL is given an empty
// opaque path and no path segments before the opaque-path state runs.
std::string canonicalize_opaque_pathname(const std::string& value) {
  if (value.empty()) return value;
  Url url = dummy_url();
  url.path.clear();
  url.opaque_path = "";
  if (!detail::basic_parse(value, nullptr, &url, detail::State::kOpaquePath))
    fail("invalid pathname");
  return url.pathname();
}

// Runs the query state on a dummy URL whose query is set to empty beforehand. The parser's result
// flag is ignored, and a missing query yields an empty string.
std::string canonicalize_search(const std::string& value) {
  if (value.empty()) return value;
  Url url = dummy_url();
  url.query = "";
  detail::basic_parse(value, nullptr, &url, detail::State::kQuery);
  return url.query.value_or("");
}

// Same approach as canonicalize_search, using the fragment state and the fragment field.
std::string canonicalize_hash(const std::string& value) {
  if (value.empty()) return value;
  Url url = dummy_url();
  url.fragment = "";
  detail::basic_parse(value, nullptr, &url, detail::State::kFragment);
  return url.fragment.value_or("");
}

// ---- URLPatternInit ----

struct Init {
  // Absent and empty are different. An absent field later becomes '*', while an empty one compiles
  // to a pattern that matches only the empty string.
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
      base_url;
};

// Index order matches UrlPattern::Impl::components, with protocol at 0 through hash at 7; base_url
// has no index.
std::optional<std::string>* field(Init& init, int i) {
  std::array<std::optional<std::string>*, 8> f = {&init.protocol, &init.username, &init.password,
                                                  &init.hostname, &init.port,     &init.pathname,
                                                  &init.search,   &init.hash};
  return f[i];
}

// A pathname pattern is absolute if it starts with '/', or with an escaped or braced slash such as
// "\/" or "{/".
bool is_absolute_pathname_pattern(const std::string& in) {
  if (in.empty()) return false;
  if (in[0] == '/') return true;
  if (in.size() < 2) return false;
  return (in[0] == '\\' || in[0] == '{') && in[1] == '/';
}

// Processing for type "pattern": values pass through unchanged apart from the stripping.
Init process_init_for_pattern(const Init& init) {
  Init result;
  std::optional<Url> base;
  // A base URL supplies a component only while every earlier one, from protocol on, is absent. For
  // example, a given pathname with no protocol, hostname or port takes those three from the base,
  // but not its search or hash. Username and password are never taken from the base, and base
  // values other than the port are escaped so they match literally.
  if (init.base_url) {
    base = parse(*init.base_url);
    if (!base) fail("invalid base URL");
    if (!init.protocol) result.protocol = escape_pattern_string(base->scheme);
    if (!init.protocol && !init.hostname) result.hostname = escape_pattern_string(base->hostname());
    if (!init.protocol && !init.hostname && !init.port) result.port = base->port_text();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = escape_pattern_string(base->pathname());
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
      result.search = escape_pattern_string(base->query.value_or(""));
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
        !init.hash)
      result.hash = escape_pattern_string(base->fragment.value_or(""));
  }
  if (init.protocol) {
    std::string p = *init.protocol;
    // A trailing ':' is dropped, so "https:" and "https" give the same protocol.
    if (!p.empty() && p.back() == ':') p.pop_back();
    result.protocol = p;
  }
  if (init.username) result.username = init.username;
  if (init.password) result.password = init.password;
  if (init.hostname) result.hostname = init.hostname;
  if (init.port) result.port = init.port;
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is joined to the base path up to and including its last '/'; for
    // example, base "/a/b" with "c" gives "/a/c". This is skipped when the base has an opaque
    // path.
    if (base && !base->opaque_path && !is_absolute_pathname_pattern(pathname)) {
      std::string base_path = escape_pattern_string(base->pathname());
      size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    result.pathname = pathname;
  }
  if (init.search) {
    std::string s = *init.search;
    // A leading '?' or '#' is the separator, not part of the pattern.
    if (!s.empty() && s[0] == '?') s.erase(0, 1);
    result.search = s;
  }
  if (init.hash) {
    std::string s = *init.hash;
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    result.hash = s;
  }
  return result;
}

// ---- Components ----

bool ascii_equal(std::string_view a, std::string_view b, bool ignore_case) {
  // With ignore_case, only ASCII A-Z are folded; all other bytes, including UTF-8 sequences, must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (ignore_case) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    }
    if (x != y) return false;
  }
  return true;
}

// Matching without a regex engine for part lists that hold no custom regexp: the set of input
// positions reachable after each part, computed in linear passes. std::regex recurses once per
// input character, which a long URL turns into a stack overflow.
class PositionMatcher {
 public:
  // Keeps a reference to options, so the matcher must not outlive the Component that owns them.
  PositionMatcher(std::string_view input, const Options& options)
      : in_(input), n_(input.size()), options_(options) {}

  // r is the set of input positions that the parts so far can reach, as one flag for each position
  // from 0 to n. It starts as {0}, each part maps it forward, and the input matches when position
  // n is reachable after the last part. An empty set ends the run early.
  bool run(const std::vector<Part>& parts) const {
    Set r(n_ + 1, 0);
    r[0] = 1;
    for (const Part& p : parts) {
      r = apply(r, p);
      if (empty(r)) return false;
    }
    return r[n_] != 0;
  }

 private:
  using Set = std::vector<unsigned char>;

  static bool empty(const Set& s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == 0; });
  }
  static void unite(Set& a, const Set& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
  }

  bool equal_at(size_t pos, std::string_view text) const {
    return pos + text.size() <= n_ &&
           ascii_equal(in_.substr(pos, text.size()), text, options_.ignore_case);
  }

  // Moves each reachable position p at which text occurs to p plus the text length. For example,
  // input "/foo" with r = {0} and text "/f" gives {2}; empty text leaves r as it is.
  Set fixed(const Set& r, std::string_view text) const {
    if (text.empty()) return r;
    Set out(n_ + 1, 0);
    for (size_t p = 0; p + text.size() <= n_; ++p)
      if (r[p] && equal_at(p, text)) out[p + text.size()] = 1;
    return out;
  }
  // Matches one or more non-delimiter characters. Scanning left to right, a run starts at any
  // reachable position, each later non-delimiter character ends a match, and a delimiter stops the
  // run. For example, "a/b" with delimiter '/' and r = {0} gives {1}; with no delimiter, a run
  // continues to the end.
  Set segment(const Set& r) const {
    Set out(n_ + 1, 0);
    bool active = false;
    const char delim = options_.delimiter.empty() ? '\0' : options_.delimiter[0];
    const bool has_delim = !options_.delimiter.empty();
    for (size_t i = 0; i < n_; ++i) {
      if (r[i]) active = true;
      if (has_delim && in_[i] == delim)
        active = false;
      else if (active)
        out[i + 1] = 1;
    }
    return out;
  }
  // Matches any number of characters, including none: every position at or after the first
  // reachable one becomes reachable.
  Set full(const Set& r) const {
    Set out(n_ + 1, 0);
    bool active = false;
    for (size_t i = 0; i <= n_; ++i) {
      active = active || r[i];
      out[i] = active;
    }
    return out;
  }
  // The default case handles fixed text; compile_component uses the regex path whenever a kRegexp
  // part exists.
  Set inner(const Set& r, const Part& p) const {
    switch (p.type) {
      case PartType::kSegmentWildcard:
        return segment(r);
      case PartType::kFullWildcard:
        return full(r);
      default:
        return fixed(r, p.value);
    }
  }
  // Everything reachable by zero or more applications of `step`.
  template <typename Step>
  Set closure(const Set& r, Step step) const {
    Set acc = r, frontier = r;
    // frontier holds only positions first reached in the last round. The loop therefore stops,
    // after at most n + 1 rounds, once a step adds nothing new.
    while (!empty(frontier)) {
      Set next = step(frontier);
      for (size_t i = 0; i <= n_; ++i) {
        next[i] = next[i] && !acc[i];
        acc[i] |= next[i];
      }
      frontier = std::move(next);
    }
    return acc;
  }

  // Prefix, inner and suffix are applied once; '?' also keeps r. For '+' or '*' the shape is
  // prefix, value, then any number of (suffix, prefix, value), then suffix, and '*' also keeps r.
  Set apply(const Set& r, const Part& p) const {
    const bool fixed_text = p.type == PartType::kFixedText;
    // Fixed parts are matched by their value alone.
    const std::string_view pre = fixed_text ? std::string_view() : std::string_view(p.prefix);
    const std::string_view suf = fixed_text ? std::string_view() : std::string_view(p.suffix);
    auto once = [&](const Set& s) { return fixed(inner(fixed(s, pre), p), suf); };
    if (p.modifier == Modifier::kNone) return once(r);
    if (p.modifier == Modifier::kOptional) {
      Set out = once(r);
      unite(out, r);
      return out;
    }
    Set out;
    if (pre.empty() && suf.empty()) {
      auto step = [&](const Set& s) { return inner(s, p); };
      // closure(step(r)) starts after one application, which gives one-or-more; '*' adds r back
      // below.
      out = closure(step(r), step);
    } else {
      Set first = inner(fixed(r, pre), p);
      auto step = [&](const Set& s) { return inner(fixed(fixed(s, suf), pre), p); };
      out = fixed(closure(first, step), suf);
    }
    if (p.modifier == Modifier::kZeroOrMore) unite(out, r);
    return out;
  }

  std::string_view in_;
  size_t n_;
  const Options& options_;
};

// Inputs longer than this are not given to std::regex (custom regexp groups only).
constexpr size_t kMaxRegexInput = 4096;

// A compiled component. matches tries, in order: the literal comparison when simple is set, the
// PositionMatcher when no regex was built, and std::regex otherwise. pattern_string is the
// normalized pattern text that UrlPattern's accessors return.
struct Component {
  std::string pattern_string;
  std::vector<Part> parts;
  Options options;
  std::optional<std::regex> regex;  // only when a part holds a custom regexp
  bool has_regexp_groups = false;
  // Fixed text only, or fixed text followed by one unmodified "*": a plain comparison.
  bool simple = false;
  std::string literal;
  // Set when the literal is followed by an unmodified '*' with no suffix, so the literal is
  // compared only as a prefix of the input.
  bool trailing_wildcard = false;

  bool matches(std::string_view input) const {
    if (simple) {
      // Example: literal "/foo/" with trailing_wildcard accepts "/foo/bar" and "/foo/", but not
      // "/foo".
      if (input.size() < literal.size() || (!trailing_wildcard && input.size() != literal.size()))
        return false;
      return ascii_equal(input.substr(0, literal.size()), literal, options.ignore_case);
    }
    if (!regex) return PositionMatcher(input, options).run(parts);
    // Longer inputs count as no match for components with a custom regexp.
    if (input.size() > kMaxRegexInput) return false;
    try {
      // Although this is a search, the generated regexp is anchored with ^ and $, so the whole
      // input must match.
      return std::regex_search(input.begin(), input.end(), *regex);
    } catch (const std::regex_error&) {
      return false;  // the engine's complexity limit counts as no match
    }
  }
};

// The standard compiles with the "v" flag, where an escaped letter must be a defined escape;
// the regex engine here would read "\\H" as a plain "H".
void check_unicode_mode_escapes(const std::string& re) {
  // Escapes are consumed in pairs, so an escaped backslash followed by 'H' passes, while a
  // backslash directly before 'H' throws; non-letter escapes such as "\." always pass.
  for (size_t i = 0; i + 1 < re.size(); ++i) {
    if (re[i] != '\\') continue;
    char e = re[++i];
    bool letter = (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
    if (letter && std::string_view("dDwWsSbBfnrtvcxukpP").find(e) == std::string_view::npos)
      fail("invalid escape in regular expression");
  }
}

// What JavaScript's regular-expression grammar (with the "v" flag) refuses and
// std::regex would take: a quantifier with nothing to repeat (at the start, after
// "(", "|" or an assertion), a quantifier after a quantifier other than one lazy
// "?", "{" or "}" that is no quantifier, a bad "{n,m}", an unbalanced ")" or "]".
// Stacked quantifiers would otherwise backtrack without end.
void check_regexp_syntax(const std::string& re) {
  // Records what a quantifier would apply to: nothing, an atom, a quantifier, or a quantifier
  // already made lazy by '?'.
  enum class Prev { kNothing, kAtom, kQuantifier, kLazy };
  Prev prev = Prev::kNothing;
  int groups = 0;
  std::vector<bool> assertions;  // of the open groups
  auto quantifier = [&] {
    if (prev == Prev::kNothing) fail("nothing to repeat in regular expression");
    if (prev != Prev::kAtom) fail("quantifier after a quantifier in regular expression");
    prev = Prev::kQuantifier;
  };
  // Reads a run of decimal digits at i and advances past it. Only the first 18 digits are
  // converted, which keeps std::stoull within range.
  auto digits = [&](size_t& i) {
    const size_t from = i;
    while (i < re.size() && re[i] >= '0' && re[i] <= '9') ++i;
    if (i == from) return std::optional<unsigned long long>();
    return std::optional<unsigned long long>(
        std::stoull(re.substr(from, std::min<size_t>(i - from, 18))));
  };
  for (size_t i = 0; i < re.size();) {
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 >= re.size()) fail("\\ at end of regular expression");
      const char e = re[i + 1];
      // \b and \B are assertions, so nothing may be repeated right after them.
      prev = (e == 'b' || e == 'B') ? Prev::kNothing : Prev::kAtom;
      i += 2;
    } else if (c == '[') {
      // A class, whose sets nest under the "v" flag.
      int depth = 0;
      // The first pass sees the opening '[' and sets depth to 1. Escaped characters are skipped,
      // and the class ends at the ']' that brings depth back to zero, as in "[a[b]]".
      for (; i < re.size(); ++i) {
        if (re[i] == '\\') {
          ++i;
        } else if (re[i] == '[') {
          ++depth;
        } else if (re[i] == ']' && --depth == 0) {
          break;
        }
      }
      if (i >= re.size()) fail("unterminated character class in regular expression");
      ++i;
      prev = Prev::kAtom;
    } else if (c == '(') {
      ++groups;
      ++i;
      bool assertion = false;
      // Group kinds after "(?" are checked here. Lookaheads and lookbehinds are assertions, while
      // "(?:" and named groups "(?<name>" are atoms once closed; anything else throws. i ends just
      // past the group's opening syntax.
      if (i < re.size() && re[i] == '?') {
        const std::string_view rest = std::string_view(re).substr(i + 1);
        if (rest.starts_with('=') || rest.starts_with('!')) {
          assertion = true;
          i += 2;
        } else if (rest.starts_with("<=") || rest.starts_with("<!")) {
          assertion = true;
          i += 3;
        } else if (rest.starts_with(':')) {
          i += 2;
        } else if (rest.starts_with('<') && rest.find('>') != std::string_view::npos) {
          // Skips to one past the '>' that ends the group name; rest starts one position after i.
          i += 1 + rest.find('>') + 1;
        } else {
          fail("invalid group in regular expression");
        }
      }
      // A lookaround cannot be repeated.
      assertions.push_back(assertion);
      prev = Prev::kNothing;
    } else if (c == ')') {
      if (groups == 0) fail("unmatched ) in regular expression");
      --groups;
      // Closing an assertion leaves nothing to repeat, so "(?=a)*" throws.
      const bool assertion = assertions.back();
      assertions.pop_back();
      prev = assertion ? Prev::kNothing : Prev::kAtom;
      ++i;
    } else if (c == '|' || c == '^' || c == '$') {
      // A new alternative, or an assertion: nothing to repeat yet.
      prev = Prev::kNothing;
      ++i;
    } else if (c == '*' || c == '+') {
      quantifier();
      ++i;
    } else if (c == '?') {
      // A '?' right after a quantifier makes it lazy instead of repeating it.
      if (prev == Prev::kQuantifier) {
        prev = Prev::kLazy;
      } else {
        quantifier();
      }
      ++i;
    } else if (c == '{') {
      ++i;
      // A '{' must form {n}, {n,} or {n,m} with m >= n, and an open upper bound is stored as the
      // largest value. For example, "a{2,1}" throws as out of order, and "a{,3}" throws as a lone
      // '{'.
      const auto low = digits(i);
      std::optional<unsigned long long> high = low;
      if (low && i < re.size() && re[i] == ',') {
        ++i;
        high = digits(i);
        if (!high) high = std::numeric_limits<unsigned long long>::max();
      }
      if (!low || i >= re.size() || re[i] != '}') fail("lone { in regular expression");
      if (*high < *low) fail("numbers out of order in {} quantifier in regular expression");
      ++i;
      quantifier();
    } else if (c == '}' || c == ']') {
      // Closing braces and brackets are consumed by the branches that open them, so a bare one is
      // unbalanced.
      fail(std::string("lone ") + c + " in regular expression");
    } else {
      prev = Prev::kAtom;
      ++i;
    }
  }
  // Every '(' needs a matching ')'.
  if (groups != 0) fail("unterminated group in regular expression");
}

// Parses a component, prints its normalized pattern string, validates each custom regexp and picks
// the matching strategy. The regexp text is generated for every component, but it is compiled only
// when a kRegexp part exists and the parts are not a plain literal.
Component compile_component(const std::string& input, const EncodingCallback& encode,
                            const Options& options) {
  std::vector<Part> parts = parse_pattern_string(input, options, encode);
  Component c;
  c.options = options;
  std::vector<std::string> names;
  const std::string re = generate_regexp(parts, options, &names);
  c.pattern_string = generate_pattern_string(parts, options);
  for (const auto& p : parts) {
    if (p.type != PartType::kRegexp) continue;
    c.has_regexp_groups = true;
    check_unicode_mode_escapes(p.value);
    check_regexp_syntax(p.value);
  }

  c.simple = true;
  for (size_t i = 0; i < parts.size() && c.simple; ++i) {
    const Part& p = parts[i];
    if (p.type == PartType::kFixedText && p.modifier == Modifier::kNone) {
      c.literal += p.value;
    } else if (p.type == PartType::kFullWildcard && p.modifier == Modifier::kNone &&
               p.suffix.empty() && i + 1 == parts.size()) {
      // The wildcard's prefix is literal text that must come before the span the wildcard covers.
      c.literal += p.prefix;
      c.trailing_wildcard = true;
    } else {
      c.simple = false;
    }
  }
  if (c.simple) return c;
  // Parts are kept only for the matchers that walk them.
  c.literal.clear();
  c.parts = std::move(parts);
  if (!c.has_regexp_groups) return c;
  try {
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    // The whole anchored regexp is compiled, and case folding follows the options. Errors from
    // std::regex become pattern errors.
    c.regex.emplace(re, flags);
  } catch (const std::regex_error&) {
    fail("invalid regular expression in pattern");
  }
  return c;
}

// Runs the compiled protocol component against each special scheme name. So a protocol pattern
// such as '*' or "http{s}?" counts as special.
bool protocol_matches_special_scheme(const Component& protocol) {
  static constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                                      "https", "ws",   "wss"};
  return std::ranges::any_of(kSpecialSchemes,
                             [&](std::string_view s) { return protocol.matches(s); });
}

// ---- Constructor string parser ----

enum class CState {
  kInit,
  kProtocol,
  kAuthority,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash,
  kDone
};

// Splits a full pattern string into component strings. It walks lenient tokens with one state per
// component. component_start_ marks the first token of the current component, and change_state
// stores the input text from there up to the current token into that component's field. Tokens
// inside braces never cause a transition, and some states rewind to the component start to rescan
// once the shape of the input is known.
class ConstructorStringParser {
 public:
  // input_ must be set before tokens_ is built from it, and the member order below makes that
  // happen.
  explicit ConstructorStringParser(std::string_view input)
      : input_(to_u32(input)), tokens_(tokenize(input_, Policy::kLenient)) {}

  Init parse() {
    while (token_index_ < tokens_.size()) {
      // Reset each round; change_state and rewind set it to 0 so the cursor stays where they put
      // it.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::kEnd) {
        // There was no ':' before the end, so the input has no protocol. The whole input is then a
        // relative pattern that starts with a pathname, search or hash, chosen by its first token.
        if (state_ == CState::kInit) {
          rewind();
          if (is_hash_prefix())
            change_state(CState::kHash, 1);
          else if (is_search_prefix())
            change_state(CState::kSearch, 1);
          else
            change_state(CState::kPathname, 0);
          token_index_ += token_increment_;
          continue;
        }
        // The end was reached while looking for '@' or a path, so the whole authority is a
        // hostname and is rescanned from its start.
        if (state_ == CState::kAuthority) {
          rewind_and_set_state(CState::kHostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(CState::kDone, 0);
        break;
      }
      // Brace groups are counted and their contents skipped, so "{:a}" or "{?}" never splits a
      // component. The closing brace itself still reaches the state switch.
      if (tokens_[token_index_].type == TokenType::kOpen) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::kClose) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case CState::kInit:
          // A ':' outside braces means the input begins with a protocol, so it is rescanned from
          // the start as one.
          if (is_char(token_index_, U':')) rewind_and_set_state(CState::kProtocol);
          break;
        case CState::kProtocol:
          if (is_char(token_index_, U':')) {
            compute_protocol_matches_special_scheme();
            CState next = CState::kPathname;
            int skip = 1;
            // "://" always leads to the authority. A protocol pattern that can match a special
            // scheme goes there even without the slashes, as in "https:host".
            if (is_char(token_index_ + 1, U'/') && is_char(token_index_ + 2, U'/')) {
              next = CState::kAuthority;
              skip = 3;
            } else if (protocol_matches_special_) {
              next = CState::kAuthority;
            }
            change_state(next, skip);
          }
          break;
        case CState::kAuthority:
          // The authority is only scanned ahead here. An '@' means userinfo comes first; otherwise
          // '/', '?' or '#' ends a hostname. Both cases rewind to the authority start.
          if (is_char(token_index_, U'@'))
            rewind_and_set_state(CState::kUsername);
          else if (is_char(token_index_, U'/') || is_search_prefix() || is_hash_prefix())
            rewind_and_set_state(CState::kHostname);
          break;
        case CState::kUsername:
          if (is_char(token_index_, U':'))
            change_state(CState::kPassword, 1);
          else if (is_char(token_index_, U'@'))
            change_state(CState::kHostname, 1);
          break;
        case CState::kPassword:
          if (is_char(token_index_, U'@')) change_state(CState::kHostname, 1);
          break;
        case CState::kHostname:
          // Colons inside [...] belong to an IPv6 address, so ipv6_depth_ controls the move to the
          // port.
          if (is_char(token_index_, U'['))
            ++ipv6_depth_;
          else if (is_char(token_index_, U']'))
            --ipv6_depth_;
          else if (is_char(token_index_, U':') && ipv6_depth_ == 0)
            change_state(CState::kPort, 1);
          else if (is_char(token_index_, U'/'))
            change_state(CState::kPathname, 0);
          else if (is_search_prefix())
            change_state(CState::kSearch, 1);
          else if (is_hash_prefix())
            change_state(CState::kHash, 1);
          break;
        case CState::kPort:
          if (is_char(token_index_, U'/'))
            change_state(CState::kPathname, 0);
          else if (is_search_prefix())
            change_state(CState::kSearch, 1);
          else if (is_hash_prefix())
            change_state(CState::kHash, 1);
          break;
        case CState::kPathname:
          if (is_search_prefix())
            change_state(CState::kSearch, 1);
          else if (is_hash_prefix())
            change_state(CState::kHash, 1);
          break;
        case CState::kSearch:
          if (is_hash_prefix()) change_state(CState::kHash, 1);
          break;
        case CState::kHash:
        case CState::kDone:
          break;
      }
      token_index_ += token_increment_;
    }
    // When a hostname is given, an absent port becomes empty instead of staying absent, which
    // build would turn into '*'.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  // Out-of-range indexes read the final kEnd token, which is never a char, so lookahead such as
  // token_index_ + 2 simply fails near the end.
  const Token& safe_token(size_t i) const {
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Invalid characters count as chars here. For example, in "a.com:8080" the ':' has no name after
  // it and is tokenized as kInvalidChar, yet it still starts the port.
  bool is_char(size_t i, char32_t value) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar ||
           t.type == TokenType::kInvalidChar;
  }
  // '?' is tokenized as a modifier. It starts the search unless it follows a name, regexp, closing
  // brace or '*', where it modifies that group. So "/:id?" keeps an optional name, while "/p?q"
  // starts a search.
  bool is_search_prefix() const {
    if (is_char(token_index_, U'?')) return true;
    if (tokens_[token_index_].value != U"?") return false;
    if (token_index_ == 0) return true;
    TokenType prev = safe_token(token_index_ - 1).type;
    return !(prev == TokenType::kName || prev == TokenType::kRegexp || prev == TokenType::kClose ||
             prev == TokenType::kAsterisk);
  }
  bool is_hash_prefix() const { return is_char(token_index_, U'#'); }

  // Input text from the token at component_start_ up to the current token, using token indexes as
  // code-point offsets into input_.
  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    size_t start = safe_token(component_start_).index;
    return to_utf8(std::u32string_view(input_).substr(start, token.index - start));
  }

  // Compiles the protocol text seen so far as a pattern to decide whether it can match a special
  // scheme; a protocol that fails to compile throws here.
  void compute_protocol_matches_special_scheme() {
    Component c =
        compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
    // Set once and never cleared; change_state and the ':' branch read it afterwards.
    if (protocol_matches_special_scheme(c)) protocol_matches_special_ = true;
  }

  std::optional<std::string>* state_field(CState s) {
    switch (s) {
      case CState::kProtocol:
        return &result_.protocol;
      case CState::kUsername:
        return &result_.username;
      case CState::kPassword:
        return &result_.password;
      case CState::kHostname:
        return &result_.hostname;
      case CState::kPort:
        return &result_.port;
      case CState::kPathname:
        return &result_.pathname;
      case CState::kSearch:
        return &result_.search;
      case CState::kHash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }

  // Stores the component being left, then fills skipped components with empty text so they match
  // literally instead of becoming '*'. A hostname is filled when jumping from before the host to a
  // later part. A pathname is filled, as '/' if the protocol is special, when jumping to search or
  // hash, and a search when jumping to hash.
  void change_state(CState next, int skip) {
    if (auto f = state_field(state_)) *f = make_component_string();
    if (state_ != CState::kInit && next != CState::kDone) {
      const bool before_host = state_ == CState::kProtocol || state_ == CState::kAuthority ||
                               state_ == CState::kUsername || state_ == CState::kPassword;
      if (before_host &&
          (next == CState::kPort || next == CState::kPathname || next == CState::kSearch ||
           next == CState::kHash) &&
          !result_.hostname)
        result_.hostname = "";
      const bool before_path =
          before_host || state_ == CState::kHostname || state_ == CState::kPort;
      if (before_path && (next == CState::kSearch || next == CState::kHash) && !result_.pathname)
        result_.pathname = protocol_matches_special_ ? "/" : "";
      if ((before_path || state_ == CState::kPathname) && next == CState::kHash && !result_.search)
        result_.search = "";
    }
    state_ = next;
    // Moves skip tokens ahead and starts the next component there; token_increment_ is zeroed so
    // the main loop does not step again.
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }
  // Rescans the current component from its first token.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(CState s) {
    rewind();
    state_ = s;
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  Init result_;
  // token_increment_ is how far the main loop advances after handling the current token.
  size_t component_start_ = 0, token_index_ = 0, token_increment_ = 1;
  // group_depth_ counts open braces, and ipv6_depth_ counts open '[' in the hostname.
  int group_depth_ = 0, ipv6_depth_ = 0;
  bool protocol_matches_special_ = false;
  CState state_ = CState::kInit;
};

// A hostname pattern is IPv6 if it starts with '[', or with an escaped or braced '['.
bool is_ipv6_hostname_pattern(const std::string& in) {
  if (in.size() < 2) return false;
  if (in[0] == '[') return true;
  return (in[0] == '{' || in[0] == '\\') && in[1] == '[';
}

// kWildcard turns an absent or empty pathname, search or hash into '*' before processing, and does
// the same for a pathname of just '/'.
enum class Defaults { kStandard, kWildcard };

}  // namespace

// Immutable after build and shared by copies of UrlPattern through a shared_ptr to const.
struct UrlPattern::Impl {
  std::array<Component, 8> components;  // protocol .. hash
};

namespace {

// Builds the eight components. It splits the pattern, applies defaults and the base, and fills any
// still-absent component with '*'. It then drops a port equal to the special scheme's default and
// compiles each component with its encoder and options. A relative pattern without a base throws.
std::shared_ptr<const UrlPattern::Impl> build(std::string_view pattern,
                                              std::optional<std::string_view> base,
                                              bool ignore_case, Defaults defaults) {
  Init init = ConstructorStringParser(pattern).parse();
  if (!base && !init.protocol) fail("a relative pattern needs a base URL");
  if (base) init.base_url = std::string(*base);
  if (defaults == Defaults::kWildcard) {
    if (!init.search || init.search->empty()) init.search = "*";
    if (!init.hash || init.hash->empty()) init.hash = "*";
    if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
  }
  Init processed = process_init_for_pattern(init);
  // Only the eight component fields are filled; base_url is left as it is.
  for (int i = 0; i < 8; ++i)
    if (!*field(processed, i)) *field(processed, i) = "*";
  // A port pattern equal, in decimal, to the default port of a special protocol becomes empty.
  if (detail::is_special_scheme(*processed.protocol)) {
    auto port = default_port(*processed.protocol);
    if (port && *processed.port == std::to_string(*port)) processed.port = "";
  }
  auto impl = std::make_shared<UrlPattern::Impl>();
  auto& c = impl->components;
  c[0] = compile_component(*processed.protocol, canonicalize_protocol, kDefaultOptions);
  c[1] = compile_component(*processed.username, canonicalize_userinfo, kDefaultOptions);
  c[2] = compile_component(*processed.password, canonicalize_userinfo, kDefaultOptions);
  // Bracketed hostnames go through the IPv6 encoder, which checks characters only; other hostnames
  // go through the URL hostname parser.
  if (is_ipv6_hostname_pattern(*processed.hostname))
    c[3] = compile_component(*processed.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
  else
    c[3] = compile_component(*processed.hostname, canonicalize_hostname, kHostnameOptions);
  // Wrapped in a lambda because canonicalize_port has a second, defaulted parameter, which a
  // std::function taking one string cannot bind directly.
  c[4] = compile_component(
      *processed.port, [](const std::string& v) { return canonicalize_port(v); }, kDefaultOptions);
  Options compile_options = kDefaultOptions;
  compile_options.ignore_case = ignore_case;
  // The pathname's handling follows the compiled protocol. If it can match any special scheme,
  // groups stop at '/' and paths are canonicalized as hierarchical; otherwise the path is opaque.
  // Case folding applies only to pathname, search and hash.
  if (protocol_matches_special_scheme(c[0])) {
    Options path_options = kPathnameOptions;
    path_options.ignore_case = ignore_case;
    c[5] = compile_component(*processed.pathname, canonicalize_pathname, path_options);
  } else {
    c[5] = compile_component(*processed.pathname, canonicalize_opaque_pathname, compile_options);
  }
  c[6] = compile_component(*processed.search, canonicalize_search, compile_options);
  c[7] = compile_component(*processed.hash, canonicalize_hash, compile_options);
  return impl;
}

}  // namespace

// Takes shared ownership; the copies below share the same compiled Impl.
UrlPattern::UrlPattern(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
UrlPattern::UrlPattern(const UrlPattern&) = default;
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(const UrlPattern&) = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

namespace {

// A pattern that does not compile is a value for the caller, never an exception.
template <class Make>
platform::Result<UrlPattern> errors_as_value(const Make& make) {
  try {
    return make();
  } catch (const PatternError& e) {
    return platform::Result<UrlPattern>::failure(e.message);
  } catch (const std::exception& e) {
    // Any other standard exception is reported with its what() text.
    return platform::Result<UrlPattern>::failure(e.what());
  }
}

}  // namespace

// A pattern with no protocol needs base, which also supplies components as
// process_init_for_pattern describes; matching is case-sensitive.
platform::Result<UrlPattern> UrlPattern::create(std::string_view pattern,
                                                std::optional<std::string_view> base) {
  return errors_as_value(
      [&] { return UrlPattern(build(pattern, base, false, Defaults::kStandard)); });
}

// No base is accepted, so the pattern must name a protocol; an empty or absent pathname, search or
// hash matches anything.
platform::Result<UrlPattern> UrlPattern::create_with_wildcard_defaults(std::string_view pattern) {
  return errors_as_value(
      [&] { return UrlPattern(build(pattern, std::nullopt, false, Defaults::kWildcard)); });
}

// A base or input that fails to parse simply counts as no match.
bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base) const {
  std::optional<Url> url;
  if (base) {
    auto b = parse(*base);
    if (!b) return false;
    url = parse(input, &*b);
  } else {
    url = parse(input);
  }
  return url && test(*url);
}

// Components are tested in order, and the first mismatch stops the test. An absent query or
// fragment is tested as an empty string, which a '*' or empty pattern accepts.
bool UrlPattern::test(const Url& url) const {
  const auto& c = impl_->components;
  return c[0].matches(url.scheme) && c[1].matches(url.username) && c[2].matches(url.password) &&
         c[3].matches(url.hostname()) && c[4].matches(url.port_text()) &&
         c[5].matches(url.pathname()) && c[6].matches(url.query.value_or("")) &&
         c[7].matches(url.fragment.value_or(""));
}

// The accessors return the normalized pattern text from generate_pattern_string, not the text
// given to create.
const std::string& UrlPattern::protocol() const { return impl_->components[0].pattern_string; }
const std::string& UrlPattern::username() const { return impl_->components[1].pattern_string; }
const std::string& UrlPattern::password() const { return impl_->components[2].pattern_string; }
const std::string& UrlPattern::hostname() const { return impl_->components[3].pattern_string; }
const std::string& UrlPattern::port() const { return impl_->components[4].pattern_string; }
const std::string& UrlPattern::pathname() const { return impl_->components[5].pattern_string; }
const std::string& UrlPattern::search() const { return impl_->components[6].pattern_string; }
const std::string& UrlPattern::hash() const { return impl_->components[7].pattern_string; }
// True when any component kept a custom regexp part after regexps equal to a wildcard were folded
// into that wildcard.
bool UrlPattern::has_regexp_groups() const {
  return std::ranges::any_of(impl_->components,
                             [](const Component& c) { return c.has_regexp_groups; });
}

}  // namespace zelvane::url
