#include "shell/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether the host that `input` names (or, for a relative input without authority, the host of
// `base`) would go through IDNA mapping: the URL's scheme is special (opaque hosts of other schemes
// are only percent-encoded), and the host text, percent-decoded, holds a non-ASCII byte or an
// "xn--" label (whose decoded form can only be checked against the mapping table). This reads the
// input independently of the parser, and on purpose generously: a case is only set aside when the
// parser itself also reports that it needed the mapping table (see below).
bool host_needs_idna(std::string input, const std::string* base) {
  input.erase(std::remove_if(input.begin(), input.end(),
                             [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
              input.end());
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.erase(0, 1);
  std::string scheme;
  std::string rest = input;
  const std::size_t colon = input.find(':');
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(input[0])) &&
      std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    scheme = lower(input.substr(0, colon));
    rest = input.substr(colon + 1);
  } else if (base != nullptr) {
    if (host_needs_idna(*base, nullptr)) return true;
    scheme = lower(base->substr(0, base->find(':')));
  }
  if (!is_special(scheme)) return false;
  const std::size_t start = rest.find_first_not_of("/\\");
  if (start == std::string::npos) return false;
  std::string host = rest.substr(start, rest.find_first_of("/\\?#", start) - start);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  host = lower(percent_decoded(host));
  const bool non_ascii = std::any_of(host.begin(), host.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return non_ascii || host.rfind("xn--", 0) == 0 || host.find(".xn--") != std::string::npos;
}

std::string describe(const json& test) {
  std::string out = "input " + test["input"].dump();
  if (!test["base"].is_null()) out += " base " + test["base"].dump();
  return out;
}

// Every parser case of the conformance file. A case counts as passing when the parser's answer
// (failure, or every component) is what the file expects. The one gap allowed is IDNA mapping:
// a case is set aside only when both the parser refuses the host with needs_idna_mapping and the
// independent reading above agrees that the host needs mapping. Every other case must pass.
TEST(UrlTestData, EveryCaseWithoutIdnaMappingPasses) {
  std::ifstream file(KORVANTE_URL_TESTDATA);
  ASSERT_TRUE(file) << "cannot open " << KORVANTE_URL_TESTDATA;
  const json cases = json::parse(file);

  int total = 0;
  int passed = 0;
  int set_aside = 0;
  int set_aside_expecting_failure = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    ++total;
    const std::string input = test["input"].get<std::string>();
    const bool has_base = !test["base"].is_null();
    const std::string base_text = has_base ? test["base"].get<std::string>() : "";
    const bool expect_failure = test.value("failure", false);

    std::optional<shell::Url> base;
    std::optional<shell::UrlError> error;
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

    if (error && error->needs_idna_mapping) {
      EXPECT_TRUE(host_needs_idna(input, has_base ? &base_text : nullptr))
          << describe(test) << ": refused as needing IDNA mapping: " << error->message;
      std::cout << "set aside (" << (expect_failure ? "expects failure" : "expects success")
                << "): " << describe(test) << "\n";
      ++set_aside;
      if (expect_failure) ++set_aside_expecting_failure;
      continue;
    }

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
        EXPECT_TRUE(shell::parse_url(input, &other_base.value()))
            << describe(test) << ": should parse against a " << relative_to;
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << describe(test) << ": expected " << test["href"] << ", failed with "
                    << error->message;
      continue;
    }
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
    if (all_equal) ++passed;
  }

  std::cout
      << "urltestdata: " << passed << " of " << total << " cases pass; " << set_aside
      << " set aside as needing IDNA mapping of their host (" << set_aside_expecting_failure
      << " of them expect failure; the parser refuses those too, but only for want of the table)\n";
  EXPECT_EQ(passed + set_aside, total);
}

TEST(UrlParser, ParsesTheHostedAppAddress) {
  constexpr std::string_view kAddress = "https://portal.korvante-sales-inventory.example/";
  auto url = shell::parse_url(kAddress);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url.value().href(), kAddress);
  EXPECT_EQ(url.value().href().size(), 48u);
  EXPECT_EQ(url.value().origin(), "https://portal.korvante-sales-inventory.example");
  EXPECT_EQ(url.value().protocol(), "https:");
  EXPECT_EQ(url.value().scheme(), "https");
  EXPECT_EQ(url.value().host(), "portal.korvante-sales-inventory.example");
  EXPECT_EQ(url.value().port(), "");
  EXPECT_EQ(url.value().pathname(), "/");
}

TEST(UrlParser, ComponentsOfAFullAddress) {
  auto url = shell::parse_url("HTTP://User:Pa%20ss@[0:0::1]:8080/a/./b/../c?q=1 2#frag ment");
  ASSERT_TRUE(url) << url.error().message;
  const shell::Url& u = url.value();
  EXPECT_EQ(u.href(), "http://User:Pa%20ss@[::1]:8080/a/c?q=1%202#frag%20ment");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pa%20ss");
  EXPECT_EQ(u.host(), "[::1]:8080");
  EXPECT_EQ(u.hostname(), "[::1]");
  EXPECT_EQ(u.port(), "8080");
  EXPECT_EQ(u.search(), "?q=1%202");
  EXPECT_EQ(u.hash(), "#frag%20ment");
  EXPECT_EQ(u.origin(), "http://[::1]:8080");
}

TEST(UrlParser, ResolvesAgainstABaseAndComparesByHref) {
  auto base = shell::parse_url("http://127.0.0.1:8080/api/items?x=1");
  ASSERT_TRUE(base);
  auto url = shell::parse_url("../login", &base.value());
  ASSERT_TRUE(url);
  EXPECT_EQ(url.value().href(), "http://127.0.0.1:8080/login");
  auto same = shell::parse_url("http://127.0.0.1:8080/api/../login");
  ASSERT_TRUE(same);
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
  for (const char* input : inputs) {
    auto url = shell::parse_url(input);
    EXPECT_FALSE(url) << input << " parsed as " << url.value().href();
    if (!url) {
      EXPECT_FALSE(url.error().message.empty()) << input;
      EXPECT_FALSE(url.error().needs_idna_mapping) << input;
    }
  }
}

TEST(UrlParser, NonAsciiHostsNeedingMappingAreRefusedAsSuch) {
  auto url = shell::parse_url("https://bücher.example/");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().needs_idna_mapping);
  // A failure that no mapping could rescue is reported as a plain failure.
  auto forbidden = shell::parse_url("https://bü%25cher.example/");
  ASSERT_FALSE(forbidden);
  EXPECT_FALSE(forbidden.error().needs_idna_mapping);
  // Opaque hosts are percent-encoded, not mapped.
  auto opaque = shell::parse_url("app://bücher/");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque.value().host(), "b%C3%BCcher");
}

}  // namespace
