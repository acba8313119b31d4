/*
 * Parses URL text into Url values and serializes them back. basic_parse runs a state machine over
 * the input, calling parse_host for hosts (bracketed IPv6, IPv4, opaque, or domains mapped through
 * ICU) and encoding each component with compile-time encode-set tables. The input is first trimmed
 * of C0 controls and spaces, cleared of tabs and newlines, and made well-formed UTF-8, so the
 * states only see scalar values. With a state override the parser edits an existing Url in place,
 * one part at a time; without one it builds a fresh Url. Url's accessors then serialize the stored
 * parts.
 */
#include "platform/url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/url/url_internal.h"
#include "platform/url/utf8.h"

namespace zelvane::url {
namespace {

// Marks a position past the end, so states test for the end with the same int comparisons they use
// for bytes.
constexpr int kEof = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(int c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Only called on bytes already checked as hex digits, so anything else falls to the uppercase
// branch.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    default:
      break;
  }
  // Path and the sets that contain it.
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
      c == '`' || c == '{' || c == '}')
    return true;
  if (set == EncodeSet::kPath) return false;
  if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
      c == '|')
    return true;
  if (set == EncodeSet::kUserinfo) return false;
  if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
  if (set == EncodeSet::kComponent) return false;
  return c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// in_set as one table per set, built at compile time (so usable from any static initializer).
