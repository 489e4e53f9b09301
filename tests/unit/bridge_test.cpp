#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

TEST(Bridge, AnswersAreJsonWhateverTheCommandNameHolds) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"Command plugin:window|title not allowed by ACL",
       "\"Command plugin:window|title not allowed by ACL\""},
      {"a \"quoted\" \\ name", "\"a \\\"quoted\\\" \\\\ name\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string_view("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"caf\xC3\xA9 </script>", "\"caf\xC3\xA9 </script>\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::json_quote(c.text), c.quoted);
  }
  shell::BridgeAnswer refused;
  refused.error = "Command \"x\" not found";
  EXPECT_EQ(shell::answer_json(refused), R"({"ok":false,"error":"Command \"x\" not found"})");
  // A granted answer with empty strings gives a null value, not an empty string.
  shell::BridgeAnswer granted{true, "", ""};
  EXPECT_EQ(shell::answer_json(granted), R"({"ok":true,"value":null})");
}

}  // namespace
