// Pure pieces of the desktop services: bus names, desktop-entry lines, window-state files, error
// texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "platform/glib_error.h"
#include "platform/single_instance.h"
#include "platform/window_state.h"

namespace zelvane::platform {
namespace {

// The bus name appends .SingleInstance to the application id. The object path turns the dots into
// slashes, adds a leading slash and turns hyphens into underscores, since D-Bus object paths allow
// no hyphens.
TEST(SingleInstance, BusNameAndObjectPath) {
  EXPECT_EQ(single_instance_bus_name("com.quarnel.desktop"), "com.quarnel.desktop.SingleInstance");
  EXPECT_EQ(single_instance_object_path("com.quarnel.desktop.SingleInstance"),
            "/com/quarnel/desktop/SingleInstance");
  EXPECT_EQ(single_instance_object_path("org.my-app.x-y.SingleInstance"),
            "/org/my_app/x_y/SingleInstance");
}

// A library may fail without an error, or with one that has no text: the step is named instead.
TEST(GlibError, EveryFailureCarriesAReason) {
  struct Row {
    bool error;
    const char* message;
    const char* text;
  } rows[] = {
      {false, nullptr, "the step"},
      {true, "", "the step"},
      {true, "Connection refused", "Connection refused"},
  };
  // take_error must return the message, or the step name when the error is null or its message is
  // empty. In every case it must leave the caller's pointer null.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    GError* error =
        row.error ? g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, row.message) : nullptr;
    EXPECT_EQ(take_error(error, "the step"), row.text);
    EXPECT_EQ(error, nullptr);
  }
}

