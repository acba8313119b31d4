/*
 * Maps web key code names such as "KeyA" or "ArrowUp" to Linux input scancodes from the kernel's
 * input-event-codes header. The table is a constexpr array sorted by name, and parse_key_code
 * finds a name in it by binary search. At compile time the table is checked for that order and for
 * every scancode staying within the X keycode range once kX11KeycodeOffset is added. Global
 * shortcuts add the same offset and refuse results above 255, so a key parsed here always passes
 * that test.
 */
#include "platform/key_codes.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <string>

namespace zelvane::platform {
namespace {

// Several names may share one scancode, as the Meta keys do with their older OS names, and as
// Katakana does with Lang3.
struct Entry {
  std::string_view code;
  uint32_t scancode;
};

// Sorted by name for the binary search below.
constexpr auto kCodes = std::to_array<Entry>({
    {"Again", KEY_AGAIN},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"ArrowDown", KEY_DOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowUp", KEY_UP},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"Backquote", KEY_GRAVE},
    {"Backslash", KEY_BACKSLASH},
    {"Backspace", KEY_BACKSPACE},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"BrowserBack", KEY_BACK},
    {"BrowserFavorites", KEY_BOOKMARKS},
    {"BrowserForward", KEY_FORWARD},
    {"BrowserHome", KEY_HOMEPAGE},
    {"BrowserRefresh", KEY_REFRESH},
    {"BrowserSearch", KEY_SEARCH},
    {"BrowserStop", KEY_STOP},
    {"CapsLock", KEY_CAPSLOCK},
    {"Comma", KEY_COMMA},
    {"ContextMenu", KEY_COMPOSE},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"Convert", KEY_HENKAN},
    {"Copy", KEY_COPY},
    {"Cut", KEY_CUT},
    {"Delete", KEY_DELETE},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Eject", KEY_EJECTCD},
    {"End", KEY_END},
    {"Enter", KEY_ENTER},
    {"Equal", KEY_EQUAL},
    {"Escape", KEY_ESC},
    {"F1", KEY_F1},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F2", KEY_F2},
    {"F20", KEY_F20},
    {"F21", KEY_F21},
    {"F22", KEY_F22},
    {"F23", KEY_F23},
    {"F24", KEY_F24},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"Find", KEY_FIND},
    {"Help", KEY_HELP},
    {"Hiragana", KEY_HIRAGANA},
    {"Home", KEY_HOME},
    {"Insert", KEY_INSERT},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"KanaMode", KEY_KATAKANAHIRAGANA},
    {"Katakana", KEY_KATAKANA},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Lang1", KEY_HANGEUL},
    {"Lang2", KEY_HANJA},
    {"Lang3", KEY_KATAKANA},
    {"Lang4", KEY_HIRAGANA},
    {"Lang5", KEY_ZENKAKUHANKAKU},
    {"LaunchApp1", KEY_COMPUTER},
    {"LaunchApp2", KEY_CALC},
    {"LaunchMail", KEY_MAIL},
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaSelect", KEY_MEDIA},
    {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"Minus", KEY_MINUS},
    {"NonConvert", KEY_MUHENKAN},
    {"NumLock", KEY_NUMLOCK},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadComma", KEY_KPCOMMA},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadParenLeft", KEY_KPLEFTPAREN},
    {"NumpadParenRight", KEY_KPRIGHTPAREN},
    {"NumpadSubtract", KEY_KPMINUS},
    // The names the standard used for the Meta keys before it renamed them.
    {"OSLeft", KEY_LEFTMETA},
    {"OSRight", KEY_RIGHTMETA},
    {"Open", KEY_OPEN},
    {"PageDown", KEY_PAGEDOWN},
    {"PageUp", KEY_PAGEUP},
    {"Paste", KEY_PASTE},
    {"Pause", KEY_PAUSE},
    {"Period", KEY_DOT},
    {"Power", KEY_POWER},
    {"PrintScreen", KEY_SYSRQ},
    {"Props", KEY_PROPS},
    {"Quote", KEY_APOSTROPHE},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Semicolon", KEY_SEMICOLON},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"Slash", KEY_SLASH},
    {"Sleep", KEY_SLEEP},
    {"Space", KEY_SPACE},
    {"Suspend", KEY_SUSPEND},
    {"Tab", KEY_TAB},
    {"Undo", KEY_UNDO},
    {"WakeUp", KEY_WAKEUP},
});

// This is evaluated only by the static_assert below, so an entry that breaks the name order or
// exceeds the keycode limit fails the build rather than a lookup.
constexpr bool sorted_and_in_range() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // X keycodes are 8-bit, so the scancode plus the offset must stay at most 255, which is the
    // same test register_shortcut applies.
    if (kCodes[i].scancode + kX11KeycodeOffset > 255) return false;
    // The order is std::string_view's byte comparison, which puts digits before letters and
    // uppercase before lowercase: "F10" sorts before "F2" because '1' < '2', and "OSLeft" sorts
    // before "Open" because 'S' < 'p'.
    if (i > 0 && !(kCodes[i - 1].code < kCodes[i].code)) return false;
  }
  return true;
}
static_assert(sorted_and_in_range());

}  // namespace

Result<uint32_t> parse_key_code(std::string_view code) {
  // lower_bound uses the same comparison and finds the first entry not less than the name. "KeyB"
  // lands on its own entry, while "Keyb" lands on "Lang1", because lowercase sorts after "KeyZ".
  // That name differs, so the lookup fails.
  const auto* it = std::lower_bound(kCodes.begin(), kCodes.end(), code,
                                    [](const Entry& e, std::string_view c) { return e.code < c; });
  // Matching is exact and case-sensitive. A name past "WakeUp", such as "Zoom", yields end() and
  // is refused like any other unknown name, with the name quoted in the error.
  if (it == kCodes.end() || it->code != code) {
    return Result<uint32_t>::failure("unknown key code `" + std::string(code) + "`");
  }
  return it->scancode;
}

}  // namespace zelvane::platform
