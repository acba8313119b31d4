#include <gtest/gtest.h>

#include <string>

#include "context/build_settings.h"

namespace {

constexpr char kReleaseUrl[] = "https://zelvane.app";
constexpr char kReleaseEndpoint[] = "https://updates.zelvane.app/desktop/latest.json";
constexpr char kReleasePackageType[] = "none";

TEST(BuildSettings, DefaultsAreTheReleaseValues) {
  // A build configured for another origin (README: "To build for another origin") has other
  // values by design.
  const std::string configured[] = {ZELVANE_CONFIGURED_QUARNEL_URL,
                                    ZELVANE_CONFIGURED_UPDATER_ENDPOINT,
                                    ZELVANE_CONFIGURED_PACKAGE_TYPE};
  if (configured[0] != kReleaseUrl || configured[1] != kReleaseEndpoint ||
      configured[2] != kReleasePackageType) {
    GTEST_SKIP() << "configured with other settings: " << configured[0] << " " << configured[1]
                 << " " << configured[2];
  }
  EXPECT_EQ(zelvane::build_settings::quarnel_url(), kReleaseUrl);
  EXPECT_EQ(zelvane::build_settings::updater_endpoint(), kReleaseEndpoint);
  EXPECT_EQ(zelvane::build_settings::updater_pubkey().size(), 152U);
  EXPECT_EQ(zelvane::build_settings::package_type(), kReleasePackageType);
}

// Whatever the build was configured with is what the program gets.
TEST(BuildSettings, AreTheConfiguredValues) {
  EXPECT_EQ(zelvane::build_settings::quarnel_url(), ZELVANE_CONFIGURED_QUARNEL_URL);
  EXPECT_EQ(zelvane::build_settings::updater_endpoint(), ZELVANE_CONFIGURED_UPDATER_ENDPOINT);
  EXPECT_EQ(zelvane::build_settings::package_type(), ZELVANE_CONFIGURED_PACKAGE_TYPE);
}

}  // namespace
