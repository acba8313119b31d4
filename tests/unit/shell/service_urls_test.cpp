/*
 * Tests how service URLs are derived from a base: start page, origin text, the in-app rule and the
 * splash URL that carries a target in its fragment. Most checks pass an explicit base. Those
 * without one read build_settings::quarnel_url() and are skipped unless it holds the default. An
 * unparsable base ends the process with a fixed message.
 */
#include "src/service_urls.h"

#include <gtest/gtest.h>

#include "context/build_settings.h"

namespace zelvane {
namespace {

constexpr std::string_view kBase = "https://h.example";

// On failure the test is marked failed and an empty url::Url is returned, so the table keeps
// running.
url::Url parsed(std::string_view text) {
  std::optional<url::Url> url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(url::Url{});
}

// Unit tests link the default build settings unless the build aims elsewhere.
bool default_build() { return build_settings::quarnel_url() == "https://zelvane.app"; }

// The no-argument forms use the build setting. base_url gains a trailing slash, start_url gets
// /channels/@me, and the origin text has no slash and equals kDefaultOrigin.
TEST(ServiceUrls, DerivedFromTheBuildSetting) {
  if (!default_build()) GTEST_SKIP() << "built for " << build_settings::quarnel_url();
  EXPECT_EQ(base_url().href(), "https://zelvane.app/");
  EXPECT_EQ(start_url().href(), "https://zelvane.app/channels/@me");
  EXPECT_EQ(base_origin_text(), "https://zelvane.app");
  EXPECT_EQ(base_origin_text(), kDefaultOrigin);
}

// start_url keeps only the origin, replacing path, query and fragment. base_origin_text lowercases
// scheme and host, drops the default port 443 but keeps 8443, and gives "null" for a data: URL.
TEST(ServiceUrls, OtherOrigins) {
  EXPECT_EQ(start_url("http://127.0.0.1:47615").href(), "http://127.0.0.1:47615/channels/@me");
  EXPECT_EQ(start_url("https://h.example/some/path?q#f").href(), "https://h.example/channels/@me");
  EXPECT_EQ(base_origin_text("http://127.0.0.1:47615"), "http://127.0.0.1:47615");
  EXPECT_EQ(base_origin_text("HTTPS://H.Example:443/x"), "https://h.example");
  EXPECT_EQ(base_origin_text("https://h.example:8443"), "https://h.example:8443");
  EXPECT_EQ(base_origin_text("data:text/plain,x"), "null");
}

// The threadsafe style makes gtest re-execute the test binary to run each death statement. An
// invalid base kills the process both in base_url and through is_in_app_url's base argument.
TEST(ServiceUrlsDeathTest, UnparsableBaseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(base_url("not a url"), "QUARNEL_URL is a valid URL");
  EXPECT_DEATH(is_in_app_url(parsed("https://h.example/app"), "::"), "QUARNEL_URL is a valid URL");
}

TEST(InAppRule, Table) {
  const struct {
    const char* url;
    bool in_app;
  } cases[] = {
      {"https://h.example/channels/@me", true},
      {"https://h.example/app", true},
      {"https://h.example/downloads", true},
      {"https://h.example/download.zip", true},
      {"https://h.example/app?x=1#frag", true},
      {"https://user:pw@h.example/app", true},
      {"https://h.example:443/app", true},
      {"https://www.h.example/app", true},
      {"https://h.example/app//", true},
      {"https://H.EXAMPLE/app", true},
      {"https://h.example/", false},
      {"https://h.example//", false},
      {"https://h.example/download", false},
      {"https://h.example/download/", false},
      {"https://h.example/download/a/b", false},
      {"https://h.example/download?x=1", false},
      {"http://h.example/app", false},
      {"https://h.example:8443/app", false},
      {"https://app.h.example/app", false},
      {"https://www.www.h.example/app", false},
      {"https://h.example.evil/app", false},
      {"wss://h.example/app", false},
      {"zelvane://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_in_app_url(parsed(c.url), kBase), c.in_app) << c.url;
  }
}

TEST(InAppRule, WwwWorksOneWayOnly) {
  EXPECT_FALSE(is_in_app_url(parsed("https://h.example/app"), "https://www.h.example"));
  EXPECT_TRUE(is_in_app_url(parsed("https://www.h.example/app"), "https://www.h.example"));
}

// Ports compare after defaults apply, so an explicit :80 on http matches no port, while a missing
// port does not match 47615.
TEST(InAppRule, PortsCompareByEffectivePort) {
  EXPECT_TRUE(is_in_app_url(parsed("http://127.0.0.1:47615/app"), "http://127.0.0.1:47615"));
  EXPECT_FALSE(is_in_app_url(parsed("http://127.0.0.1/app"), "http://127.0.0.1:47615"));
  EXPECT_TRUE(is_in_app_url(parsed("http://h.example/app"), "http://h.example:80"));
}

TEST(InAppRule, HostlessUrls) {
  EXPECT_FALSE(is_in_app_url(parsed("file:///app"), kBase));
  // Two hostless URLs of the same scheme compare by path alone.
  EXPECT_TRUE(is_in_app_url(parsed("mailto:someone"), "mailto:other"));
  EXPECT_FALSE(is_in_app_url(parsed("file:///"), "file:///base"));
}

TEST(InAppRule, DefaultBuildOrigin) {
  if (!default_build()) GTEST_SKIP() << "built for " << build_settings::quarnel_url();
  EXPECT_TRUE(is_in_app_url(parsed("https://zelvane.app/channels/@me")));
  EXPECT_FALSE(is_in_app_url(parsed("https://zelvane.app/")));
}

// The target is form-encoded after "to=". A space becomes '+', while '+', '%', '~', the apostrophe
// and '#' become escapes, and '*', '-', '.' and '_' stay as they are. Each byte of a multi-byte
// sequence gets its own %XX, and an empty target leaves a bare "to=".
TEST(SplashUrl, EncodesTheTargetIntoTheFragment) {
  const struct {
    const char* target;
    const char* splash;
  } cases[] = {
      {"https://zelvane.app/channels/@me",
       "zelvane://localhost/index.html#to=https%3A%2F%2Fzelvane.app%2Fchannels%2F%40me"},
      {"", "zelvane://localhost/index.html#to="},
      {"a b+c%d", "zelvane://localhost/index.html#to=a+b%2Bc%25d"},
      {"\xC3\xA9\xE2\x82\xAC", "zelvane://localhost/index.html#to=%C3%A9%E2%82%AC"},
      {"*-._~'#", "zelvane://localhost/index.html#to=*-._%7E%27%23"},
      {"https://h.example/x?q=1&r=2#f",
       "zelvane://localhost/index.html#to=https%3A%2F%2Fh.example%2Fx%3Fq%3D1%26r%3D2%23f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splash_url(c.target).href(), c.splash) << c.target;
  }
}

// Parsing the href and serializing it again gives the same text, so the encoded fragment is
// already in the parser's own normal form.
TEST(SplashUrl, ReadsBackAsTheSameUrl) {
  const std::string href = splash_url("https://h.example/a b?c=d#e").href();
  std::optional<url::Url> reparsed = url::parse(href);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->href(), href);
}

}  // namespace
}  // namespace zelvane
