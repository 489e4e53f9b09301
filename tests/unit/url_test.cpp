/*
 * Tests the URL parser against a JSON conformance file and against hand-picked cases. The
 * conformance test parses each case's base first and then the input against that base. It then
 * either checks for a failure or compares every expected component with its accessor; for a
 * failure case that names a kind of base, it also checks that the input parses against such a
 * base. The other tests cover one plain address, a full address with normalization, relative
 * resolution and equality, refused inputs, and domains mapped through UTS 46 versus opaque hosts
 * that are percent-encoded.
 */
#include "shell/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// An input whose text before the first colon is one of these schemes gets a base of that same
// scheme in the relativeTo check.
bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// Builds the failure-message prefix from the case's input and, when present, its base, both dumped
// as JSON so that quotes and escapes stay visible.
std::string describe(const json& test) {
  std::string out = "input " + test["input"].dump();
  if (!test["base"].is_null()) out += " base " + test["base"].dump();
  return out;
}

// Every parser case of the conformance file: the parser's answer (failure, or every component)
// must be what the file expects.
TEST(UrlTestData, EveryCasePasses) {
  std::ifstream file(KORVANTE_URL_TESTDATA);
  ASSERT_TRUE(file) << "cannot open " << KORVANTE_URL_TESTDATA;
  // json::parse throws on malformed contents, which fails the test instead of skipping cases.
  const json cases = json::parse(file);

  // total counts only object entries and passed counts those whose result fully matches; the final
  // check requires the two to be equal.
  int total = 0;
  int passed = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    ++total;
    const std::string input = test["input"].get<std::string>();
    const bool has_base = !test["base"].is_null();
    const std::string base_text = has_base ? test["base"].get<std::string>() : "";
    const bool expect_failure = test.value("failure", false);

    std::optional<shell::Url> base;
    std::optional<shell::UrlError> error;
    // A base that fails to parse stores its error here, so the input is never parsed and the case
    // counts as a parse failure.
    if (has_base) {
      auto parsed_base = shell::parse_url(base_text);
      if (parsed_base) {
        base = std::move(parsed_base).value();
      } else {
        error = parsed_base.error();
      }
    }
    std::optional<shell::Url> url;
    if (!error) {
      auto parsed = shell::parse_url(input, base ? &*base : nullptr);
      if (parsed) {
        url = std::move(parsed).value();
      } else {
        error = parsed.error();
      }
    }

    // An expected failure passes when no URL came out, whether the base or the input was refused.
    if (expect_failure) {
      if (url) {
        ADD_FAILURE() << describe(test) << ": expected failure, got " << url->href();
      } else {
        ++passed;
      }
      // The file also says whether the input would parse against some base. A special scheme
      // in the input reads as relative only against a base of that scheme.
      const std::string relative_to = test.value("relativeTo", "");
      if (!relative_to.empty()) {
        const std::size_t colon = input.find(':');
        const std::string scheme = colon == std::string::npos ? "" : input.substr(0, colon);
        auto other_base = shell::parse_url(relative_to == "any-base" ? "sc:opaque"
                                           : is_special(scheme)      ? scheme + "://x/"
                                                                     : "https://x/");
        ASSERT_TRUE(other_base);
        // Only success is checked here; the components are not compared and the result does not
        // change the tally.
        EXPECT_TRUE(shell::parse_url(input, &other_base.value()))
            << describe(test) << ": should parse against a " << relative_to;
      }
      continue;
    }
    if (!url) {
      // error is set whenever url is empty, because only a failed base or a failed input leaves
      // url unset.
      ADD_FAILURE() << describe(test) << ": expected " << test["href"] << ", failed with "
                    << error->message;
      continue;
    }
    // Each pair names a key of the test file and the accessor value that is compared against it.
    const std::pair<const char*, std::string> components[] = {
        {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
        {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},         {"origin", url->origin()},
    };
    bool all_equal = true;
    for (const auto& [name, actual] : components) {
      if (!test.contains(name)) continue;  // origin is given only for some cases
      const std::string expected = test[name].get<std::string>();
      if (expected != actual) {
        all_equal = false;
        ADD_FAILURE() << describe(test) << ": " << name << " is \"" << actual << "\", expected \""
                      << expected << "\"";
      }
    }
    // A case with mismatches adds one failure per differing component but is counted only once as
    // not passed.
    if (all_equal) ++passed;
  }

  // The tally is printed even when every case passes, so the pass rate shows in the log.
  std::cout << "urltestdata: " << passed << " of " << total << " cases pass\n";
  EXPECT_EQ(passed, total);
}

TEST(UrlParser, ParsesTheHostedAppAddress) {
  constexpr std::string_view kAddress = "https://portal.korvante-sales-inventory.example/";
  auto url = shell::parse_url(kAddress);
  // The streamed message is evaluated only when the assertion fails, so error() is read only after
  // a failed parse.
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url.value().href(), kAddress);
  EXPECT_EQ(url.value().href().size(), 48u);
  // The origin drops the path, and it shows no port because none was given.
  EXPECT_EQ(url.value().origin(), "https://portal.korvante-sales-inventory.example");
  EXPECT_EQ(url.value().protocol(), "https:");
  EXPECT_EQ(url.value().scheme(), "https");
  EXPECT_EQ(url.value().host(), "portal.korvante-sales-inventory.example");
  EXPECT_EQ(url.value().port(), "");
  EXPECT_EQ(url.value().pathname(), "/");
}

