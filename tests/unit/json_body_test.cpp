// Request bodies as JSON: values as nlohmann reads them, and nesting refused past the bound
// before the rest of the body is read.
#include "server/json_body.h"

#include <gtest/gtest.h>

namespace ks = korvante::server;

namespace {

std::string nested(int depth, const char* inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonBody, ReadsValuesUpToTheDepthBound) {
  auto ok = ks::parse_json_body(R"({"a":[1,{"b":"\u00e9"}],"c":null})");
  ASSERT_EQ(ok.error, ks::JsonBodyError::kNone);
  EXPECT_EQ(ok.value["a"][1]["b"], "\xc3\xa9");
  EXPECT_EQ(ks::parse_json_body(nested(64)).error, ks::JsonBodyError::kNone);
  EXPECT_EQ(ks::parse_json_body(nested(64)).value.dump(), nested(64));
}

TEST(JsonBody, RefusesDeepNestingAndMalformedText) {
  EXPECT_EQ(ks::parse_json_body(nested(65)).error, ks::JsonBodyError::kTooDeep);
  EXPECT_EQ(ks::parse_json_body(R"({"a":)" + nested(70)).error, ks::JsonBodyError::kTooDeep);
  // Eight megabytes of openings: refused at the 65th, never read to the end.
  EXPECT_EQ(ks::parse_json_body(std::string(8 << 20, '[')).error, ks::JsonBodyError::kTooDeep);
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul"}) {
    auto r = ks::parse_json_body(text);
    EXPECT_EQ(r.error, ks::JsonBodyError::kMalformed) << text;
    EXPECT_TRUE(r.value.is_discarded()) << text;
  }
}

}  // namespace
