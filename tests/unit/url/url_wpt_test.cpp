// Conformance with the web-platform-tests URL data.
#include <gtest/gtest.h>

#include <map>

#include "platform/url/url.h"
#include "tests/unit/url/wpt_data.h"

namespace zelvane::url {
namespace {

using testing::load_wpt_json;

// Cases known to fail, by input, with the reason. Every entry must still fail.
const std::map<std::string, std::string> kUrlExpectedFailures = {};
// ICU 72 (Debian 12) carries the UTS #46 mapping table of Unicode 15.0; the data follows the
// table of Unicode 15.1/16.0, which changed the status of these code points.
constexpr const char* kOldIdnaTable =
    "ICU 72's UTS #46 table (Unicode 15.0) predates the mapping this case expects";
const std::map<std::string, std::string> kToAsciiExpectedFailures = {
    {"look\u180Eout.net", kOldIdnaTable},  // U+180E now ignored
    {"look\u206Bout.net", kOldIdnaTable},  // U+206B now ignored
    {"\u04C0.com", kOldIdnaTable},         // U+04C0 now mapped to U+04CF
    {"\U0002F868.com", kOldIdnaTable},     // U+2F868 now mapped to U+36FC
    {"\u2183.com", kOldIdnaTable},         // U+2183 now mapped to U+2184
    {"\u1E9E.com", kOldIdnaTable},         // U+1E9E now maps to U+00DF, not "ss"
    {"\u1E9E.foo.com", kOldIdnaTable},
};

std::string describe(const nlohmann::json& c) {
  std::string s = "input=" + c["input"].get<std::string>();
  if (c.contains("base") && c["base"].is_string()) s += " base=" + c["base"].get<std::string>();
  return s;
}

TEST(UrlWpt, UrlTestData) {
  auto data = load_wpt_json("urltestdata.json");
  if (!data) GTEST_SKIP() << "wpt data absent";
  int total = 0, passed = 0, expected_failures = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"];
    std::optional<Url> url;
    if (c["base"].is_string())
      url = parse(input, c["base"].get<std::string_view>());
    else
      url = parse(input);
    std::string mismatch;
    if (c.value("failure", false)) {
      if (url) mismatch = "parsed as " + url->href() + " but should fail";
    } else if (!url) {
      mismatch = "failed but should give " + c["href"].get<std::string>();
    } else {
      auto check = [&](const char* key, const std::string& got) {
        if (c.contains(key) && c[key].get<std::string>() != got)
          mismatch += std::string(" ") + key + ": got '" + got + "' want '" +
                      c[key].get<std::string>() + "'";
      };
      check("href", url->href());
      check("origin", url->origin());
      check("protocol", url->protocol());
      check("username", url->username_text());
      check("password", url->password_text());
      check("host", url->host_text());
      check("hostname", url->hostname());
      check("port", url->port_text());
      check("pathname", url->pathname());
      check("search", url->search());
      check("hash", url->hash());
      // The serialization parses back to itself.
      if (mismatch.empty()) {
        auto again = parse(url->href());
        if (!again || again->href() != url->href()) mismatch = " href does not round-trip";
      }
    }
    const bool expected = kUrlExpectedFailures.contains(input);
    if (mismatch.empty()) {
      ++passed;
      EXPECT_FALSE(expected) << "now passes, drop from the expected failures: " << describe(c);
    } else if (expected) {
      ++expected_failures;
    } else {
      ADD_FAILURE() << describe(c) << ": " << mismatch;
    }
  }
  std::printf("urltestdata.json: %d of %d cases pass, %d expected failures\n", passed, total,
              expected_failures);
  EXPECT_GT(total, 800);
}

TEST(UrlWpt, ToAscii) {
  auto data = load_wpt_json("toascii.json");
  if (!data) GTEST_SKIP() << "wpt data absent";
  int total = 0, passed = 0, expected_failures = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"];
    const std::optional<std::string> want =
        c["output"].is_null() ? std::nullopt : std::optional<std::string>(c["output"]);
    // Run as a host of a special URL and of the host getter, as the wpt harness does.
    auto url = parse("https://" + input + "/x");
    std::optional<std::string> got;
    if (url) got = url->host_text();
    std::string mismatch;
    if (got != want)
      mismatch = "got " + got.value_or("failure") + " want " + want.value_or("failure");
    const bool expected = kToAsciiExpectedFailures.contains(input);
    if (mismatch.empty()) {
      ++passed;
      EXPECT_FALSE(expected) << "now passes: " << input;
    } else if (expected) {
      ++expected_failures;
    } else {
      ADD_FAILURE() << "input=" << input << ": " << mismatch;
    }
  }
  std::printf("toascii.json: %d of %d cases pass, %d expected failures\n", passed, total,
              expected_failures);
  EXPECT_GT(total, 50);
}

}  // namespace
}  // namespace zelvane::url
