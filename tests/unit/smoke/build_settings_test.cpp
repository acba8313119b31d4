#include <gtest/gtest.h>

#include "context/build_settings.h"

TEST(BuildSettings, DefaultsAreTheReleaseValues) {
  EXPECT_EQ(zelvane::build_settings::quarnel_url(), "https://zelvane.app");
  EXPECT_EQ(zelvane::build_settings::updater_endpoint(),
            "https://updates.zelvane.app/desktop/latest.json");
  EXPECT_EQ(zelvane::build_settings::updater_pubkey().size(), 152U);
  EXPECT_EQ(zelvane::build_settings::package_type(), "none");
}
