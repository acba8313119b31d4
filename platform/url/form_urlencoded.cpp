/*
 * Converts lists of name/value pairs to application/x-www-form-urlencoded text and parses such
 * text back into pairs. Decoding is done by the URL code's percent_decode.
 */
#include "platform/url/form_urlencoded.h"

#include "platform/url/url.h"

namespace zelvane::url {

// Each escaped byte becomes three characters, so the reservation is only a lower bound; e.g. "a
// b&" gives "a+b%26".
std::string form_urlencode_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urlencoded_serialize(
    const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    if (!out.empty()) out += '&';
    out += form_urlencode_bytes(name);
    out += '=';
    out += form_urlencode_bytes(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  // '+' is turned into a space before percent-decoding, so a literal plus sent as "%2B" survives
  // as '+'.
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  size_t start = 0;
  // The <= lets the text after the last '&' be read. Empty sequences, as in "a=1&&b", are skipped,
  // and a sequence without '=' gets an empty value.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view seq = input.substr(start, end - start);
    if (!seq.empty()) {
      size_t eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : seq.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace zelvane::url
