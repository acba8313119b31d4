#include "tests/unit/url/wpt_data.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvane::url::testing {
namespace {

bool is_hex4(const std::string& s, size_t i) {
  if (i + 4 > s.size()) return false;
  for (size_t k = i; k < i + 4; ++k)
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

unsigned hex4(const std::string& s, size_t i) { return std::stoul(s.substr(i, 4), nullptr, 16); }

std::string replace_lone_surrogates(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    if (in[i + 1] != 'u' || !is_hex4(in, i + 2)) {
      out += in[i];
      out += in[i + 1];
      ++i;
      continue;
    }
    unsigned cu = hex4(in, i + 2);
    if (cu >= 0xD800 && cu <= 0xDBFF && i + 11 < in.size() + 0 && in[i + 6] == '\\' &&
        in[i + 7] == 'u' && is_hex4(in, i + 8) && hex4(in, i + 8) >= 0xDC00 &&
        hex4(in, i + 8) <= 0xDFFF) {
      out += in.substr(i, 12);
      i += 11;
    } else if (cu >= 0xD800 && cu <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += in.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> load_wpt_json(const std::string& file_name) {
  std::filesystem::path path = std::filesystem::path(ZELVANE_WPT_DIR) / file_name;
  std::ifstream file(path, std::ios::binary);
  // A missing file gives nullopt, while malformed JSON makes parse throw.
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace zelvane::url::testing
