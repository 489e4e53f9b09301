// multipart/form-data as browsers and hand-written clients send it: boundaries plain and
// quoted, names with escapes, file parts, and bodies that are cut short or break a limit.
#include "server/multipart.h"

#include <gtest/gtest.h>

namespace ks = korvante::server;
using namespace std::string_literals;

namespace {

// A boundary comes only from a multipart/form-data type; the type and parameter name match without
// regard to case. A quoted value may hold spaces and semicolons. An empty, unterminated or missing
// value gives nullopt.
TEST(MultipartBoundary, ReadsPlainAndQuotedBoundariesOfFormDataOnly) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"Multipart/Form-Data; charset=utf-8; Boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
  // A 71-byte boundary is refused, so the length limit lies below 71.
  EXPECT_FALSE(ks::multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(Multipart, ReadsTextAndFileParts) {
  // Text before the first delimiter and after the closing one is ignored, and whitespace may
  // follow a delimiter. Header names ignore case, and names take backslash escapes or no quotes.
  // "--XyZ-not-yet" stays in the content because the text after the boundary is neither a line end
  // nor "--".
  std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
      "Bar \"Soap\"\r\n"
      "--XyZ \t\r\n"
      "content-disposition: form-data; name=\"a\\\"quoted\\\\name\"; filename=\"p.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x1a\n\0bytes\r\n--XyZ-not-yet\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=empty\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue --XyZ"s;
  auto parts = ks::parse_multipart(body, "XyZ");
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts.value().size(), 3u);
  const auto& p = parts.value();
  EXPECT_EQ(p[0].name, "name");
  EXPECT_EQ(p[0].content, "Bar \"Soap\"");
  EXPECT_FALSE(p[0].filename);
  EXPECT_EQ(p[1].name, "a\"quoted\\name");
  EXPECT_EQ(p[1].filename, "p.png");
  EXPECT_EQ(p[1].content_type, "image/png");
  // Binary content, NUL included, is kept byte for byte, and the line break before the next
  // delimiter is removed.
  EXPECT_EQ(p[1].content, "\x89PNG\r\n\x1a\n\0bytes\r\n--XyZ-not-yet"s);
  EXPECT_EQ(p[2].name, "empty");
  EXPECT_EQ(p[2].content, "");
}

TEST(Multipart, RefusesBrokenBodies) {
  const char* disposition = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  // Every body here is refused: no delimiter, a part cut short before its headers or closing
  // delimiter, a missing name, a disposition that is not form-data, an unclosed quote, or a header
  // line with no colon.
  std::string cases[] = {
      "",
      "no delimiter at all",
      "--b\r\nbroken",
      std::string("--b\r\n") + disposition + "value without an end",
      std::string("--b\r\n") + disposition + "v\r\n--b",
      std::string("--b") + disposition,
      "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--",
      "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--",
      "--b\r\nno colon here\r\n\r\nv\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n",
  };
  for (const auto& body : cases) {
    EXPECT_FALSE(ks::parse_multipart(body, "b").ok()) << body;
  }
}

TEST(Multipart, EnforcesItsLimits) {
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  std::string body;
  for (int i = 0; i < 3; ++i) body += part;
  body += "--b--";
  // The first limit acts as a count of parts: three parts pass with 3 and fail with 2. Lowering
  // the second limit to 16 also fails this body.
  EXPECT_TRUE(ks::parse_multipart(body, "b", {3, 1024}).ok());
  EXPECT_FALSE(ks::parse_multipart(body, "b", {2, 1024}).ok());
  EXPECT_FALSE(ks::parse_multipart(body, "b", {3, 16}).ok());
}

}  // namespace
