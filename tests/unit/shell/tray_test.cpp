#include "src/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "platform/image.h"

namespace zelvane {
namespace {

std::array<int, 4> pixel(const platform::Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, DotPixelsOfTheSmallIcon) {
  const platform::Image dot = unread_dot_overlay(32, 32);
  ASSERT_EQ(dot.width, 32u);
  ASSERT_EQ(dot.height, 32u);
  int covered = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      if (pixel(dot, x, y)[3] == 0) continue;
      ++covered;
      EXPECT_TRUE(x >= 19 && y >= 19) << x << "," << y;
    }
  }
  EXPECT_EQ(covered, 136);
  struct Case {
    uint32_t x, y;
    std::array<int, 4> rgba;
  } cases[] = {
      {25, 25, {224, 68, 62, 255}},
      {21, 25, {183, 58, 54, 255}},
      {20, 25, {16, 19, 21, 255}},
      {25, 31, {16, 19, 21, 251}},
      {19, 25, {16, 19, 21, 37}},
      {31, 31, {0, 0, 0, 0}},
      // The dot is symmetric about its centre's diagonal, and nothing lies left of column 19.
      {25, 21, {183, 58, 54, 255}},
      {31, 25, {16, 19, 21, 251}},
      {18, 25, {0, 0, 0, 0}},
      {0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel(dot, c.x, c.y), c.rgba) << c.x << "," << c.y;
}

TEST(TrayIcon, EdgeOfTheDotBlendsWithTheBase) {
  const platform::Image plain = tray_icon_image(false);
  const platform::Image dotted = tray_icon_image(true);
  ASSERT_EQ(plain.width, 32u);
  ASSERT_EQ(plain.height, 32u);
  ASSERT_EQ(dotted.rgba.size(), plain.rgba.size());
  // A half-covered edge pixel blends: base × (1 − s) + dot × s, alpha adds.
  const auto base = pixel(plain, 19, 25);
  const float s = 37.0f / 255.0f;
  auto mix = [&](int i, float over, float weight) {
    return std::min(255, int(std::lround(float(base[i]) * (1 - s) + over * weight)));
  };
  const std::array<int, 4> blended = {mix(0, 16, s), mix(1, 19, s), mix(2, 21, s), mix(3, 37, 1)};
  EXPECT_EQ(pixel(dotted, 19, 25), blended);
}

TEST(Unread, TooltipTexts) {
  EXPECT_EQ(unread_tooltip(0), "Zelvane");
  EXPECT_EQ(unread_tooltip(1), "Zelvane - 1 unread");
  EXPECT_EQ(unread_tooltip(2), "Zelvane - 2 unread");
  EXPECT_EQ(unread_tooltip(9999), "Zelvane - 9999 unread");
}

TEST(Unread, CountIsCappedAndAppliedOnlyWhenItChanges) {
  last_unread_count = 0;
  struct Step {
    uint32_t count;
    std::optional<uint32_t> applied;
  } steps[] = {{0, std::nullopt},
               {1, 1u},
               {1, std::nullopt},
               {2, 2u},
               {12000, 9999u},
               {10000, std::nullopt},
               {9999, std::nullopt},
               {4294967295u, std::nullopt},
               {5, 5u},
               {0, 0u},
               {0, std::nullopt}};
  for (const Step& s : steps) EXPECT_EQ(apply_unread_count(s.count), s.applied) << s.count;
  EXPECT_EQ(last_unread_count.load(), 0u);
}

}  // namespace
}  // namespace zelvane
