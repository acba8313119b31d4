/*
 * Tests read_json against nlohmann's own DOM parser. Valid texts must give equal values, and
 * invalid ones must give the single error "invalid JSON". Nesting beyond a depth limit must be
 * refused with an error that names the limit. The nested helper builds deep texts cheaply by
 * repeating an opening and a closing string around an inner one.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::platform {
namespace {

using nlohmann::json;

// Example: nested(2, "{\"a\":", "}", "[]") gives {"a":{"a":[]}}, which is three levels deep
// because the inner array counts as one.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, ReadsValuesAsTheDomParserDoes) {
  const char* texts[] = {
      "null",
      "true",
      "-3",
      "18446744073709551615",
      "1.5e3",
      R"("a\u00e9\n")",
      "[]",
      "{}",
      R"({"b":[1,{"c":null}],"a":"x"})",
      R"([[1,2],[3,[4,[5]]],{"k":{"l":[]}}])",
      R"({"k":1,"k":2})",  // the last of two equal keys, as the DOM parser keeps
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = read_json(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, json::parse(text));
  }
}

TEST(JsonReader, RefusesInvalidText) {
  for (const char* text : {"", "[", "[1,]", "{\"a\"}", "nul", "[1] 2", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto read = read_json(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid JSON");
  }
}

TEST(JsonReader, BoundsTheDepthBeforeBuildingAValue) {
  EXPECT_TRUE(read_json(nested(3), 3));
  // Three objects plus the inner array make four levels, so limit 4 accepts this text while limit
  // 3 below refuses the same text.
  EXPECT_TRUE(read_json(nested(3, "{\"a\":", "}", "[]"), 4));
  for (const std::string& text :
       {nested(4), nested(3, "{\"a\":", "}", "[]"), nested(2, "[", "]", "[{\"x\":[]}]")}) {
    SCOPED_TRACE(text);
    auto read = read_json(text, 3);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "JSON nested deeper than 3 levels");
  }
  // Far deeper than any stack holds when copied or destroyed recursively.
  for (const std::string& text : {nested(200000), nested(200000, "{\"a\":", "}", "1")}) {
    auto read = read_json(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "JSON nested deeper than 128 levels");
  }
  // A value at exactly kMaxJsonDepth must be accepted and must survive a copy and a comparison,
  // both of which walk the whole value.
  auto deepest = read_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  const json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
}

}  // namespace
}  // namespace zelvane::platform
