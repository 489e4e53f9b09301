// The list writer's output reads back, through a JSON parser, as exactly what was written.
#include "server/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using korvante::server::JsonWriter;

TEST(JsonWriter, TextsReadBackUnchanged) {
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\ttab\rreturn",
      std::string("nul\0byte", 8),
      "\x01\x1f control",
      "naira \xE2\x82\xA6 and emoji \xF0\x9F\x93\xA6",
      "</script><b>&amp;",
  };
  for (const auto& t : texts) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    w.value(t);
    w.end_array();
    auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed.at(0).get<std::string>(), t) << out;
  }
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
  std::string out;
  JsonWriter w(out);
  w.value(
      std::string("a\xFF"
                  "b\xC3",
                  4));
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(JsonWriter, ObjectsArraysAndNumbers) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (int i = 0; i < 2; ++i) {
    w.begin_object();
    w.key("n"), w.value(std::int64_t{-42});
    w.key("price"), w.value(8.05);
    w.key("list"), w.begin_array(), w.end_array();
    w.key("s"), w.value("x");
    w.end_object();
  }
  w.end_array();
  auto expected =
      R"([{"n":-42,"price":8.05,"list":[],"s":"x"},{"n":-42,"price":8.05,"list":[],"s":"x"}])";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(nlohmann::json::parse(out).at(1).at("price").get<double>(), 8.05);
}

}  // namespace
