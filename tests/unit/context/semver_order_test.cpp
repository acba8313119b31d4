/*
 * Checks the semantic-version ordering. Each pair is parsed and compared both ways, and must give
 * less one way and greater the other. The last two checks show that equal versions compare equal
 * and that build metadata after '+' plays no part in the order.
 */
#include <gtest/gtest.h>

#include "context/semver.h"

namespace zelvane::context {
namespace {

// Dereferences both parse results without checking them, so every string passed here must be a
// valid version.
std::strong_ordering order(const char* a, const char* b) {
  return compare(*parse_semver(a), *parse_semver(b));
}

TEST(SemVerOrder, PrecedenceRules) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.4.0", "1.5.0"},
      {"1.4.0", "2.0.0"},
      {"1.4.9", "1.4.10"},
      {"1.4.0-rc.1", "1.4.0"},
      {"1.4.0-alpha", "1.4.0-alpha.1"},
      {"1.4.0-alpha.1", "1.4.0-alpha.beta"},
      {"1.4.0-beta.2", "1.4.0-beta.11"},
      {"1.4.0-beta.11", "1.4.0-rc.1"},
      {"1.3.99", "1.4.0-rc.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order(c.lower, c.higher), std::strong_ordering::less) << c.lower << " < " << c.higher;
    // Comparing the reversed pair checks that the comparison is antisymmetric, not merely that it
    // returns less.
    EXPECT_EQ(order(c.higher, c.lower), std::strong_ordering::greater) << c.higher;
  }
  EXPECT_EQ(order("1.4.0", "1.4.0"), std::strong_ordering::equal);
  EXPECT_EQ(order("1.4.0+build.7", "1.4.0"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zelvane::context
