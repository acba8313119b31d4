#include "src/settings.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "src/json_text.h"

namespace zelvane {
namespace {

using json = nlohmann::json;

// A strict reader over the SAX events: nlohmann's DOM parser keeps the last of
// two equal keys, and the file must be refused then.
class SettingsReader final : public nlohmann::json_sax<json> {
 public:
  Settings result;

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool val) override {
    if (!scalar(Kind::kBool)) return false;
    if (filled_ == Field::kMinimizeToTray) result.minimize_to_tray = val;
    return true;
  }
  bool number_integer(number_integer_t val) override { return number(static_cast<double>(val)); }
  bool number_unsigned(number_unsigned_t val) override { return number(static_cast<double>(val)); }
  bool number_float(number_float_t val, const string_t&) override { return number(val); }
  bool string(string_t&) override { return scalar(Kind::kOther); }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }

  bool start_object(std::size_t) override { return open(Container::kObject); }
  bool start_array(std::size_t) override { return open(Container::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (skip_depth_ > 0) return true;
    if (!seen_keys_.insert(val).second) return false;
    if (val == "minimizeToTray") {
      field_ = Field::kMinimizeToTray;
    } else if (val == "zoom") {
      field_ = Field::kZoom;
    } else {
      field_ = Field::kSkip;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNull, kBool, kNumber, kOther };
  enum class Container { kNone, kObject, kArray };
  enum class Field { kNone, kMinimizeToTray, kZoom, kSkip };

  // A value inside the top-level object or array: checks it against the field
  // it fills. Values nested deeper, or of skipped keys, are only validated.
  bool scalar(Kind kind) {
    filled_ = Field::kNone;
    if (skip_depth_ > 0) return true;
    if (top_ == Container::kNone) return false;  // the top level must be an object or array
    if (top_ == Container::kArray) {
      field_ = next_array_field();
      if (field_ == Field::kNone) return false;
    }
    Field field = field_;
    field_ = Field::kNone;
    switch (field) {
      case Field::kMinimizeToTray:
        filled_ = field;
        return kind == Kind::kBool;
      case Field::kZoom:
        filled_ = field;
        return kind == Kind::kNumber;
      case Field::kSkip:
        return true;
      case Field::kNone:
        return false;
    }
    return false;
  }

  bool number(double val) {
    if (!scalar(Kind::kNumber)) return false;
    if (filled_ == Field::kZoom) {
      // An overflowing literal such as 1e400 is not a usable zoom.
      if (!std::isfinite(val)) return false;
      result.zoom = val;
    }
    return true;
  }

  bool open(Container container) {
    if (skip_depth_ > 0) {
      // The top level and the skipped value's levels, bounded as for all outside JSON.
      if (std::size_t(skip_depth_) + 2 > platform::kMaxJsonDepth) return false;
      ++skip_depth_;
      return true;
    }
    if (top_ == Container::kNone) {
      if (done_) return false;
      top_ = container;
      return true;
    }
    // A nested value: only a skipped key may hold one.
    if (top_ == Container::kArray) return false;
    if (field_ != Field::kSkip) return false;
    field_ = Field::kNone;
    skip_depth_ = 1;
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    top_ = Container::kNone;
    done_ = true;
    return true;
  }

  Field next_array_field() {
    switch (array_index_++) {
      case 0:
        return Field::kMinimizeToTray;
      case 1:
        return Field::kZoom;
      default:
        return Field::kNone;
    }
  }

  Container top_ = Container::kNone;
  bool done_ = false;
  Field field_ = Field::kNone;
  Field filled_ = Field::kNone;  // the field the last value was read into
  int skip_depth_ = 0;
  int array_index_ = 0;
  std::set<std::string> seen_keys_;
};

// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  // nlohmann skips a byte-order mark; the file must be plain JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  if (!json::sax_parse(text, &reader, json::input_format_t::json, true)) return std::nullopt;
  return reader.result;
}

std::string settings_to_json(const Settings& settings) {
  std::string text = "{\n  \"minimizeToTray\": ";
  text += settings.minimize_to_tray ? "true" : "false";
  text += ",\n  \"zoom\": ";
  text += json_number_text(settings.zoom);
  text += "\n}";
  return text;
}

std::filesystem::path settings_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("json.tmp");
  return temp;
}

platform::Status write_settings_file(const std::filesystem::path& path, const Settings& settings) {
  // A folder that cannot be made shows as the write failing.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  return platform::replace_file(path, settings_temp_path(path), settings_to_json(settings));
}

std::optional<double> saved_zoom_to_apply(const Settings& settings) {
  if (std::abs(settings.zoom - 1.0) > 0.001) return settings.zoom;
  return std::nullopt;
}

void apply_saved_zoom(platform::Window& window) {
  const auto* store = window.app().try_state<SettingsStore>();
  if (store == nullptr) return;
  if (auto zoom = saved_zoom_to_apply(settings_snapshot(*store))) window.set_zoom(*zoom);
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> path, Settings settings)
    : path_(std::move(path)), settings_(settings) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void SettingsStore::set_zoom(double zoom) {
  std::lock_guard lock(mutex_);
  settings_.zoom = zoom;
  save_locked();
}

void SettingsStore::set_minimize_to_tray(bool on) {
  std::lock_guard lock(mutex_);
  settings_.minimize_to_tray = on;
  save_locked();
}

void SettingsStore::save_locked() const {
  // A failed save keeps the old file; the running program keeps the change.
  if (path_) (void)write_settings_file(*path_, settings_);
}

std::unique_ptr<SettingsStore> load_settings(
    const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::make_unique<SettingsStore>(std::nullopt);
  std::filesystem::path path = *config_dir / kSettingsFileName;
  Settings settings;
  if (std::optional<std::string> text = read_file(path)) {
    settings = parse_settings(*text).value_or(Settings{});
  }
  return std::make_unique<SettingsStore>(std::move(path), settings);
}

}  // namespace zelvane
