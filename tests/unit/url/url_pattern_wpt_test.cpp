// Conformance with the web-platform-tests URL Pattern data (string-form cases).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/url/url_pattern.h"
#include "tests/unit/url/wpt_data.h"

namespace zelvane::url {
namespace {

using testing::load_wpt_json;

// Known failures, keyed by the pattern's JSON text, with the reason. Every entry must still fail.
const std::map<std::string, std::string> kExpectedFailures = {};

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

std::string component(const UrlPattern& p, int i) {
  switch (i) {
    case 0:
      return p.protocol();
    case 1:
      return p.username();
    case 2:
      return p.password();
    case 3:
      return p.hostname();
    case 4:
      return p.port();
    case 5:
      return p.pathname();
    case 6:
      return p.search();
    default:
      return p.hash();
  }
}

bool all_strings(const nlohmann::json& list) {
  return std::ranges::all_of(list, [](const nlohmann::json& v) { return v.is_string(); });
}

std::string check_case(const nlohmann::json& c) {
  const auto& args = c["pattern"];
  std::optional<std::string> base;
  if (args.size() > 1) base = args[1].get<std::string>();
  auto pattern = UrlPattern::create(args[0].get<std::string>(), base);
  const auto& expected_obj = c.contains("expected_obj") ? c["expected_obj"] : nlohmann::json();
  if (expected_obj == "error") return pattern ? "compiled but should be an error" : "";
  if (!pattern) return "did not compile: " + pattern.error();
  std::string mismatch;
  if (expected_obj.is_object()) {
    std::vector<std::string> empty;
    if (c.contains("exactly_empty_components"))
      empty = c["exactly_empty_components"].get<std::vector<std::string>>();
    for (int i = 0; i < 8; ++i) {
      std::optional<std::string> want;
      if (expected_obj.contains(kComponents[i]))
        want = expected_obj[kComponents[i]].get<std::string>();
      else if (std::find(empty.begin(), empty.end(), kComponents[i]) != empty.end())
        want = "";
      else if (!base)
        want = "*";
      // With a base, unlisted components come from the base; the match checks them.
      const std::string got = component(*pattern, i);
      if (want && *want != got)
        mismatch += std::string(" ") + kComponents[i] + ": got '" + got + "' want '" + *want + "'";
    }
  }
  if (c.contains("inputs")) {
    const auto& in = c["inputs"];
    std::optional<std::string> in_base;
    if (in.size() > 1) in_base = in[1].get<std::string>();
    const bool got = pattern->test(in[0].get<std::string>(), in_base);
    const bool want = c["expected_match"].is_object();
    if (got != want) mismatch += got ? " matched but should not" : " did not match";
  }
  return mismatch;
}

TEST(UrlPatternWpt, StringFormCases) {
  auto data = load_wpt_json("urlpatterntestdata.json");
  if (!data) GTEST_SKIP() << "wpt data absent";
  int total = 0, passed = 0, skipped = 0, expected_failures = 0;
  for (const auto& c : *data) {
    const auto& args = c["pattern"];
    const bool string_form = !args.empty() && all_strings(args) &&
                             (!c.contains("inputs") || all_strings(c["inputs"])) &&
                             (!c.contains("inputs") || !c["inputs"].empty());
    if (!string_form) {
      ++skipped;
      continue;
    }
    ++total;
    const std::string key = args.dump();
    const std::string mismatch = check_case(c);
    const bool expected = kExpectedFailures.contains(key);
    if (mismatch.empty()) {
      ++passed;
      EXPECT_FALSE(expected) << "now passes, drop from the expected failures: " << key;
    } else if (expected) {
      ++expected_failures;
    } else {
      ADD_FAILURE() << key << ":" << mismatch;
    }
  }
  std::printf(
      "urlpatterntestdata.json: %d of %d string-form cases pass (%d expected failures); "
      "%d object-form cases skipped\n",
      passed, total, expected_failures, skipped);
  EXPECT_GE(passed * 100, total * 95);
}

}  // namespace
}  // namespace zelvane::url
