// What the shell relies on from the URL layer, beyond the conformance data.
#include <gtest/gtest.h>

#include "platform/url/form_urlencoded.h"
#include "platform/url/glob.h"
#include "platform/url/url.h"
#include "platform/url/url_pattern.h"

namespace zelvane::url {
namespace {

TEST(Url, NormalizesWhatTheInAppRuleCompares) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
    std::optional<uint16_t> port;
    const char* pathname;
  };
  const Case cases[] = {
      {"HTTPS://ZELVANE.Example/channels/@me", "https", "zelvane.example", std::nullopt,
       "/channels/@me"},
      {"https://zelvane.example:443/app", "https", "zelvane.example", std::nullopt, "/app"},
      {"http://zelvane.example:80", "http", "zelvane.example", std::nullopt, "/"},
      {"https://zelvane.example:8443/", "https", "zelvane.example", 8443, "/"},
      {"https://WWW.zelvane.example//", "https", "www.zelvane.example", std::nullopt, "//"},
      {"https://zelvane.example/download/?q=1#f", "https", "zelvane.example", std::nullopt,
       "/download/"},
      {"https://user:pw@zelvane.example/app", "https", "zelvane.example", std::nullopt, "/app"},
      {"zelvane://localhost/index.html", "zelvane", "localhost", std::nullopt, "/index.html"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
  }
}

TEST(Url, StartUrlAndOrigin) {
  auto start = parse("/channels/@me", "https://zelvane.example");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->href(), "https://zelvane.example/channels/@me");
  EXPECT_FALSE(start->query);
  EXPECT_FALSE(start->fragment);
  EXPECT_EQ(parse("https://Zelvane.Example:8443/x?y#z")->origin(), "https://zelvane.example:8443");
  EXPECT_EQ(parse("https://zelvane.example:443/")->origin(), "https://zelvane.example");
  EXPECT_EQ(parse("zelvane://localhost/index.html")->origin(), "null");
  EXPECT_EQ(parse("data:text/plain,x")->origin(), "null");
}

TEST(Url, FailureIsAValue) {
  for (const char* bad : {"", "not a url", "https://", "https://exa mple.com/", "http://[::1",
                          "https://a:99999/", "//x"})
    EXPECT_FALSE(parse(bad)) << bad;
  EXPECT_FALSE(parse("index.html", "not a base"));
  EXPECT_FALSE(domain_to_ascii("xn--a.\xC3\x9F"));
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC"
                            "cher.example"),
            "xn--bcher-kva.example");
}

TEST(Url, SplashUrlFragment) {
  auto base = parse("zelvane://localhost/");
  ASSERT_TRUE(base);
  auto splash = parse("index.html", &*base);
  ASSERT_TRUE(splash);
  const std::string target = "https://H/channels/@me";
  splash->fragment = "to=" + form_urlencode_bytes(target);
  EXPECT_EQ(splash->href(), "zelvane://localhost/index.html#to=https%3A%2F%2FH%2Fchannels%2F%40me");
  // The encoded text survives a re-parse unchanged: nothing in it is escaped again.
  EXPECT_EQ(parse(splash->href())->fragment, splash->fragment);
  auto params = form_urlencoded_parse(*splash->fragment);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].first, "to");
  EXPECT_EQ(params[0].second, target);
}

TEST(FormUrlencoded, ByteSerializer) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},  // each byte of a multi-byte character
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode_bytes(in), out) << in;
  EXPECT_EQ(form_urlencoded_serialize({{"to", ""}}), "to=");
  EXPECT_EQ(form_urlencoded_serialize({{"a b", "c&d"}, {"e", "f=g"}}), "a+b=c%26d&e=f%3Dg");
}

TEST(FormUrlencoded, Parser) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urlencoded_parse("to=a%20b+c&offline=1&&to=second&flag"),
            (List{{"to", "a b c"}, {"offline", "1"}, {"to", "second"}, {"flag", ""}}));
  EXPECT_EQ(form_urlencoded_parse("x=%zz%4"), (List{{"x", "%zz%4"}}));
  EXPECT_EQ(form_urlencoded_parse(""), List{});
}

