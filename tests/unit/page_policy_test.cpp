// The pages' content-security policy: which inline scripts it admits by digest, and which
// origins it lets the pages call and load images from.
#include "server/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks = korvante::server;

namespace {

// Expected digests in the quoted 'sha256-…' form the policy lists, so each compares directly with
// an element of the returned vector. kEmpty is the entry expected for a script element with
// nothing between its tags.
const std::string kEmpty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
const std::string kAlert = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";  // alert(1)
const std::string kGo = "'sha256-bMJjpehY8EHYTEPyRlK8345NPB2b9eh4N0kqsRPiDq4='";     // \n  go();\n

// The body between the tags is hashed byte for byte, newlines and indentation included, so the
// third and last cases share kGo. Tag names match in any case, and attributes such as type keep
// the element. Any src attribute, quoted or not, drops the element, but data-src does not. A
// longer tag name or a missing close tag yields nothing, and results keep document order.
TEST(PagePolicy, InlineScriptsAreHashedAsTheyStandAndScriptFilesAreLeftOut) {
  struct Case {
    const char* html;
    std::vector<std::string> hashes;
  } cases[] = {
      {"<p>no script</p>", {}},
      {"<script>alert(1)</script>", {kAlert}},
      {"<head><SCRIPT type=\"text/javascript\">\n  go();\n</Script></head>", {kGo}},
      {"<script></script><script>alert(1)</script>", {kEmpty, kAlert}},
      {"<script src=\"js/script.js\"></script><script>alert(1)</script>", {kAlert}},
      {"<script defer\tsrc=js/a.js></script>", {}},
      {"<script data-src=\"x\">alert(1)</script>", {kAlert}},
      {"<scripted>alert(1)</scripted>", {}},
      {"<script>alert(1)", {}},  // never closed: nothing the browser would run whole
      {"<p>a</p><script\n>\n  go();\n</script>", {kGo}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::inline_script_hashes(c.html), c.hashes) << c.html;
  }
}

// page_policy copies the given origins, in order, after 'self' into img-src and connect-src only;
// every other directive is fixed text.
TEST(PagePolicy, NamesTheServiceAndTheBuiltRestOriginAndNothingElse) {
  EXPECT_EQ(ks::page_policy({"https://api.example", "http://127.0.0.1:8080"}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' https://api.example http://127.0.0.1:8080; "
            "connect-src 'self' https://api.example http://127.0.0.1:8080; object-src 'none'; "
            "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");

  struct Case {
    const char* api_base;
    const char* public_base;
    std::vector<std::string> origins;
  } cases[] = {
      {"https://api.example/api", "", {"https://api.example", "http://127.0.0.1:8080"}},
      {"http://127.0.0.1:8080/api", "", {"http://127.0.0.1:8080"}},
      {"https://api.example:443/api", "https://api.example", {"https://api.example"}},
      {"https://api.example/api",
       "https://img.example:8443/shop",
       {"https://api.example", "https://img.example:8443"}},
      {"not an address", "", {"http://127.0.0.1:8080"}},
      {"file:///api", "", {"http://127.0.0.1:8080"}},
  };
  for (const auto& c : cases) {
    ks::Settings settings;
    settings.listen_host = "0.0.0.0";
    settings.listen_port = 8080;
    settings.public_base = c.public_base;
    EXPECT_EQ(ks::page_api_origins(c.api_base, settings), c.origins) << c.api_base;
  }
}

}  // namespace
