/*
 * Table-driven tests for three policies: which navigations stay in the view, which URLs go to the
 * external opener, and how permission requests are answered. Every URL literal goes through
 * parsed, and the service base is fixed to kBase.
 */
#include "src/page_policies.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

constexpr std::string_view kBase = "https://h.example";

// A parse failure fails the current test but still returns an empty url::Url, so the loop goes on
// through the remaining cases.
url::Url parsed(std::string_view text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : url::Url{};
}

TEST(NavigationFilter, FollowsOnlyTheServiceTheLocalOriginAndInertSchemes) {
  struct Case {
    const char* url;
    bool stays;
  } cases[] = {
      {"https://h.example/channels/1", true},
      {"https://www.h.example/app", true},
      {"https://h.example/channels/1?x=1#y", true},
      {"https://h.example/", false},
      {"https://h.example", false},
      {"https://h.example/download", false},
      {"https://h.example/download/a", false},
      {"https://h.example/downloads", true},
      {"http://h.example/channels/1", false},
      {"https://other.example/channels/1", false},
      {"https://app.h.example/channels/1", false},
      {"mailto:someone@h.example", false},
      {"file:///etc/passwd", false},
      {"ftp://h.example/channels/1", false},
      {"javascript:alert(1)", false},
      {"custom://h.example/x", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/html,hi", true},
      {"blob:https://other.example/0b4c", true},
      {"zelvane://localhost/index.html#to=x", true},
      {"zelvane://localhost:8080/", true},
      {"zelvane://other/", false},
      {"zelvane:localhost", false},
      {"http://zelvane.localhost/a", true},
      {"https://zelvane.localhost:444/", true},
      {"https://ZELVANE.localhost/", true},
      {"ws://zelvane.localhost/", false},
      {"https://zelvane.localhost.example/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_stays(parsed(c.url), kBase), c.stays) << c.url;
  }
}

// Only http, https and mailto are handed out; local, inert, script and tel/sms schemes are not.
TEST(ExternalOpener, OnlyWebAndMailSchemes) {
  for (const char* url : {"http://a.example/", "https://a.example/x", "mailto:a@b.example"}) {
    EXPECT_TRUE(opens_externally(parsed(url))) << url;
  }
  for (const char* url : {"file:///tmp/x", "ftp://a.example/", "about:blank", "data:,x",
                          "javascript:1", "zelvane://localhost/", "tel:123", "sms:1"}) {
    EXPECT_FALSE(opens_externally(parsed(url))) << url;
  }
}

// Microphone, camera, notifications and display capture are allowed only when the second argument
// is true; otherwise the platform default decides. Geolocation, pointer lock and other kinds get
// the default either way.
TEST(Permissions, MediaAndNotificationsForInAppPagesOnly) {
  using Kind = platform::PermissionKind;
  using Answer = platform::PermissionAnswer;
  for (Kind kind : {Kind::microphone, Kind::camera, Kind::notifications, Kind::display_capture}) {
    EXPECT_EQ(permission_answer(kind, true), Answer::allow);
    EXPECT_EQ(permission_answer(kind, false), Answer::default_answer);
  }
  for (Kind kind : {Kind::geolocation, Kind::pointer_lock, Kind::other}) {
    EXPECT_EQ(permission_answer(kind, true), Answer::default_answer);
    EXPECT_EQ(permission_answer(kind, false), Answer::default_answer);
  }
}

}  // namespace
}  // namespace zelvane
