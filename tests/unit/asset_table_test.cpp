/*
 * Tests the asset table over small tables built from fixture bodies and over the table compiled
 * into the program. Each lookup decodes a stored Brotli body on the spot, and a body that does not
 * decode cleanly gives no answer at all. entries() lists keys and the compressed bodies in stored
 * order and points at the same bytes it was given. content_hashes() puts the global hashes first,
 * then the hashes of the page named exactly. The embedded-table tests check the key order, the
 * 22-bit window, serving under the local scheme, the script hash and this build's addresses.
 */
#include "assets/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "shell/local_scheme.h"
#include "tests/unit/asset_fixture.h"

namespace {

using asset_fixture::sha256_source;
using korvante::AssetEntry;
using korvante::AssetTable;
using korvante::PageHashes;

// The window size (WBITS) that a Brotli stream's header declares, read as the format defines it
// (bits from the lowest up); 0 when the header declares none of the standard sizes.
int brotli_window_bits(std::span<const std::uint8_t> stream) {
  // Reads the WBITS field as the Brotli format lays it out. Example: a first byte of 0x0B has bit
  // 0 set, and (0x0B >> 1) & 7 = 5, so the result is 17 + 5 = 22, the 4 MiB window. An empty
  // stream has no header and yields 0.
  if (stream.empty()) return 0;
  const unsigned bits = stream[0];
  if ((bits & 1) == 0) return 16;
  if (const unsigned n = (bits >> 1) & 7; n != 0) return static_cast<int>(17 + n);
  const unsigned n = (bits >> 4) & 7;
  // When the first seven bits are 1 then 000 then 001, no standard size is declared, so 0 keeps
  // such a stream from matching any expected window.
  if (n == 1) return 0;  // marks a large-window stream
  // If bits 4 to 6 are 0, the window is 17; otherwise it is 8 + n, which gives 10 to 15 for n from
  // 2 to 7.
  return n == 0 ? 17 : static_cast<int>(8 + n);
}

// "<nothing>" for an absent body lets EXPECT_EQ print something readable on failure. A body that
// decodes to zero bytes still shows as an empty string, so the two cases stay apart.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& body) {
  return body ? std::string(body->begin(), body->end()) : std::string("<nothing>");
}

// A small table with a good page, a large page (several times its stored size, so the decode
// buffer must grow), a truncated body, a corrupt body and one with bytes after its stream.
class SmallTable : public ::testing::Test {
 protected:
  const std::string page = "<!doctype html><title>index</title>";
  // 200,003 bytes of mostly one letter compress to a small fraction of that, so decoding has to
  // grow its output well past the stored size.
  const std::string large = std::string(200000, 'a') + "end";
  const std::vector<std::uint8_t> page_body = asset_fixture::brotli(page);
  const std::vector<std::uint8_t> large_body = asset_fixture::brotli(large);
  // Drops the last three bytes, so the stream ends before it is complete.
  const std::vector<std::uint8_t> truncated_body{page_body.begin(), page_body.end() - 3};
  // Flips one byte in the middle and byte 1, which lies inside the stream header, so the stream no
  // longer decodes.
  std::vector<std::uint8_t> corrupt_body = [this] {
    std::vector<std::uint8_t> b = page_body;
    b[b.size() / 2] ^= 0xFF;
    b[1] ^= 0xFF;
    return b;
  }();
  // A complete, valid stream followed by one extra zero byte. The table must reject it rather than
  // ignore the trailing byte.
  std::vector<std::uint8_t> trailing_body = [this] {
    std::vector<std::uint8_t> b = page_body;
    b.push_back(0);
    return b;
  }();
  const std::vector<std::uint8_t> empty_body;