struct EncodeTables {
  // One row per EncodeSet integer value 0 to 7, each a 256-entry copy of in_set for that set.
  std::array<std::array<bool, 256>, 8> table{};
  constexpr EncodeTables() {
    for (int s = 0; s < 8; ++s)
      for (int c = 0; c < 256; ++c)
        table[s][c] = in_set(static_cast<unsigned char>(c), static_cast<EncodeSet>(s));
  }
};
constexpr EncodeTables kEncodeTables;
inline bool needs_encoding(unsigned char c, EncodeSet set) {
  return kEncodeTables.table[static_cast<int>(set)][c];
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (needs_encoding(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Replaces ill-formed UTF-8 by U+FFFD so that the parser only sees scalar values.
std::string to_scalar_values(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // A byte that starts no well-formed sequence becomes one U+FFFD and is skipped alone, so the
    // next byte is tried as a fresh start.
    const size_t len = utf8_sequence_length(in.substr(i));
    if (len > 0) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// '\' is excluded even for non-special schemes, where it ends no segment, so it then takes the
// single-byte path through append_encoded.
bool is_plain_path_byte(unsigned char c) {
  return !needs_encoding(c, EncodeSet::kPath) && c != '/' && c != '\\';
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for a drive such as "C:" alone or followed by a delimiter, so "C:x" is not taken as a
// drive.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The length bounds reject long segments before lowering. After lowering, ".%2E" and "%2E%2e"
// match too.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += to_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Credentials, host and port of a relative reference come from its base.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

// A file URL whose only segment is a drive such as "C:" keeps it, so ".." cannot climb above the
// drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- Hosts ----

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Stricter than is_forbidden_host: a domain may also not hold a C0 control, '%' or DEL.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number parser: returns false on failure.
bool parse_ipv4_number(std::string_view in, uint64_t& out) {
  // A "0x" or "0X" prefix selects hex, and a leading '0' with more after it selects octal; a bare
  // prefix such as "0x" yields 0. The total is clamped at 0xFFFFFFFF*256, above every limit the
  // caller accepts, so long digit runs cannot overflow.
  if (in.empty()) return false;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  out = 0;
  if (in.empty()) return true;
  for (char c : in) {
    int d;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7'))
      d = c - '0';
    else
      return false;
    out = out * radix + d;
    if (out > 0xFFFFFFFFull * 256) out = 0xFFFFFFFFull * 256;  // saturate; already too big
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Decides whether a host must be parsed as IPv4. One trailing empty label is ignored, and the last
// label must be all digits or an IPv4 number such as "0x1f". E.g. "example.1." ends in a number,
// and "example.com" does not.
bool ends_in_a_number(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

std::string serialize_ipv4(uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (i * 8)) & 255);
    if (i) out += '.';
  }
  return out;
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    uint64_t n;
    if (!parse_ipv4_number(part, n)) return std::nullopt;
    numbers.push_back(n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1;
  // limit is 256^(5 - count): the last of two numbers may use three bytes, and the last of four
  // only one.
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    uint64_t f = 1;
    for (size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += numbers[i] * f;
  }
  return serialize_ipv4(static_cast<uint32_t>(ipv4));
}

// Reads the text between the brackets into eight 16-bit pieces. It writes them back in lowercase
// hex, with the first longest zero run shortened to "::".
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading ':' must begin "::". compress records the piece index where the elided zeros go.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits make a piece; a fifth digit then fails the ':' or end check below.
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 16 + hex_value(static_cast<char>(c(p)));
      ++p;
      ++length;
    }
    // A '.' means the digits just read begin an embedded IPv4 address. The pointer is rewound to
    // them, and four decimal numbers without leading zeros fill the last two pieces.
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(c(p))) return std::nullopt;
        while (is_ascii_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Each number shifts into the current piece, so the second and fourth numbers complete a
        // piece.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Pieces written from compress onward move to the end, leaving zeros between. E.g. "1::2" stores
  // 1 at index 0 and 2 at index 2 with compress 2, and one swap moves the 2 to index 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  // Serialize, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more zeros are compressed, and the strict > keeps
  // the first of equal runs. E.g. 1:0:0:2:0:0:3:4 is written "[1::2:0:0:3:4]".
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The ':' written after the previous piece plus this one gives "::". At index 0 both colons
    // come from here, and ignore0 then skips the rest of the run.
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = address[i];
    std::string h;
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Opaque hosts refuse forbidden host bytes, then percent-encode only controls and bytes above
// 0x7E.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (unsigned char c : in)
    if (is_forbidden_host(c)) return std::nullopt;
  return percent_encode(in, EncodeSet::kC0Control);
}

std::optional<std::string> icu_to_ascii(const std::string& domain, bool strict) {
  // UTS #46 mapping with bidi and ContextJ checks and nontransitional processing; strict mode adds
  // the STD3 rules.
  uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
  if (strict) options |= UIDNA_USE_STD3_RULES;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(options, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The first buffer is a guess of four bytes per input byte plus slack. On overflow ICU returns
  // the needed length in len, and the call is repeated into a buffer of exactly that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(len);
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // Label problems are reported in info.errors rather than in status, so both must be clean.
  uint32_t errors = info.errors;
  if (!strict) {
    // CheckHyphens and VerifyDnsLength are off outside strict mode.
    errors &= ~static_cast<uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
  }
  if (errors) return std::nullopt;
  out.resize(len);
  return out;
}

std::string serialize_path(const Url& u) {
  if (u.opaque_path) return *u.opaque_path;
  std::string out;
  for (const auto& seg : u.path) {
    out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

// With space_as_plus a space becomes '+' before the set is consulted; every other byte goes
// through the set's table.
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  for (unsigned char c : input) {
    if (space_as_plus && c == ' ')
      out += '+';
    else
      append_encoded(out, c, set);
  }
  return out;
}

// A '%' not followed by two hex digits is copied as is, so "%4g" stays "%4g". Decoding may produce
// any byte, including ill-formed UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Only these schemes have a default port. For any other scheme a port is kept as written.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Pure-ASCII domains outside strict mode are only lowercased, skipping ICU; anything else goes
// through UTS #46. An empty result or a forbidden domain byte fails in both cases.
std::optional<std::string> domain_to_ascii(std::string_view domain_in, bool be_strict) {
  std::string domain(domain_in);
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string result;
  if (be_strict) {
    auto r = icu_to_ascii(domain, true);
    if (!r) return std::nullopt;
    result = *r;
  } else if (ascii) {
    for (char c : domain) result += to_lower(c);
  } else {
    auto r = icu_to_ascii(domain, false);
    if (!r) return std::nullopt;
    result = *r;
  }
  if (result.empty()) return std::nullopt;
  for (unsigned char c : result)
    if (is_forbidden_domain(c)) return std::nullopt;
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  std::string domain = to_scalar_values(percent_decode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  // A host that ends in a number but is not a valid IPv4 address fails here; it does not stay a
  // domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

namespace detail {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Runs the states on a cleaned copy of the input. Without an override it starts at the scheme, and
// the result replaces *url_out only on success. With an override it edits *url_out directly from
// the given state, and many states return as soon as the overridden part is done.
bool basic_parse(std::string_view input, const Url* base, Url* url_out, State state_override) {
  std::string in;
  // Only a full parse trims leading and trailing C0 controls and spaces; tabs, CR and LF are
  // dropped in both cases.
  if (state_override == State::kNone) {
    size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    input = input.substr(b, e - b);
  }
  in.assign(input);
  auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::any_of(in.begin(), in.end(), is_tab_or_newline)) std::erase_if(in, is_tab_or_newline);
  for (unsigned char c : in) {
    if (c >= 0x80) {
      in = to_scalar_values(in);
      break;
    }
  }

  Url work;
  Url& url = state_override == State::kNone ? work : *url_out;
  State state = state_override == State::kNone ? State::kSchemeStart : state_override;
  const bool override_given = state_override != State::kNone;
  std::string buffer;
  buffer.reserve(in.size());
  bool special = is_special_scheme(url.scheme);
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const size_t n = in.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };

  // Pointer as a signed index so that "decrease by 1" before the start works.
  for (long long p = 0;; ++p) {
    // Each pass reads the byte at p, or kEof at or past the end. A state that does --p has the
    // same byte read again by the next state after the loop's ++p, and p = -1 restarts from the
    // first byte.
    const int c = p >= 0 ? at(static_cast<size_t>(p)) : kEof;
    const auto up = static_cast<size_t>(p < 0 ? 0 : p);
    switch (state) {
      case State::kNone:
        return false;
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::kScheme;
        } else if (!override_given) {
          state = State::kNoScheme;
          --p;
        } else {
          return false;
        }
        break;
      case State::kScheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          // A scheme setter cannot switch between special and non-special, and cannot turn a URL
          // with credentials or a port into file. Nor can it change the scheme of a file URL with
          // an empty host. These cases return true with the URL unchanged.
          if (override_given) {
            bool us = is_special_scheme(url.scheme), bs = is_special_scheme(buffer);
            if (us != bs) return true;
            if ((url.has_credentials() || url.port) && buffer == "file") return true;
            if (url.scheme == "file" && url.host && url.host->empty()) return true;
          }
          url.scheme = buffer;
          special = is_special_scheme(url.scheme);
          if (override_given) {
            // A port equal to the new scheme's default is dropped, e.g. port 443 after switching
            // to https.
            if (url.port && url.port == default_port(url.scheme)) url.port.reset();
            return true;
          }
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(up + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = "";
            state = State::kOpaquePath;
          }
        } else if (!override_given) {
          // The text read so far was not a scheme, as in "foo/bar". It is cleared and parsing
          // restarts at byte 0 as a relative reference.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        } else {
          return false;
        }
        break;
      case State::kNoScheme:
        // A relative reference needs a base. Against a base with an opaque path only a fragment
        // works, and it keeps the base's path and query.
        if (!base || (base->opaque_path && c != '#')) return false;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          special = is_special_scheme(url.scheme);
          url.path = base->path;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(up + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kRelative:
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;
      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single leading slash keeps the base's authority but none of its path.
          copy_authority(url, *base);
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        // Special schemes tolerate missing slashes: both branches reach the state that skips any
        // run of '/' and '\'.
        if (c == '/' && at(up + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          // A later '@' means the earlier one was part of the credentials, so it is restored as
          // "%40". The first ':' splits username from password, and later colons stay in the
          // password. E.g. "a:b@c@host" gives username "a" and password "b%40c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(bc), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          // Rewinds p to the first byte after the last '@' (or the start), so the host states
          // reread that text as host and port; e.g. for "//h:1/" the next pass reads 'h'.
          p -= static_cast<long long>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          // Buffers the whole run up to the next delimiter at once rather than one byte per pass.
          size_t end = up;
          while (end < n && in[end] != '@' && in[end] != '/' && in[end] != '?' && in[end] != '#' &&
                 !(special && in[end] == '\\'))
            ++end;
          buffer.append(in, up, end - up);
          p = static_cast<long long>(end) - 1;
        }
        break;
      case State::kHost:
      case State::kHostname:
        // A host setter on a file URL goes through the file-host state instead.
        if (override_given && url.scheme == "file") {
          --p;
          state = State::kFileHost;
        } else if (c == ':' && !inside_brackets) {
          // ':' starts the port only outside brackets, so IPv6 colons stay in the buffer. An empty
          // host before it fails, and the hostname setter may not set a port.
          if (buffer.empty()) return false;
          if (state_override == State::kHostname) return false;
          auto host = parse_host(buffer, !special);
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Special schemes need a non-empty host. A setter may not empty the host while
          // credentials or a port remain.
          if (special && buffer.empty()) return false;
          if (override_given && buffer.empty() && (url.has_credentials() || url.port)) return false;
          auto host = parse_host(buffer, !special);
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
          if (override_given) return true;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') ||
                   override_given) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return false;
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
            if (override_given) return true;
          }
          // A port setter given no digits fails.
          if (override_given) return false;
          state = State::kPathStart;
          --p;
        } else {
          return false;
        }
        break;
      case State::kFile:
        url.scheme = "file";
        special = is_special_scheme(url.scheme);
        // File URLs always have a host, empty unless one is parsed or taken from the base.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter at the start of the reference replaces the base path entirely;
            // otherwise the last base segment is dropped.
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(up)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(up)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!override_given && is_windows_drive_letter(buffer)) {
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            if (override_given) return true;
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            if (override_given) return true;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPathStart:
        // A special URL always has a path, so a leading slash is consumed and anything else is
        // read as the first segment.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!override_given && c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (!override_given && c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        } else if (override_given && !url.host) {
          // A path setter given nothing on a URL without a host still leaves one empty segment.
          url.path.emplace_back();
        }
        break;
      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') ||
            (!override_given && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special && c == '\\');
          // ".." removes the last segment, and "." adds none. When either ends the path an empty
          // segment is added, so "/a/b/.." gives "/a/". The dot forms include percent-encoded ones
          // such as "%2e.".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // A leading "C|" in a file path is normalized to "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Copy a run of bytes that need no encoding and end no segment in one go.
          size_t end = up;
          while (end < n && is_plain_path_byte(static_cast<unsigned char>(in[end]))) ++end;
          if (end > up) {
            buffer.append(in, up, end - up);
            p = static_cast<long long>(end) - 1;
          } else {
            // Reached only for a byte the fast path stops at. It is percent-encoded when in the
            // path set, and a '\' of a non-special URL is copied as is.
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
          }
        }
        break;
      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before '?' or '#' becomes "%20". Otherwise, if the query or fragment
          // were later removed, the path would end in a space that trimming on a reparse would
          // drop.
          int next = at(up + 1);
          if (next == '?' || next == '#')
            *url.opaque_path += "%20";
          else
            *url.opaque_path += ' ';
        } else if (c != kEof) {
          append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;
      case State::kQuery:
        if ((!override_given && c == '#') || c == kEof) {
          if (!url.query) url.query = "";
          *url.query +=
              percent_encode(buffer, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // The query is collected up to '#', or to the end for a setter, where '#' belongs to the
          // query. It is encoded in one go; for special schemes the set also encodes '\''.
          size_t end = override_given ? n : std::min(in.find('#', up), n);
          buffer.append(in, up, end - up);
          p = static_cast<long long>(end) - 1;
        }
        break;
      case State::kFragment:
        if (c != kEof) {
          if (!url.fragment) url.fragment = "";
          *url.fragment += percent_encode(std::string_view(in).substr(up), EncodeSet::kFragment);
          p = static_cast<long long>(n) - 1;
        }
        break;
    }
    // Stops only after the current state has handled kEof. A state that moved p back reprocesses
    // it first.
    if (c == kEof && p >= 0 && static_cast<size_t>(p) >= n) break;
  }
  // Moved only here, after every state has succeeded, so a failed full parse leaves *url_out as it
  // was.
  if (!override_given) *url_out = std::move(work);
  return true;
}

}  // namespace detail

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      // An empty password is left out, so a username "u" with an empty password is written "u@".
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // A host-less path whose first segment is empty would print as "//", which a reparse would
    // read as an authority. "/." keeps it a path: scheme web+demo with path ["", "x"] gives
    // "web+demo:/.//x".
    out += "/.";
  }
  out += serialize_path(*this);
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::host_text() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}
std::string Url::hostname() const { return host ? *host : ""; }
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::pathname() const { return serialize_path(*this); }
// An empty query or fragment yields "" like a missing one, though href keeps the bare '?' or '#'.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

namespace {

// The origin of a URL whose scheme has a tuple origin; "null" for every other one.
std::string tuple_origin(const Url& url) {
  const std::string& scheme = url.scheme;
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
      scheme == "wss") {
    std::string out = scheme + "://" + url.hostname();
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
  }
  return "null";
}

}  // namespace

std::string Url::origin() const {
  if (scheme == "blob") {
    // The origin of the URL in the path, when that is http(s).
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return tuple_origin(*inner);
    return "null";
  }
  return tuple_origin(*this);
}

// A full parse with no state override; nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base) {
  Url url;
  if (!detail::basic_parse(input, base, &url, detail::State::kNone)) return std::nullopt;
  return url;
}

// A base that fails to parse fails the whole call, even when the input is absolute.
std::optional<Url> parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

}  // namespace zelvane::url
