/*
 * Tests the settings file format and its store. parse_settings is strict about syntax, types and
 * duplicate keys, and refuses the whole text on any error. settings_to_json writes one exact
 * layout, and saved_zoom_to_apply ignores zooms near 1.0. The fixture tests run load_settings in a
 * fresh temporary directory to cover a missing file, an unreadable file, a refused file and failed
 * writes.
 */
#include "src/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// nullopt marks text that parse_settings refuses; the store then falls back to both defaults.
struct ReadCase {
  const char* text;
  std::optional<Settings> expected;  // nullopt: refused, both defaults
};

// Accepted: an object with any finite number zoom, including negative or huge integers read as
// doubles, a boolean minimizeToTray, absent members defaulted, and surrounding whitespace.
// Refused: wrong types, null, 1e400, duplicate keys (also spelled via escapes, or unknown ones),
// trailing text or comma, a byte-order mark, non-object tops, empty text. An array form [bool,
// number] is read by position. A zoom nested inside an unknown member is ignored, but a malformed
// unknown value refuses the file.
TEST(SettingsReader, FollowsTheFileRules) {
  const ReadCase cases[] = {
      {R"({"zoom": 1.25})", Settings{true, 1.25}},
      {R"({"minimizeToTray": false})", Settings{false, 1.0}},
      {R"({"zoom": 2})", Settings{true, 2.0}},
      {R"({"zoom": 7, "minimizeToTray": true})", Settings{true, 7.0}},
      {R"({"zoom": -0.5})", Settings{true, -0.5}},
      {R"({"zoom": 18446744073709551615})", Settings{true, 18446744073709551615.0}},
      {R"({})", Settings{}},
      {" \t\r\n{\"zoom\": 0.67}\n\r\t ", Settings{true, 0.67}},
      {R"({"minimizeToTray": false, "zoom": null})", std::nullopt},
      {R"({"minimizeToTray": false, "zoom": "1.5"})", std::nullopt},
      {R"({"zoom": [1.5]})", std::nullopt},
      {R"({"zoom": 1e400})", std::nullopt},
      {R"({"minimizeToTray": 1})", std::nullopt},
      {R"({"minimizeToTray": null})", std::nullopt},
      {R"({"zoom": 1.5, "zoom": 1.25})", std::nullopt},
      {R"({"z\u006fom": 1.5, "zoom": 1.25})", std::nullopt},
      {R"({"other": 1, "other": 2})", std::nullopt},
      {R"({"zoom": 1.5} x)", std::nullopt},
      {R"({"zoom": 1.5}{})", std::nullopt},
      {R"({"zoom": 1.5,})", std::nullopt},
      {"\xEF\xBB\xBF{\"zoom\": 1.5}", std::nullopt},
      {R"("text")", std::nullopt},
      {"3", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {R"({"other": {"a": [1, {"zoom": "x", "b": null}], "zoom": 3}, "zoom": 1.5})",
       Settings{true, 1.5}},
      {R"({"other": {"a": }, "zoom": 1.5})", std::nullopt},
      {R"({"other": "\u00e9", "minimizeToTray": false})", Settings{false, 1.0}},
      {R"([false, 1.5])", Settings{false, 1.5}},
      {R"([false])", Settings{false, 1.0}},
      {R"([])", Settings{}},
      {R"([false, 1.5, 1])", std::nullopt},
      {R"([1.5])", std::nullopt},
      {R"([false, null])", std::nullopt},
      {R"([false, [1.5]])", std::nullopt},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
  }
  // An unknown member's value is read up to the depth any outside JSON may have.
  auto nested = [](std::size_t depth) {
    return "{\"other\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"zoom\": 1.5}";
  };
  EXPECT_EQ(parse_settings(nested(127)), (Settings{true, 1.5}));
  EXPECT_EQ(parse_settings(nested(128)), std::nullopt);
  EXPECT_EQ(parse_settings(nested(200000)), std::nullopt);
}

// Layout is two-space indent with minimizeToTray first. Numbers use the shortest round-trip form
// (0.1 + 0.2 prints 0.30000000000000004), integral values keep ".0", -0.0 keeps its sign, 1e21
// uses an exponent, and NaN and infinities become null.
TEST(SettingsWriter, WritesTheExactText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Settings settings;
    const char* text;
  } cases[] = {
      {Settings{}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.0\n}"},
      {Settings{false, 0.67}, "{\n  \"minimizeToTray\": false,\n  \"zoom\": 0.67\n}"},
      {Settings{true, 0.5}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 0.5\n}"},
      {Settings{true, 1.25}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.25\n}"},
      {Settings{true, 2.0}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 2.0\n}"},
      {Settings{true, 7.0}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 7.0\n}"},
      {Settings{true, 0.1 + 0.2},
       "{\n  \"minimizeToTray\": true,\n  \"zoom\": 0.30000000000000004\n}"},
      {Settings{true, -0.0}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": -0.0\n}"},
      {Settings{true, 1e21}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1e+21\n}"},
      {Settings{true, nan}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": null\n}"},
      {Settings{true, -inf}, "{\n  \"minimizeToTray\": true,\n  \"zoom\": null\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_to_json(c.settings), c.text);
    // Every finite value reads back unchanged.
    if (std::isfinite(c.settings.zoom)) {
      EXPECT_EQ(parse_settings(settings_to_json(c.settings)), c.settings) << c.text;
    }
  }
}

// Only the last extension is replaced with .json.tmp (a.b.txt gives a.b.json.tmp), and a name
// without one simply gets it appended.
TEST(SettingsTempPath, ReplacesTheExtension) {
  EXPECT_EQ(settings_temp_path("/cfg/app/desktop-settings.json"),
            fs::path("/cfg/app/desktop-settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/cfg/settings"), fs::path("/cfg/settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/cfg/a.b.txt"), fs::path("/cfg/a.b.json.tmp"));
}

// Zooms within 0.0005 of 1.0 are skipped and 1.002 is applied, so the tolerance lies between those
// two distances.
TEST(SavedZoom, AppliedOnlyBeyondTheTolerance) {
  EXPECT_EQ(saved_zoom_to_apply(Settings{true, 7.0}), 7.0);
  EXPECT_EQ(saved_zoom_to_apply(Settings{true, 1.002}), 1.002);
  EXPECT_EQ(saved_zoom_to_apply(Settings{true, 0.5}), 0.5);
  EXPECT_EQ(saved_zoom_to_apply(Settings{true, 1.0005}), std::nullopt);
  EXPECT_EQ(saved_zoom_to_apply(Settings{true, 1.0}), std::nullopt);
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvane-settings-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so tmpl names the created directory
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, std::string_view text) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // next step reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

// Loading neither creates the directory nor the file. The first setter creates the nested
// directories and writes the file, the temporary file is gone afterwards, and a fresh load reads
// the new value back.
TEST_F(SettingsFileTest, NoFileGivesDefaultsAndTheFirstChangeCreatesIt) {
  const fs::path dir = root_ / "config" / "app.zelvane";
  auto store = load_settings(dir);
  ASSERT_EQ(store->path(), dir / "desktop-settings.json");
  EXPECT_EQ(store->snapshot(), Settings{});
  EXPECT_FALSE(fs::exists(dir));

  store->set_zoom(1.25);
  EXPECT_EQ(read(dir / "desktop-settings.json"),
            "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.25\n}");
  EXPECT_FALSE(fs::exists(dir / "desktop-settings.json.tmp"));
  EXPECT_EQ(load_settings(dir)->snapshot(), (Settings{true, 1.25}));
}

// The refused file left both defaults in memory, so the first change rewrites the file from those
// values, losing the false it held.
TEST_F(SettingsFileTest, AfterAFailedLoadTheFirstChangeWritesBothFields) {
  write(root_ / "desktop-settings.json", R"({"minimizeToTray": false, "zoom": null})");
  auto store = load_settings(root_);
  EXPECT_EQ(store->snapshot(), Settings{});
  store->set_minimize_to_tray(false);
  EXPECT_EQ(read(root_ / "desktop-settings.json"),
            "{\n  \"minimizeToTray\": false,\n  \"zoom\": 1.0\n}");
}

// A directory at the settings path cannot be read as a file; the store still falls back to
// defaults and keeps the path for later writes.
TEST_F(SettingsFileTest, UnreadableFileGivesDefaultsAndKeepsThePath) {
  fs::create_directory(root_ / "desktop-settings.json");
  auto store = load_settings(root_);
  EXPECT_EQ(store->snapshot(), Settings{});
  EXPECT_EQ(store->path(), root_ / "desktop-settings.json");
}

// A directory at the temporary path makes the write fail before the real file is touched.
TEST_F(SettingsFileTest, FailedTempWriteLeavesTheOldFile) {
  write(root_ / "desktop-settings.json", R"({"zoom": 1.5})");
  fs::create_directory(root_ / "desktop-settings.json.tmp");
  auto store = load_settings(root_);
  store->set_zoom(2.0);
  EXPECT_EQ(store->snapshot().zoom, 2.0);  // the running program keeps the change
  EXPECT_EQ(read(root_ / "desktop-settings.json"), R"({"zoom": 1.5})");
  // The write itself reports the failure.
  EXPECT_FALSE(write_settings_file(root_ / "desktop-settings.json", Settings{}));
  EXPECT_EQ(read(root_ / "desktop-settings.json"), R"({"zoom": 1.5})");
}

// With no directory the store has no path; setters still change the in-memory values.
TEST_F(SettingsFileTest, WithoutAPathNothingIsWritten) {
  auto store = load_settings(std::nullopt);
  EXPECT_EQ(store->path(), std::nullopt);
  store->set_zoom(1.5);
  store->set_minimize_to_tray(false);
  EXPECT_EQ(store->snapshot(), (Settings{false, 1.5}));
}

}  // namespace
}  // namespace zelvane
