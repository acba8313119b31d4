/*
 * Builds the tray menu and icon, and maps tray events to actions. The menu item ids "open",
 * "update" and "quit" are the strings on_tray_menu_event compares, so both places must change
 * together. The unread icon is the decoded base PNG with an antialiased dot composited over its
 * bottom-right area.
 */
#include "src/tray.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "src/startup.h"
#include "src/states.h"
#include "src/updates.h"

namespace zelvane {

platform::Result<platform::Menu> tray_menu(bool pending_update) {
  using R = platform::Result<platform::Menu>;
  auto menu = platform::new_menu();
  if (!menu) return menu;
  auto append = [&](platform::Result<platform::MenuItem> item) -> platform::Status {
    if (!item) return item.status();
    return platform::append_menu_item(*menu, std::move(*item));
  };
  // Any failure to make or append an item stops the build and returns that error, so a partial
  // menu is never returned.
  if (auto s = append(platform::new_menu_item("open", "Open Zelvane")); !s) {
    return R::failure(s.error());
  }
  if (pending_update) {
    if (auto s = append(platform::new_menu_item("update", "Restart to Update")); !s) {
      return R::failure(s.error());
    }
  }
  if (auto s = append(platform::new_menu_separator()); !s) return R::failure(s.error());
  if (auto s = append(platform::new_menu_item("quit", "Quit Zelvane")); !s) {
    return R::failure(s.error());
  }
  return menu;
}

platform::Result<platform::Menu> build_tray_menu(platform::App& app) {
  return tray_menu(has_pending_update(app.state<Updates>()));
}

namespace {

uint8_t to_byte(float v) {
  // Nearest, halves away from zero, then clamped.
  return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

platform::Image tray_icon_image(bool unread) {
  auto decoded = platform::decode_png(tray_base_icon_png());
  if (!decoded) platform::fatal("tray icon");
  platform::Image image = std::move(*decoded);
  if (!unread) return image;

  const uint32_t w = image.width;
  const auto m = float(std::min(image.width, image.height));
  // The dot sits between 0.62 and 1.0 of the smaller side. For m = 32 this gives k = 19.84, centre
  // c = 25.92 and radius r = 6.08, with a ring 1.34 px wide (at least 1 px) and an inner radius of
  // ri = 4.74.
  const float k = 0.62f * m;
  const float c = (k + m) * 0.5f;
  const float r = (m - k) * 0.5f;
  const float ring = std::max(0.22f * r, 1.0f);
  const float ri = r - ring;
  for (uint32_t y = 0; y < w && y < image.height; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float dx = (float(x) + 0.5f) - c;
      const float dy = (float(y) + 0.5f) - c;
      const float d = std::sqrt(dx * dx + dy * dy);
      // a is edge coverage: 1 inside r - 0.5 and 0 beyond r + 0.5. t blends from the ring colour
      // (16, 19, 21) at t = 0 to (224, 68, 62) at t = 1.
      const float a = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
      if (a <= 0.0f) continue;
      const float t = std::clamp(ri - d + 0.5f, 0.0f, 1.0f);
      const uint8_t over[4] = {to_byte(t * 208 + 16), to_byte(t * 49 + 19), to_byte(t * 41 + 21),
                               to_byte(a * 255)};
      uint8_t* px = &image.rgba[(size_t(y) * w + x) * 4];
      const float s = float(over[3]) / 255.0f;
      for (int i = 0; i < 3; ++i) px[i] = to_byte(float(px[i]) * (1 - s) + float(over[i]) * s);
      // Source-over: the colour channels mix by the dot's alpha, and the dot's alpha is added to
      // what remains of the pixel's alpha.
      px[3] = to_byte(float(px[3]) * (1 - s) + float(over[3]));
    }
  }
  return image;
}

void on_tray_menu_event(platform::App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "update") {
    if (auto installed = restart_to_update(app); !installed) {
      std::fprintf(stderr, "update failed: %s\n", installed.error().c_str());
    }
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  if (event.kind == E::Kind::click && event.button == E::Button::left &&
      event.state == E::ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace zelvane
