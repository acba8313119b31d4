// Start-up values that pages and the desktop see: user agent, whether the window starts shown,
// tray menu and tray image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app.h"
#include "src/startup.h"
#include "src/tray.h"

namespace zelvane {
namespace {

TEST(Startup, UserAgentEndsWithProductVersionAndPlatform) {
  EXPECT_EQ(user_agent("1.4.0", "linux"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/18.0 Safari/605.1.15 Zelvane/1.4.0 (linux)");
  EXPECT_TRUE(user_agent("1.2.3", "linux").ends_with("Safari/605.1.15 Zelvane/1.2.3 (linux)"));
}

TEST(StartVisible, OnlyAStartAtLoginWithMinimizeToTrayStartsHidden) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    bool minimize_to_tray;
    bool visible;
  } cases[] = {
      {{"zelvane", "--autostart"}, true, false},
      {{"zelvane", "--autostart"}, false, true},
      {{"zelvane"}, true, true},
      {{"zelvane"}, false, true},
      {{"--autostart"}, true, false},
      {{"zelvane", "x", "--autostart", "y"}, true, false},
      {{"zelvane", "--autostart=1"}, true, true},
      {{"zelvane", "--AUTOSTART"}, true, true},
      {{"zelvane", "--autostart "}, true, true},
      {{}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_visible(c.args, c.minimize_to_tray), c.visible)
        << ::testing::PrintToString(c.args) << " " << c.minimize_to_tray;
  }
}

TEST(Tray, MenuHoldsTheRestartItemOnlyWithAPendingUpdate) {
  using K = platform::MenuItem::Kind;
  const platform::MenuItem open{K::text, "open", "Open Zelvane", true};
  const platform::MenuItem update{K::text, "update", "Restart to Update", true};
  const platform::MenuItem separator{K::separator, "", "", true};
  const platform::MenuItem quit{K::text, "quit", "Quit Zelvane", true};
  auto plain = tray_menu(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->items, (std::vector{open, separator, quit}));
  auto pending = tray_menu(true);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->items, (std::vector{open, update, separator, quit}));
}

uint32_t pixel_at(const platform::Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(Tray, PlainImageIsTheBaseIcon) {
  platform::Image plain = tray_icon_image(false);
  EXPECT_EQ(plain.width, 32u);
  EXPECT_EQ(plain.height, 32u);
  EXPECT_EQ(plain.rgba.size(), 32u * 32 * 4);
}

// The dot is painted over the base, so where the dot is opaque its colour shows
// whatever lies below; where it is absent the base stays exactly.
TEST(Tray, UnreadImageCarriesTheDot) {
  const platform::Image plain = tray_icon_image(false);
  const platform::Image dotted = tray_icon_image(true);
  ASSERT_EQ(dotted.width, plain.width);
  EXPECT_EQ(pixel_at(dotted, 25, 25), 0xE0443EFFu);
  EXPECT_EQ(pixel_at(dotted, 20, 25), 0x101315FFu);
  int changed_outside = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      if ((x < 19 || y < 19) && pixel_at(dotted, x, y) != pixel_at(plain, x, y)) ++changed_outside;
    }
  }
  EXPECT_EQ(changed_outside, 0);
  EXPECT_EQ(pixel_at(dotted, 31, 31), pixel_at(plain, 31, 31));
}

}  // namespace
}  // namespace zelvane