  // Members are initialised in declaration order, so the bodies must come before the entries that
  // name them, and the table must come last.
  std::vector<AssetEntry> entries{
      {"/index.html", page_body},          {"/large.js", large_body},
      {"/truncated.html", truncated_body}, {"/corrupt.html", corrupt_body},
      {"/trailing.html", trailing_body},   {"/empty.css", empty_body},
  };
  const std::vector<shell::ContentHash> global{{shell::ContentHashKind::Script, "'sha256-A'"}};
  const std::vector<shell::ContentHash> index_hashes{{shell::ContentHashKind::Style, "'sha256-B'"}};
  std::vector<PageHashes> pages{{"/index.html", index_hashes}};
  AssetTable table{entries, global, pages};
};

TEST_F(SmallTable, LookupMatchesTheKeyExactly) {
  EXPECT_EQ(text_of(table.lookup("/index.html")), page);
  // Every miss differs from a real key only by case, a slash, a space or a suffix. This shows that
  // lookup does no normalising; mapping request targets to keys happens in serve_local_asset.
  for (const std::string_view miss : {"/index.htm", "/INDEX.HTML", "/Index.html", "index.html",
                                      "/index.html/", "//index.html", "/index.html ", "", "/"}) {
    SCOPED_TRACE(std::string(miss));
    EXPECT_FALSE(table.lookup(miss));
  }
}

TEST_F(SmallTable, BodiesDecodeAfreshAndBadOnesAnswerNothing) {
  EXPECT_EQ(text_of(table.lookup("/large.js")), large);
  // A second lookup of the same key gives the same text, so decoding does not use up or change the
  // stored body.
  EXPECT_EQ(text_of(table.lookup("/large.js")), large);
  EXPECT_FALSE(table.lookup("/truncated.html"));
  EXPECT_FALSE(table.lookup("/corrupt.html"));
  EXPECT_FALSE(table.lookup("/trailing.html"));
  // An empty stored body gives no answer rather than an empty file.
  EXPECT_FALSE(table.lookup("/empty.css"));
}

TEST_F(SmallTable, EntriesKeepStoredOrderAndCompressedBodies) {
  const std::vector<shell::StoredAsset> listed = table.entries();
  ASSERT_EQ(listed.size(), entries.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].key, entries[i].key);
    // Equal data pointers show that entries() hands back the caller's compressed bytes, not a copy
    // and not decoded text.
    EXPECT_EQ(listed[i].body.data(), entries[i].body.data());
    EXPECT_EQ(listed[i].body.size(), entries[i].body.size());
  }
}

TEST_F(SmallTable, ContentHashesAreTheGlobalOnesThenThePagesOwn) {
  const std::vector<shell::ContentHash> expected_index{global[0], index_hashes[0]};
  EXPECT_EQ(table.content_hashes("/index.html"), expected_index);
  // A page that has no hashes of its own gets only the global list, and the exact-case rule
  // applies here too.
  EXPECT_EQ(table.content_hashes("/terms.html"), global);
  EXPECT_EQ(table.content_hashes("/INDEX.html"), global);
}

TEST(EmbeddedTable, HoldsTheSevenFilesOfTheFrontEndInStoredOrder) {
  const AssetTable table = korvante::embedded_asset_table();
  const std::vector<std::string_view> order = {
      "/index.html", "/admin-companies.html", "/js/script.js",       "/css/style.css",
      "/terms.html", "/img/logo.png",         "/privacy-policy.html"};
  std::vector<std::string_view> keys;
  for (const shell::StoredAsset& entry : table.entries()) {
    keys.push_back(entry.key);
    const std::optional<std::vector<std::uint8_t>> plain = table.lookup(entry.key);
    // Every stored body must decode, otherwise the packer wrote a table the program cannot serve.
    ASSERT_TRUE(plain) << entry.key;
    // Stored as Brotli with a 4 MiB window: the stored body is not the file itself.
    EXPECT_FALSE(plain->size() == entry.body.size() &&
                 std::equal(plain->begin(), plain->end(), entry.body.begin()))
        << entry.key;
    // 22 is the 4 MiB window the packer uses, read from the stream header itself rather than taken
    // on trust.
    EXPECT_EQ(brotli_window_bits(entry.body), 22) << entry.key;
  }
  EXPECT_EQ(keys, order);
}