TEST(UrlPattern, OriginWildcardPattern) {
  auto p = UrlPattern::create("https://zelvane.example/*");
  ASSERT_TRUE(p);
  const std::pair<const char*, bool> cases[] = {
      {"https://zelvane.example/", true},
      {"https://zelvane.example/channels/@me?x=1#y", true},
      {"https://zelvane.example:443/app", true},
      {"https://user:pw@zelvane.example/app", true},
      {"http://zelvane.example/app", false},
      {"wss://zelvane.example/app", false},
      {"https://zelvane.example:8443/app", false},
      {"https://www.zelvane.example/app", false},
      {"https://app.zelvane.example/app", false},
      {"https://zelvane.example.evil/app", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(p->test(url), want) << url;
  EXPECT_TRUE(p->test(*parse("https://zelvane.example/x")));
}

TEST(UrlPattern, WildcardDefaultsOfThePermissionRule) {
  // The standard keeps "/" as the only path of "https://H/"; the rule widens it to any path.
  auto standard = UrlPattern::create("https://zelvane.example/");
  auto widened = UrlPattern::create_with_wildcard_defaults("https://zelvane.example/");
  ASSERT_TRUE(standard && widened);
  EXPECT_EQ(standard->pathname(), "/");
  EXPECT_EQ(widened->pathname(), "*");
  EXPECT_EQ(widened->search(), "*");
  EXPECT_EQ(widened->hash(), "*");
  EXPECT_FALSE(standard->test("https://zelvane.example/app"));
  EXPECT_TRUE(widened->test("https://zelvane.example/app?q#h"));
  auto empty_search = UrlPattern::create_with_wildcard_defaults("https://zelvane.example/a?#");
  ASSERT_TRUE(empty_search);
  EXPECT_TRUE(empty_search->test("https://zelvane.example/a?x#y"));
  EXPECT_FALSE(empty_search->test("https://zelvane.example/b"));
}

TEST(UrlPattern, ErrorsAreValues) {
  for (const char* bad : {"/relative-without-base", "https://x/(unclosed", "https://x/:a/:a",
                          "https://x/([)", "https://x/{nested{}}"}) {
    auto pattern = UrlPattern::create(bad);
    ASSERT_FALSE(pattern) << bad;
    EXPECT_FALSE(pattern.error().empty()) << bad;
  }
  EXPECT_FALSE(UrlPattern::create("/x", "not a base"));
}

TEST(UrlPattern, GroupsAndModifiers) {
  struct Case {
    const char* pattern;
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://x/:id", "https://x/42", true},
      {"https://x/:id", "https://x/42/", false},
      {"https://x/:id(\\d+)", "https://x/42", true},
      {"https://x/:id(\\d+)", "https://x/4a", false},
      {"https://x/:a+", "https://x/a/b/c", true},
      {"https://x/:a*", "https://x/", false},
      {"https://x/foo{/bar}?", "https://x/foo", true},
      {"https://x/foo{/bar}?", "https://x/foo/", false},
      {"https://x/{a:b.c}*", "https://x/ab.cab.c", true},
      {"https://*.x/*", "https://a.b.x/", true},
      {"https://*.x/*", "https://x/", false},
      {"http{s}?://x/*", "http://x/", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::create(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->test(c.url), c.want) << c.pattern << " " << c.url;
  }
}

TEST(UrlPattern, LongInputs) {
  // Paths far beyond what a recursive regex engine can walk.
  const std::string long_path(100000, 'a');
  EXPECT_TRUE(UrlPattern::create("https://x/*")->test("https://x/" + long_path));
  EXPECT_TRUE(UrlPattern::create("https://x/:seg")->test("https://x/" + long_path));
  EXPECT_TRUE(UrlPattern::create("https://x/{:a/}*b")->test("https://x/" + long_path + "/b"));
  // Custom regexp groups are not run on inputs over 4 KiB: no match rather than a crash.
  EXPECT_FALSE(UrlPattern::create("https://x/:id(a+)")->test("https://x/" + long_path));
}

// An invalid byte is one U+FFFD; what follows it keeps its meaning.
TEST(UrlPattern, InvalidUtf8IsReplacedByteByByte) {
  struct Case {
    const char* pattern;
    const char* pathname;
  };
  const Case cases[] = {
      {"https://x/a\xe9*b", "/a%EF%BF%BD*b"},
      {"https://x/\xf0\x9f*", "/%EF%BF%BD*"},
      {"https://x/\xc3(a)", "/%EF%BF%BD(a)"},
      {"https://x/\xed\xa0\x80*", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD*"},
      {"https://x/\xc3\xa9*", "/%C3%A9*"},
  };
  for (const Case& c : cases) {
    auto p = UrlPattern::create(c.pattern);
    ASSERT_TRUE(p) << c.pathname;
    EXPECT_EQ(p->pathname(), c.pathname);
  }
  EXPECT_TRUE(UrlPattern::create("https://x/a\xe9*b")->test("https://x/a\xef\xbf\xbdzzb"));
}

// Custom groups take JavaScript's regular-expression syntax: what it refuses does not compile,
// and stacked quantifiers never reach the regex engine to backtrack there.
TEST(UrlPattern, RegexpsJavaScriptRefusesDoNotCompile) {
  for (const char* group :
       {"([^]***a)", "(a**)", "(a+*)", "(a*?+)", "(a?\?*)", "(a{2}{3})", "(*a)", "(a|*b)", "(^*)",
        "(\\b+)", "((?=a)*)", "(a{3,2})", "(a{)", "(a})", "(a])", "((?:a)", "(a{1)"}) {
    const std::string pattern = std::string("https://x/") + group;
    auto compiled = UrlPattern::create(pattern);
    ASSERT_FALSE(compiled) << group;
    EXPECT_FALSE(compiled.error().empty()) << group;
  }
  for (const char* group :
       {"(a*?)", "(a+?b)", "(a?\?)", "(a{2}?)", "(a{1,}b)", "([*+?]+)", "(\\*+)", "((?:ab)*)",
        "(\\d{1,3})", "([a-z]+|b*)", "(a(?=b)c)", "([^]*)"}) {
    const std::string pattern = std::string("https://x/") + group;
    auto compiled = UrlPattern::create(pattern);
    EXPECT_TRUE(compiled) << group << ": " << (compiled ? "" : compiled.error());
  }
}

TEST(Glob, Labels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "main2", false},
      {"main", "Main", false},     {"*", "", true},
      {"*", "anything", true},     {"ma*", "main", true},
      {"*in", "main", true},       {"m*n", "mn", true},
      {"m*n", "mainx", false},     {"ma?n", "main", true},
      {"ma?n", "man", false},      {"[mn]ain", "nain", true},
      {"[a-c]x", "bx", true},      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},     {"[^a-c]x", "bx", false},
      {"[]]", "]", true},          {"[!]]", "a", true},
      {"[a-]", "-", true},         {"[", "[", true},
      {"a[b", "a[b", true},        {"\\*", "*", true},
      {"\\*", "a", false},         {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "xaybz", false}, {"win-*-[0-9]", "win-x-7", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

}  // namespace
}  // namespace zelvane::url