TEST(Autostart, EntryHasTheExactLines) {
  // Arguments follow the executable on the Exec line, each after a single space, and every line,
  // including the last, ends with a newline.
  EXPECT_EQ(autostart_entry_text("Zelvane", "/usr/bin/zelvane", {"--autostart"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Zelvane\n"
            "Comment=Zelvane startup script\n"
            "Exec=/usr/bin/zelvane --autostart\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
}

TEST(Autostart, ExecArgumentsAreQuotedWhenTheyHoldReservedCharacters) {
  struct Case {
    const char* arg;
    const char* exec;
  };
  // Plain arguments pass unchanged. Spaces, ;, &, quotes, apostrophes and newlines put the
  // argument in double quotes. Inside quotes, $, ", ` and backslash appear with two backslashes
  // before them, and a newline is written as a backslash and n. A percent sign is doubled without
  // quoting, and an empty argument becomes an empty pair of quotes.
  const Case cases[] = {
      {"/usr/bin/zelvane", "/usr/bin/zelvane"},
      {"--autostart", "--autostart"},
      {"/opt/My Apps/zelvane", "\"/opt/My Apps/zelvane\""},
      {"/opt/a$b", R"("/opt/a\\$b")"},
      {"/opt/say\"hi\"", R"("/opt/say\\"hi\\"")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/tick`x", R"("/opt/tick\\`x")"},
      {"/opt/50%/z", "/opt/50%%/z"},
      {"/opt/a;b&c", "\"/opt/a;b&c\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(Autostart, EnableDisableAndQuery) {
  // The directory name includes the process id, and the directory is removed first in case an
  // earlier run left it behind.
  auto dir =
      std::filesystem::temp_directory_path() / ("zelvane-autostart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  AutostartPlugin plugin({"--autostart"});
  const auto entry = dir / ".config" / "autostart" / "Zelvane.desktop";
  // Pointing the plugin at a temporary entry and an executable whose path holds a space tests
  // quoting through to the written file.
  plugin.set_paths(entry, "/opt/My Apps/zelvane");
  // is_enabled is dereferenced unchecked here, so it must succeed even before the autostart folder
  // exists.
  EXPECT_FALSE(*plugin.is_enabled());
  ASSERT_TRUE(plugin.enable());
  EXPECT_TRUE(*plugin.is_enabled());
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  // The newlines on both sides make the match cover the whole Exec line.
  EXPECT_NE(text.str().find("\nExec=\"/opt/My Apps/zelvane\" --autostart\n"), std::string::npos);
  ASSERT_TRUE(plugin.disable());
  EXPECT_FALSE(*plugin.is_enabled());
  EXPECT_TRUE(plugin.disable());  // nothing to remove is no error
  std::filesystem::remove_all(dir);
}

TEST(WindowState, WritesEveryMemberAndReadsItBack) {
  WindowStateMap states;
  // The fields go in the order width, height, x, y, prev_x, prev_y, then maximized, visible,
  // decorated and fullscreen, as the JSON below lists them.
  states["main"] = WindowStateEntry{1000, 700, -20, 80, -20, 80, true, false, true, false};
  const std::string text = window_state_to_json(states);
  // Members are written in that fixed order with two-space indents and no newline after the last
  // brace.
  EXPECT_EQ(text,
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1000,\n"
            "    \"height\": 700,\n"
            "    \"x\": -20,\n"
            "    \"y\": 80,\n"
            "    \"prev_x\": -20,\n"
            "    \"prev_y\": 80,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  auto back = parse_window_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, states);
}

TEST(WindowState, UnreadableFilesAreRefused) {
  // These texts are refused: empty text, non-JSON, a non-object root, an entry that is not an
  // object, a missing prev_y, a negative width, an x of 2^32 and a maximized given as 0.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "{\"main\": 3}",
      // a member missing
      "{\"main\": {\"width\": 1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, "
      "\"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}}",
      // width negative, x beyond 32 bits, a boolean as a number
      "{\"main\": {\"width\": -1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, "
      "\"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}}",
      "{\"main\": {\"width\": 1, \"height\": 1, \"x\": 4294967296, \"y\": 0, \"prev_x\": 0, "
      "\"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, "
      "\"fullscreen\": false}}",
      "{\"main\": {\"width\": 1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, "
      "\"maximized\": 0, \"visible\": true, \"decorated\": true, \"fullscreen\": false}}",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_window_state(text)) << text;
  // An empty object is valid and gives an empty map.
  EXPECT_TRUE(parse_window_state("{}"));
  // Nesting too deep to copy safely is refused before any value is built.
  EXPECT_FALSE(parse_window_state("{\"main\": " + std::string(200000, '[') +
                                  std::string(200000, ']') + "}"));
}

// The file is replaced, never rewritten in place: a reader of the old file (as the next start
// after a crash mid-write would be) sees all of it, and no temp file stays behind.
TEST(WindowState, TheFileIsReplacedWhole) {
  auto dir =
      std::filesystem::temp_directory_path() / ("zelvane-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto file = dir / "app" / ".window-state.json";
  WindowStateMap first, second;
  first["main"] = WindowStateEntry{800, 600, 1, 2, 1, 2, false, true, true, false};
  second["main"] = WindowStateEntry{1000, 700, 3, 4, 3, 4, true, true, true, false};
  ASSERT_TRUE(write_window_state_file(file, first));
  // The old file is opened before the second write, and reading it afterwards must still give the
  // first contents. That holds only if the second write puts a new file in place under this name
  // instead of overwriting this one.
  std::ifstream old(file, std::ios::binary);
  ASSERT_TRUE(write_window_state_file(file, second));
  std::stringstream old_text, new_text;
  old_text << old.rdbuf();
  new_text << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(old_text.str(), window_state_to_json(first));
  EXPECT_EQ(new_text.str(), window_state_to_json(second));
  // The temporary file is the target name plus .tmp, and none may remain after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "app" / ".window-state.json.tmp"));

  // A write that cannot make its temp file leaves the old file.
  std::filesystem::create_directory(dir / "app" / ".window-state.json.tmp");
  // A directory at the temporary path stops the temporary file from being made. The write must
  // therefore fail and leave the target holding the second state.
  EXPECT_FALSE(write_window_state_file(file, first));
  EXPECT_EQ(parse_window_state(new_text.str()), second);
  std::stringstream kept;
  kept << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(kept.str(), window_state_to_json(second));
  std::filesystem::remove_all(dir);
}

TEST(WindowState, AnAllZeroNormalEntryCountsAsNone) {
  // empty() counts the six numbers and maximized: all zeros and not maximized is empty, while a
  // changed visible or fullscreen does not count.
  EXPECT_TRUE(WindowStateEntry{}.empty());
  WindowStateEntry maximized;
  maximized.maximized = true;
  EXPECT_FALSE(maximized.empty());
  WindowStateEntry moved;
  moved.prev_y = 1;
  EXPECT_FALSE(moved.empty());
  WindowStateEntry hidden;  // flags outside the six numbers do not count
  hidden.visible = false;
  hidden.fullscreen = true;
  EXPECT_TRUE(hidden.empty());
}

}  // namespace
}  // namespace zelvane::platform
