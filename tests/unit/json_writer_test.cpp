// The list writer's output reads back, through a JSON parser, as exactly what was written.
#include "server/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using korvante::server::JsonWriter;

// Each text is written as the only element of an array and parsed back. Quotes, backslashes,
// control bytes, the nul and the markup must all survive the escaping byte for byte.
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

// Each ill-formed shape with what it reads back as: one U+FFFD per maximal ill-formed subpart,
// the well-formed neighbours kept.
TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
  // R is the replacement character in UTF-8, so the number of Rs in an expected output is the
  // number of ill-formed subparts.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"invalid byte, truncated tail",
       "a\xFF"
       "b\xC3",
       "a" + R + "b" + R},
      {"stray continuation bytes", "\x80\xBFx", R + R + "x"},
      {"overlong slash (2 bytes)", "\xC0\xAF", R + R},
      {"overlong two-byte lead C1", "\xC1\xBF", R + R},
      {"overlong slash (3 bytes)", "\xE0\x80\xAF", R + R + R},
      {"overlong U+FFFF (4 bytes)", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"high surrogate U+D800", "\xED\xA0\x80", R + R + R},
      {"low surrogate U+DFFF", "\xED\xBF\xBF", R + R + R},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB2\xA9", R + R + R + R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead F5", "\xF5\x80\x80\x80", R + R + R + R},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + R},
      {"truncated 4-byte before ASCII", "\xF0\x9F\x93z", R + "z"},
      {"truncated then a full sequence", "\xE2\x82\xE2\x82\xA6", R + "\xE2\x82\xA6"},
      {"edges kept: U+0080, U+D7FF, U+E000, U+10FFFF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    // A lone value with no array around it gives a single JSON string.
    w.value(c.in);
    // The strict parser refuses ill-formed UTF-8, so reading back also checks the output.
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.what;
    EXPECT_EQ(parsed.get<std::string>(), c.out) << c.what;
    // valid_utf8 must agree with the writer, holding exactly for the inputs written back
    // unchanged.
    EXPECT_EQ(korvante::server::valid_utf8(c.in), c.in == c.out) << c.what;
  }
}

// Two identical objects check the commas between array elements, between members, and after a
// nested empty array.
TEST(JsonWriter, ObjectsArraysAndNumbers) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (int i = 0; i < 2; ++i) {
    w.begin_object();
    // The comma operator keeps each key and its value on one line.
    w.key("n"), w.value(std::int64_t{-42});
    w.key("price"), w.value(8.05);
    w.key("list"), w.begin_array(), w.end_array();
    w.key("s"), w.value("x");
    w.end_object();
  }
  w.end_array();
  auto expected =
      R"([{"n":-42,"price":8.05,"list":[],"s":"x"},{"n":-42,"price":8.05,"list":[],"s":"x"}])";
  // 8.05 comes out as written, without extra digits, and reads back as the same double.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(nlohmann::json::parse(out).at(1).at("price").get<double>(), 8.05);
}

}  // namespace
