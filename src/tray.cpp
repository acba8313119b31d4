#include "src/tray.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/launcher_badge.h"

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

platform::Image unread_dot_overlay(uint32_t width, uint32_t height) {
  const uint32_t w = width;
  const auto m = float(std::min(width, height));
  const float k = 0.62f * m;
  const float c = (k + m) * 0.5f;
  const float r = (m - k) * 0.5f;
  const float ring = std::max(0.22f * r, 1.0f);
  const float ri = r - ring;
  platform::Image overlay{w, w, std::vector<uint8_t>(size_t(w) * w * 4, 0)};
  for (uint32_t y = 0; y < w; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float dx = (float(x) + 0.5f) - c;
      const float dy = (float(y) + 0.5f) - c;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float a = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
      if (a <= 0.0f) continue;
      const float t = std::clamp(ri - d + 0.5f, 0.0f, 1.0f);
      uint8_t* px = &overlay.rgba[(size_t(y) * w + x) * 4];
      px[0] = to_byte(t * 208 + 16);
      px[1] = to_byte(t * 49 + 19);
      px[2] = to_byte(t * 41 + 21);
      px[3] = to_byte(a * 255);
    }
  }
  return overlay;
}

platform::Image tray_icon_image(bool unread) {
  auto decoded = platform::decode_png(tray_base_icon_png());
  if (!decoded) platform::fatal("tray icon");
  platform::Image image = std::move(*decoded);
  if (!unread) return image;

  const platform::Image overlay = unread_dot_overlay(image.width, image.height);
  const size_t pixels = std::min(overlay.rgba.size(), image.rgba.size()) / 4;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* over = &overlay.rgba[i * 4];
    if (over[3] == 0) continue;
    uint8_t* px = &image.rgba[i * 4];
    const float s = float(over[3]) / 255.0f;
    for (int j = 0; j < 3; ++j) px[j] = to_byte(float(px[j]) * (1 - s) + float(over[j]) * s);
    px[3] = to_byte(float(px[3]) * (1 - s) + float(over[3]));
  }
  return image;
}

std::atomic<uint32_t> last_unread_count{0};

std::string unread_tooltip(uint32_t capped) {
  if (capped == 0) return "Zelvane";
  if (capped == 1) return "Zelvane - 1 unread";
  return "Zelvane - " + std::to_string(capped) + " unread";
}

std::optional<uint32_t> apply_unread_count(uint32_t count) {
  const uint32_t capped = std::min(count, kUnreadCap);
  if (last_unread_count.exchange(capped) == capped) return std::nullopt;
  return capped;
}

void set_unread(platform::App& app, uint32_t count) {
  const std::optional<uint32_t> changed = apply_unread_count(count);
  if (!changed) return;
  const uint32_t capped = *changed;
  if (auto tray = app.tray_by_id(std::string(kTrayId))) {
    tray->set_icon(tray_icon_image(count != 0));
    tray->set_tooltip(unread_tooltip(capped));
  }
  if (auto window = app.window(std::string(kMainWindow))) {
    platform::set_launcher_badge(*window,
                                 count != 0 ? std::optional<int64_t>(capped) : std::nullopt);
  }
}

void on_tray_menu_event(platform::App& app, const std::string& id) {
  if (id == "update") {
    // Returns only when the install failed; the update stays pending.
    platform::Status restarted = restart_to_update(app);
    if (!restarted) {
      std::fprintf(stderr, "update failed: %s\n", restarted.error().c_str());
      std::fflush(stderr);
    }
  } else if (id == "open") {
    show_main_window(app);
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
