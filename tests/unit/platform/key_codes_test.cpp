// Key code names to the keys' positions, and the shortcut service without X.
#include "platform/key_codes.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/global_shortcut.h"

namespace zelvane::platform {
namespace {

// Each name must map to the kernel scancode of its key. That scancode plus the X11 offset must
// stay within 255, the largest keycode X can carry. The legacy OSLeft and OSRight must give the
// same scancodes as MetaLeft and MetaRight.
TEST(KeyCodes, EveryGroupMapsToItsPosition) {
  struct Case {
    const char* code;
    uint32_t scancode;
  } cases[] = {
      // Writing system keys.
      {"KeyA", 30},
      {"KeyV", 47},
      {"KeyB", 48},
      {"KeyZ", 44},
      {"Digit0", 11},
      {"Digit1", 2},
      {"Backquote", 41},
      {"Minus", 12},
      {"Equal", 13},
      {"BracketLeft", 26},
      {"BracketRight", 27},
      {"Backslash", 43},
      {"Semicolon", 39},
      {"Quote", 40},
      {"Comma", 51},
      {"Period", 52},
      {"Slash", 53},
      {"IntlBackslash", 86},
      {"IntlRo", 89},
      {"IntlYen", 124},
      // Functional keys, the legacy Meta names among them.
      {"Space", 57},
      {"Tab", 15},
      {"Enter", 28},
      {"Backspace", 14},
      {"CapsLock", 58},
      {"ShiftLeft", 42},
      {"ShiftRight", 54},
      {"ControlLeft", 29},
      {"ControlRight", 97},
      {"AltLeft", 56},
      {"AltRight", 100},
      {"MetaLeft", 125},
      {"MetaRight", 126},
      {"OSLeft", 125},
      {"OSRight", 126},
      {"ContextMenu", 127},
      {"Convert", 92},
      {"NonConvert", 94},
      {"KanaMode", 93},
      {"Lang1", 122},
      {"Lang2", 123},
      // Control pad and arrows.
      {"Insert", 110},
      {"Delete", 111},
      {"Home", 102},
      {"End", 107},
      {"PageUp", 104},
      {"PageDown", 109},
      {"Help", 138},
      {"ArrowUp", 103},
      {"ArrowDown", 108},
      {"ArrowLeft", 105},
      {"ArrowRight", 106},
      // Numpad.
      {"NumLock", 69},
      {"Numpad0", 82},
      {"Numpad5", 76},
      {"Numpad9", 73},
      {"NumpadAdd", 78},
      {"NumpadSubtract", 74},
      {"NumpadMultiply", 55},
      {"NumpadDivide", 98},
      {"NumpadDecimal", 83},
      {"NumpadEnter", 96},
      {"NumpadEqual", 117},
      {"NumpadComma", 121},
      // Function section.
      {"Escape", 1},
      {"F1", 59},
      {"F10", 68},
      {"F11", 87},
      {"F12", 88},
      {"F13", 183},
      {"F24", 194},
      {"PrintScreen", 99},
      {"ScrollLock", 70},
      {"Pause", 119},
      // Media and legacy keys.
      {"AudioVolumeMute", 113},
      {"AudioVolumeUp", 115},
      {"MediaPlayPause", 164},
      {"BrowserBack", 158},
      {"LaunchMail", 155},
      {"Power", 116},
      {"Sleep", 142},
      {"Copy", 133},
      {"Paste", 135},
      {"Undo", 131},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first name that does not parse, so
  // later cases are not reported after it.
  for (const Case& c : cases) {
    auto parsed = parse_key_code(c.code);
    ASSERT_TRUE(parsed) << c.code;
    EXPECT_EQ(*parsed, c.scancode) << c.code;
    EXPECT_LE(*parsed + kX11KeycodeOffset, 255u) << c.code;
  }
  // KeyV is scancode 47 and X's keycode for V is 55, so the offset checked here is 8.
  EXPECT_EQ(*parse_key_code("KeyV") + kX11KeycodeOffset, 55u);  // X's keycode of V
}

// Matching is exact. Wrong case, a trailing space, numbers out of range (F25, F0, Digit10) and
// bare prefixes such as Key, Numpad, OS and Meta are all refused, while the full OSLeft and
// MetaLeft above are accepted.
TEST(KeyCodes, OnlyExactNames) {
  for (const char* code : {"", "keyv", "KEYV", "KeyV ", "Key", "F25", "F0", "Digit10", "Mouse1",
                           "Unidentified", "Fn", "Numpad", "OS", "Meta"}) {
    EXPECT_FALSE(parse_key_code(code)) << code;
  }
}

// With an empty display name the service reports itself unavailable. Registering fails with a
// fixed message, and unregistering fails too.
TEST(GlobalShortcuts, WithoutAnX11DisplayEveryRegistrationFails) {
  GlobalShortcuts service("");
  EXPECT_FALSE(service.available());
  // The first argument of make_shortcut is the modifier value, as the id test below varies it;
  // here it is 0 with the kernel's KEY_V.
  Status registered = service.register_shortcut(make_shortcut(0, KEY_V), [](ShortcutState) {});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "global shortcuts need an X11 display, and this session has none");
  EXPECT_FALSE(service.unregister_shortcut(make_shortcut(0, KEY_V)));
}

// Ids must differ for a different key and for a different modifier value. Two shortcuts built from
// the same pair must compare equal.
TEST(GlobalShortcuts, ShortcutIdsDifferByKeyAndModifiers) {
  EXPECT_NE(make_shortcut(0, KEY_V).id, make_shortcut(0, KEY_B).id);
  EXPECT_NE(make_shortcut(0, KEY_V).id, make_shortcut(1, KEY_V).id);
  EXPECT_EQ(make_shortcut(0, KEY_V), make_shortcut(0, KEY_V));
}

}  // namespace
}  // namespace zelvane::platform
