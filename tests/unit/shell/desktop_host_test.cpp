/*
 * Checks same_document_load, which is true only when the target carries a fragment and matches the
 * current page up to it, and reload_at_script, which quotes its URL as a JavaScript string
 * literal.
 */
#include "src/desktop_host.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(SameDocumentLoad, OnlyAFragmentTargetOnTheSameDocument) {
  const char* splash = "zelvane://localhost/index.html#to=http%3A%2F%2Fa%2F";
  struct Case {
    const char* current;
    const char* target;
    bool same;
  } cases[] = {
      {splash, splash, true},
      {splash, "zelvane://localhost/index.html#to=other", true},
      {"zelvane://localhost/index.html", splash, true},
      {splash, "zelvane://localhost/index.html", false},
      {"http://a/channels/@me", splash, false},
      {"zelvane://localhost/index.html?x#to=a", "zelvane://localhost/index.html#to=a", false},
      {"", splash, false},
  };
  // A query difference or an empty current page counts as a different document.
  for (const Case& c : cases) {
    EXPECT_EQ(same_document_load(c.current, c.target), c.same) << c.current << " -> " << c.target;
  }
}

TEST(ReloadAtScript, TargetIsAStringLiteral) {
  // The double quote and the backslash are escaped and the single quote is kept, because the
  // literal is double-quoted.
  EXPECT_EQ(reload_at_script("zelvane://localhost/index.html#to=a'\"\\"),
            R"(location.replace("zelvane://localhost/index.html#to=a'\"\\");location.reload();)");
}

}  // namespace
}  // namespace zelvane
