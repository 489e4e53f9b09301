// URLs as the WHATWG URL Standard parses and serializes them: the shell parses its start address
// and every address a window is asked to load with this one parser, so that it sees addresses
// the way the web view does.
//
// The parser is the standard's basic URL parser without encoding override, state override or
// validation-error reporting. Domain names of special URLs (http, https, ws, wss, ftp, file) are
// mapped to ASCII by UTS #46 as the standard asks, through ICU, "xn--" labels included.
//
// Thread safety: a Url is an immutable value; parse_url keeps no state between calls (ICU's IDNA
// processor is made once and only read) and may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

struct UrlError {
  std::string message;
};

namespace detail {
class UrlParser;
}

class Url {
 public:
  // The components as the standard's URL API serializes them.
  const std::string& href() const noexcept { return href_; }
  std::string protocol() const { return scheme_ + ":"; }          // "https:"
  const std::string& scheme() const noexcept { return scheme_; }  // "https"
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is set
  std::string hostname() const;  // IPv6 addresses in brackets
  std::string port() const;      // empty when absent or the scheme's default
  std::string pathname() const;
  std::string search() const;  // "?..." or empty when the query is absent or empty
  std::string hash() const;    // "#..." or empty when the fragment is absent or empty
  // The serialization of the URL's origin: "https://host[:port]", or "null" for opaque origins
  // (file URLs and every scheme without a tuple origin).
  std::string origin() const;

  bool has_opaque_path() const noexcept { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class detail::UrlParser;
  Url() = default;
  std::string path_text() const;
  std::string serialize(bool exclude_fragment) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized; "" is the empty host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // an opaque path is the single element
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Parses `input` (UTF-8; invalid sequences read as U+FFFD) against `base`, if given.
// Fails with a message when the standard refuses the input.
Result<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace shell