TEST(UrlParser, ComponentsOfAFullAddress) {
  // The input exercises scheme case folding, userinfo, an IPv6 literal with compressed zeros, dot
  // segments, and spaces in the query and the fragment.
  auto url = shell::parse_url("HTTP://User:Pa%20ss@[0:0::1]:8080/a/./b/../c?q=1 2#frag ment");
  ASSERT_TRUE(url) << url.error().message;
  const shell::Url& u = url.value();
  // The scheme is lowercased while the username keeps its case, "[0:0::1]" is written as "[::1]",
  // "/a/./b/../c" reduces to "/a/c", and spaces in the query and fragment become %20.
  EXPECT_EQ(u.href(), "http://User:Pa%20ss@[::1]:8080/a/c?q=1%202#frag%20ment");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pa%20ss");
  EXPECT_EQ(u.host(), "[::1]:8080");
  EXPECT_EQ(u.hostname(), "[::1]");
  EXPECT_EQ(u.port(), "8080");
  EXPECT_EQ(u.search(), "?q=1%202");
  EXPECT_EQ(u.hash(), "#frag%20ment");
  // The origin keeps the non-default port 8080 but drops the userinfo, path, query and fragment.
  EXPECT_EQ(u.origin(), "http://[::1]:8080");
}

TEST(UrlParser, ResolvesAgainstABaseAndComparesByHref) {
  auto base = shell::parse_url("http://127.0.0.1:8080/api/items?x=1");
  ASSERT_TRUE(base);
  // "../login" against the path /api/items climbs from /api/ to /, and the base's query is not
  // carried over.
  auto url = shell::parse_url("../login", &base.value());
  ASSERT_TRUE(url);
  EXPECT_EQ(url.value().href(), "http://127.0.0.1:8080/login");
  auto same = shell::parse_url("http://127.0.0.1:8080/api/../login");
  ASSERT_TRUE(same);
  // Two inputs that normalize to the same href compare equal; the base differs in path and query,
  // so it does not.
  EXPECT_TRUE(url.value() == same.value());
  EXPECT_FALSE(url.value() == base.value());
}

TEST(UrlParser, RefusesInvalidInput) {
  const char* const inputs[] = {
      "",          // nothing to parse, no base
      "https://",  // special URL without host
      "http://exa mple.com",
      "http://example.com:65536/",
      "http://example.com:80a/",
      "http://[::1/",
      "http://1.2.3.256/",
      "http://user@/",
      "relative/path",  // no base
  };
  // Each input is parsed without a base.
  for (const char* input : inputs) {
    auto url = shell::parse_url(input);
    // url.value() in the message is evaluated only when the assertion fails, that is, only when
    // url holds a value.
    EXPECT_FALSE(url) << input << " parsed as " << url.value().href();
    if (!url) {
      // Every refusal must also carry a non-empty message.
      EXPECT_FALSE(url.error().message.empty()) << input;
    }
  }
}

TEST(UrlParser, DomainsGoThroughUts46) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: refused
  };
  // For each accepted case, host() is compared with the expected string; none of these addresses
  // has a port, so host equals the hostname.
  const Case cases[] = {
      {"https://b\u00FCcher.example/", "xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},  // decoded, checked, kept
      {"https://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\u3002com/", "example.com"},  // mapped
      {"https://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11/",
       "192.168.0.1"},  // mapped, then read as an IPv4 address
      // Nontransitional: "ß" stays (transitional processing would give "fass").
      {"https://fa\u00DF.example/", "xn--fa-hia.example"},
      // No STD3 rules, hyphens unchecked, no DNS length limit.
      {"https://\u00FC_x.example/", "xn--_x-wka.example"},
      {"https://-\u00FC-.example/", "xn-----xka.example"},
      {"https://ab--\u00FC.example/", "xn--ab---3ra.example"},
      // CheckJoiners: ZWNJ only after a virama.
      {"https://\u0915\u094D\u200Cx.example/", "xn--x-tud2ow90g.example"},
      {"https://a\u200Cb.example/", nullptr},
      // CheckBidi: a right-to-left label holds no left-to-right letter.
      {"https://\u05D0\u05D1.example/", "xn--4dbc.example"},
      {"https://\u05D0a.example/", nullptr},
      // Punycode that does not decode, or an empty one.
      {"https://xn--a.example/", nullptr},
      {"https://xn--/", nullptr},
      {"https://xn--xn---3ra.example/", nullptr},  // decodes to "xn--\u00FC"
      // Mapping keeps ASCII as it is, so a forbidden code point stays forbidden.
      {"https://\u00FC%25.example/", nullptr},
      {"https://\u00FC<x/", nullptr},
  };
  for (const Case& c : cases) {
    auto url = shell::parse_url(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url) << c.input << " parsed as " << url.value().href();
    } else if (!url) {
      ADD_FAILURE() << c.input << ": " << url.error().message;
    } else {
      EXPECT_EQ(url.value().host(), c.host) << c.input;
    }
  }
  // A label longer than DNS allows.
  std::string long_label;
  for (int i = 0; i < 64; ++i) long_label += "\u00FC";
  // The encoded label is 70 characters, over the DNS limit, yet the address must still parse.
  auto long_host = shell::parse_url("https://" + long_label + "/");
  ASSERT_TRUE(long_host) << long_host.error().message;
  EXPECT_EQ(long_host.value().host(), "xn--td" + std::string(64, 'a'));
  // Opaque hosts of other schemes are percent-encoded, not mapped.
  auto opaque = shell::parse_url("app://b\u00FCcher/");
  ASSERT_TRUE(opaque);
  // Under a non-special scheme the host's UTF-8 bytes are percent-encoded with uppercase hex
  // instead of being mapped to punycode.
  EXPECT_EQ(opaque.value().host(), "b%C3%BCcher");
}

}  // namespace
