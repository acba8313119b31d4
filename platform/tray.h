// The tray indicator and its menu. Menus are plain values, so any thread may
// build one; the indicator itself is driven on the event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/result.h"

namespace zelvane::platform {

class App;

struct MenuItem {
  enum class Kind { text, separator };
  Kind kind = Kind::text;
  std::string id;
  std::string text;
  bool enabled = true;

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
};

Result<Menu> new_menu();
Result<MenuItem> new_menu_item(std::string id, std::string text);
Result<MenuItem> new_menu_separator();
Status append_menu_item(Menu& menu, MenuItem item);

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

using TrayMenuHandler = std::function<void(App&, const std::string& id)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  Image icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

class Tray {
 public:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;
  Status set_icon(const Image& image);
  // The indicator has no tooltip; the text becomes its title.
  Status set_tooltip(const std::string& text);
  Status set_menu(const Menu& menu);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::platform