TEST(EmbeddedTable, ServedUnderTheLocalScheme) {
  const shell::AssetSourceBox assets = shell::box_assets(korvante::embedded_asset_table());
  struct Case {
    std::string_view target;
    std::string_view key;
    std::string_view content_type;
  };
  // Each case pairs a request target with the key it should reach. Shown here: "/" maps to the
  // index page, an extensionless name gains ".html", the query string and a trailing slash are
  // dropped, percent-escapes are decoded, and a bare directory falls back to the index page.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/terms", "/terms.html", "text/html"},
      {"/js/script.js?v=1", "/js/script.js", "text/javascript"},
      {"/css/style.css/", "/css/style.css", "text/css"},
      {"/img/logo.png", "/img/logo.png", "image/png"},
      {"/img/", "/index.html", "text/html"},
      {"/privacy%2Dpolicy.html", "/privacy-policy.html", "text/html"},
      {"/admin-companies", "/admin-companies.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const shell::LocalResponse response =
        shell::serve_local_asset(*assets, c.target, "https://portal.example");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.content_type);
    // The served body must be exactly what the boxed table decodes for the mapped key.
    EXPECT_EQ(response.body, assets->lookup(c.key));
  }
}

TEST(EmbeddedTable, ScriptHashIsTakenOfTheServedScript) {
  const AssetTable table = korvante::embedded_asset_table();
  const std::optional<std::vector<std::uint8_t>> script = table.lookup("/js/script.js");
  ASSERT_TRUE(script);
  const std::vector<shell::ContentHash> hashes = table.content_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, shell::ContentHashKind::Script);
  // 53 characters is "'sha256-" (8), the 44 base64 characters of a 32-byte digest, and the closing
  // quote (1).
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_EQ(hashes[0].text, sha256_source(*script));
  // The terms page gets the same single hash as the index page.
  EXPECT_EQ(table.content_hashes("/terms.html"), hashes);
}

TEST(EmbeddedTable, PagesCarryTheAddressesOfThisBuild) {
  const AssetTable table = korvante::embedded_asset_table();
  for (const shell::StoredAsset& entry : table.entries()) {
    if (entry.key.ends_with(".png")) continue;
    const std::string text = text_of(table.lookup(entry.key));
    SCOPED_TRACE(std::string(entry.key));
    // The production addresses may stay in the text only when this build uses them. Under any
    // other build they must all have been replaced.
    if (std::string_view(KORVANTE_API_BASE) != "https://api.korvante-sales-inventory.example/api") {
      EXPECT_EQ(text.find("https://api.korvante-sales-inventory.example/api"), std::string::npos);
    }
    if (std::string_view(KORVANTE_HOSTED_APP_URL) !=
        "https://portal.korvante-sales-inventory.example/") {
      EXPECT_EQ(text.find("https://portal.korvante-sales-inventory.example/"), std::string::npos);
    }
    if (text.find("const LOCAL_SCHEME") != std::string::npos) {
      // Relies on string-literal concatenation with the build's scheme macro, so the text must
      // contain the exact assignment the packer writes.
      EXPECT_NE(text.find("const LOCAL_SCHEME = '" KORVANTE_LOCAL_SCHEME "'"), std::string::npos);
    }
  }
  const std::string index = text_of(table.lookup("/index.html"));
  EXPECT_NE(index.find(KORVANTE_HOSTED_APP_URL), std::string::npos);
  const std::string script = text_of(table.lookup("/js/script.js"));
  // Skipped when the script did not decode, since the embedded-table tests above already fail on
  // that.
  if (script != "<nothing>") {
    EXPECT_NE(script.find(KORVANTE_API_BASE), std::string::npos);
  }
}

}  // namespace
