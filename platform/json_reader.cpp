/*
 * Parses JSON through nlohmann's SAX interface into a value tree built by hand, so nesting can be
 * counted at each container's start event and the parse stopped before a too-deep container
 * exists. The builder keeps pointers to the open containers, and each event places its value in
 * the innermost one. read_json turns the builder's flag into the matching error text.
 */
#include "platform/json_reader.h"

#include <string>
#include <utility>
#include <vector>

namespace zelvane::platform {
namespace {

using json = nlohmann::json;

// Builds the value with an explicit stack of open containers; refuses a
// container that would open deeper than the limit.
class BoundedBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  json root;
  bool too_deep = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool val) override { return put(json(val)); }
  bool number_integer(number_integer_t val) override { return put(json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(json(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(json(val)); }
  bool string(string_t& val) override { return put(json(std::move(val))); }
  bool binary(binary_t& val) override { return put(json::binary(std::move(val))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Places a value in the innermost open container, or as the root.
  json* place(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // Values are appended only to the innermost open container, so the pointers to outer open
      // containers stay valid until each one closes.
      return &parent.back();
    }
    // In an object, the pending key names the slot, and assigning through parent[key_] lets a
    // repeated key replace the earlier value.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    // With max_depth 2, "[[1]]" opens at sizes 0 and 1 and succeeds, while "[[[1]]]" finds size 2
    // at its third bracket and sets too_deep.
    if (open_.size() >= max_depth_) {
      too_deep = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

Result<json> read_json(std::string_view text, std::size_t max_depth) {
  BoundedBuilder builder(max_depth);
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
    if (builder.too_deep) {
      return Result<json>::failure("JSON nested deeper than " + std::to_string(max_depth) +
                                   " levels");
    }
    return Result<json>::failure("invalid JSON");
  }
  return std::move(builder.root);
}

}  // namespace zelvane::platform
