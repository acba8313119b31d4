#include "src/json_text.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zelvane {

std::string json_number_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // Whole numbers keep a fraction so they read back as floats.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string json_string_text(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelvane
