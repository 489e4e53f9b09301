/*
 * Tests serve_local_asset and local_content_type over an in-memory AssetSource. The tests cover
 * which stored key a request target reaches, which content type the body gets, which headers are
 * added, and what error comes back when nothing, not even the index page, can be served.
 * front_end() fills FakeAssets with a small site, and its index page answers every miss.
 */
#include "shell/local_scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using shell::LocalResponse;

// A table of plain bodies; keys listed in `undecodable` answer nothing, like a corrupt body.
class FakeAssets final : public shell::AssetSource {
 public:
  // Keyed with std::less<> so that find can take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> files;
  // Checked before files, so a key listed here answers nullopt even when its body is present.
  std::vector<std::string> undecodable;

  void prepare(shell::App&) override {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    for (const std::string& bad : undecodable) {
      if (bad == key) return std::nullopt;
    }
    const auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<shell::StoredAsset> entries() const override { return {}; }
  // The same fixed hashes for every page, so the policy test can look for them in the header.
  std::vector<shell::ContentHash> content_hashes(std::string_view) const override {
    return {{shell::ContentHashKind::Script, "'sha256-script'"},
            {shell::ContentHashKind::Style, "'sha256-style'"}};
  }
};

// A body whose first bytes local_content_type recognises as image/png, whatever name it is served
// under.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

FakeAssets front_end() {
  FakeAssets assets;
  assets.files = {
      {"/index.html", "index page"},
      {"/admin-companies.html", "admin page"},
      {"/js/script.js", "client script"},
      {"/css/style.css", "style sheet"},
      {"/terms.html", "terms page"},
      {"/img/logo.png", kPng},
      {"/privacy-policy.html", "privacy page"},
      {"/docs/index.html", "docs index"},
  };
  return assets;
}

std::string body_of(const LocalResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Returns the value of the first header whose name matches exactly; letter case counts.
std::optional<std::string> header(const LocalResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(LocalScheme, ServesTheFileThatEachRequestNames) {
  const FakeAssets assets = front_end();
  struct Case {
    std::string_view target;
    std::string body;
    std::string_view content_type;
  };
  // Before keys are looked up, the target loses its query and fragment, is percent-decoded, and
  // has its backslashes, repeated slashes and trailing slash made uniform. Keys compare with case,
  // so "/INDEX.HTML" misses.
  const Case cases[] = {
      {"/index.html", "index page", "text/html"},
      {"/", "index page", "text/html"},
      {"", "index page", "text/html"},
      {"/terms", "terms page", "text/html"},
      {"/js/script.js?v=2", "client script", "text/javascript"},
      {"/js/script.js#top", "client script", "text/javascript"},
      {"/js/script.js?a#b?c", "client script", "text/javascript"},
      {"/css/style.css/", "style sheet", "text/css"},
      {"/img/logo.png", kPng, "image/png"},
      {"/privacy%2Dpolicy.html", "privacy page", "text/html"},
      {"/privacy%2dpolicy", "privacy page", "text/html"},
      {"/js\\script.js", "client script", "text/javascript"},
      {"//js//script.js", "client script", "text/javascript"},
      {"/docs", "docs index", "text/html"},
      {"/docs/", "docs index", "text/html"},
      {"/admin-companies.html?token=x", "admin page", "text/html"},
      // Anything that is not in the table is the index page.
      {"/img/", "index page", "text/html"},
      {"/nothing/here", "index page", "text/html"},
      {"/INDEX.HTML", "index page", "text/html"},
      {"/%zz", "index page", "text/html"},
      {"/%FF%FE", "index page", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const LocalResponse response =
        shell::serve_local_asset(assets, c.target, "https://portal.example");
    // A miss still gets status 200, with the index page in place of the file.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), c.body);
    EXPECT_EQ(response.content_type, c.content_type);
  }
}

// The keys are tried in one order: the path, the path with ".html", the path with "/index.html",
// then "/index.html". With all four present each request takes the first; removing it exposes
// the next.
TEST(LocalScheme, KeysAreTriedInOrder) {
  FakeAssets assets;
  assets.files = {
      {"/guide", "exact file"},
      {"/guide.html", "guide page"},
      {"/guide/index.html", "guide index"},
      {"/index.html", "index page"},
  };
  // Each round erases the body that was just served, so the next round must fall through to the
  // following key; "/guide" and "/guide/" always resolve alike.
  for (const char* expected : {"exact file", "guide page", "guide index", "index page"}) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(body_of(shell::serve_local_asset(assets, "/guide", "o")), expected);
    EXPECT_EQ(body_of(shell::serve_local_asset(assets, "/guide/", "o")), expected);
    // The entry is found by its body because a different key served each round.
    const auto served = std::find_if(assets.files.begin(), assets.files.end(),
                                     [&](const auto& file) { return file.second == expected; });
    assets.files.erase(served);
  }
}

TEST(LocalScheme, ContentTypeComesFromTheBodyBeforeTheExtension) {
  const FakeAssets assets = front_end();
  // The missing script is answered with the index page under the script's extension.
  EXPECT_EQ(shell::serve_local_asset(assets, "/js/missing.js", "o").content_type,
            "text/javascript");
  // Recognised bytes win over the name, so a PNG body named .html is still image/png. With an
  // empty body the extension decides, without regard to case, and a name with no extension gives
  // text/html.
  EXPECT_EQ(shell::local_content_type("logo", {kPng.begin(), kPng.end()}), "image/png");
  EXPECT_EQ(shell::local_content_type("picture.html", {kPng.begin(), kPng.end()}), "image/png");
  EXPECT_EQ(shell::local_content_type("README", {}), "text/html");
  EXPECT_EQ(shell::local_content_type("a.CSS", {}), "text/css");
}

TEST(LocalScheme, AllowOriginIsTheWindowsStartOriginAndNoPolicyIsSentWithoutOne) {
  const FakeAssets assets = front_end();
  const LocalResponse response =
      shell::serve_local_asset(assets, "/index.html", "https://portal.example");
  // The origin passed in becomes the allow-origin header. Without a policy argument no
  // Content-Security-Policy header is sent.
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "https://portal.example");
  EXPECT_FALSE(header(response, "Content-Security-Policy"));
}

TEST(LocalScheme, AConfiguredPolicyCarriesThePageHashes) {
  const FakeAssets assets = front_end();
  const std::optional<std::string> policy = "default-src 'self'; script-src 'self'";
  const LocalResponse page = shell::serve_local_asset(assets, "/", "o", policy);
  // The configured directives keep their order. The script hash is appended to script-src, and
  // because no style-src is configured, one is added carrying the style hash.
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-script'; style-src 'sha256-style'");
  // Only HTML pages get the policy.
  EXPECT_FALSE(header(shell::serve_local_asset(assets, "/css/style.css", "o", policy),
                      "Content-Security-Policy"));
}

TEST(LocalScheme, ABodyThatDoesNotDecodeFallsThroughToTheNextKey) {
  FakeAssets assets = front_end();
  assets.undecodable = {"/terms.html"};
  // A body that fails to decode counts as a missing key, so lookup falls back to the index page.
  EXPECT_EQ(body_of(shell::serve_local_asset(assets, "/terms.html", "o")), "index page");
}

TEST(LocalScheme, WithoutAnIndexAMissIsAnError) {
  FakeAssets assets = front_end();
  assets.files.erase("/index.html");
  struct Case {
    std::string_view target;
    std::string body;
  };
  // Without "/index.html" each miss is a plain-text 500. The message names the decoded path with
  // no leading slash, no query and no trailing slash, and "/" names index.html. A byte that is not
  // valid text shows as a fixed UTF-8 sequence.
  const Case cases[] = {
      {"/nothing?x=1", "asset not found: nothing"},
      {"/", "asset not found: index.html"},
      {"/a/b/", "asset not found: a/b"},
      {"/%FF", "asset not found: \xEF\xBF\xBD"},
      {"/caf%C3%A9", "asset not found: caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const LocalResponse response = shell::serve_local_asset(assets, c.target, "o");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(body_of(response), c.body);
  }
}

}  // namespace
