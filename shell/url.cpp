// The URL Standard's basic URL parser, host parser and serializers. The state machine below keeps
// the standard's state names and step order, so that it can be read side by side with it; the
// parser works on code points (the input decoded from UTF-8) and percent-encodes as it goes.
// Domain names go through ICU's UTS #46 processor, the IDNA mapping the standard refers to.
#include "shell/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "text/ascii.h"

namespace shell {
namespace detail {
namespace {

// Lies outside the Unicode range, so it can stand for "past the end of input" in the state machine
// and in parse_ipv6's lookahead.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
// Expects a hex digit, which callers test first; 'B' lowers to 'b' and gives 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// UTF-8 decoding as the Encoding Standard does it: each maximal invalid subsequence becomes one
// U+FFFD, so that what a page would see and what the shell sees agree.
std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // lower and upper bound the next continuation byte; they are narrowed only for the byte right
  // after certain lead bytes and go back to 0x80..0xBF as soon as one byte is accepted.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 the next byte must be at least 0xA0, which rules out overlong forms; after
        // 0xED it must be at most 0x9F, which rules out UTF-16 surrogates.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After 0xF0 at least 0x90 rules out overlong forms, and after 0xF4 at most 0x8F keeps
        // results at or below U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        // Bytes 0x80..0xC1 and 0xF5..0xFF never start a sequence, so each one becomes its own
        // U+FFFD.
        out.push_back(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      // A byte out of range ends the broken sequence with a single U+FFFD, and the loop's ++i
      // brings i back to this byte so that it is read as a new lead: E2 82 41 decodes to U+FFFD
      // then "A".
      --i;  // the byte starts the next sequence
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gives one final U+FFFD, so a lone C3 decodes to U+FFFD
  // alone.
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

// One to four bytes, chosen by the code point's range: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 and above 0x7E belong to every set, so DEL and each byte of a multi-byte UTF-8
// sequence are always encoded. The switch adds each set's extra ASCII characters, and C0Control
// adds none.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  auto any_of = [b](std::string_view chars) {
    return chars.find(static_cast<char>(b)) != chars.npos;
  };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(" \"<>`");
    case EncodeSet::Query:
      return any_of(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::Path:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// The code point is encoded to UTF-8 first and each byte is tested on its own, so "é" in a path
// becomes "%C3%A9" while "a" stays; the hex digits are upper case.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

// A "%" without two hex digits after it is kept as written, so "%4" and "%zz" pass through and
// "%41" becomes "A". The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The code points that no host may contain, opaque hosts included.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains additionally forbid every C0 control, "%" and DEL; the test runs on the ASCII text that
// domain_to_ascii produces.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// An ASCII letter followed by ":" or "|"; the template serves both byte strings and code-point
// strings.
template <class Text>
bool is_windows_drive_letter(const Text& s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<char32_t>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// Only the ":" form counts as normalized; the Path state turns the first segment "C|" of a file
// URL into "C:".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Whether the code points from `at` on start with a drive letter that ends there or is followed
// by one of "/\?#".
bool starts_with_windows_drive_letter(std::u32string_view in, std::size_t at) {
  // Seen from `at`, "C:" at the very end and "c|/x" qualify, while "C:x" does not.
  if (at >= in.size() || in.size() - at < 2) return false;
  if (!is_windows_drive_letter(in.substr(at, 2))) return false;
  if (in.size() - at == 2) return true;
  const char32_t third = in[at + 2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

using korvante::text::ascii_iequals;

// Segments are tested after percent-encoding, so "%2e" in either case stands for a dot.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Always yields at least one part: "a..b." gives "a", "", "b" and "", and empty input gives one
// empty part, which lets callers use back() without a check.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// --- IPv4 -----------------------------------------------------------------------------------

// Values saturate here: anything above 2^32 fails later anyway, and saturating keeps the digit
// check going without overflow.
constexpr std::uint64_t kIpv4Saturation = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x" or "0X" hex, any other leading "0" octal, otherwise decimal.
// "0x" alone gives 0, "08" fails, and "0" by itself is decimal zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && c >= '0' && c < '0' + radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The value is at most 2^40 before each step, so value * 16 + 15 stays far below 2^64.
    value = std::min(value * radix + digit, kIpv4Saturation);
  }
  return value;
}

// Decides whether a host is meant as IPv4: a single trailing empty label is set aside, then the
// last label must be all decimal digits or a valid IPv4 number. "example.1" and "a.0x1f." qualify,
// so parse_host then fails them as invalid addresses; "1.2.example" does not qualify.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last must be below 2^(8 * (5 - n)): 2^32 for one number, 2^8 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Number i before the last lands in byte i counted from the top; the last number is added
  // unshifted.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// --- IPv6 -----------------------------------------------------------------------------------

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::u32string_view in) {
  // Eight 16-bit pieces filled in order; `compress` records the piece index where "::" stood, and
  // the pieces written after it are moved to the end once input runs out. The input is the text
  // between the brackets.
  Ipv6Address address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reading past the end gives kEof, so lookahead never indexes outside the input.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  // A leading ":" is allowed only as part of "::". For "::1" compress and piece_index both start
  // at 1, the "1" lands in piece 1, and the final swap moves it to piece 7.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth digit is left unread and then fails as neither
    // ":", "." nor the end.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin an embedded IPv4 address: the pointer steps back to
    // re-read them as decimal, and that address must fit in the last two pieces, so piece_index
    // may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          // A decimal part may be "0" but may not start with 0 and go on, so "01" fails.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ":", as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // The pieces after the compress point move to the end, last first, and zeros stay between;
  // without "::" exactly eight pieces are required.
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // best starts at 1 and only a strictly longer run replaces it, so a single zero piece stays
  // written out and the first of two equal runs wins: 1:0:0:2:0:0:3:4 becomes [1::2:0:0:3:4].
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // The piece before the run already ended with ":", so one more makes "::"; at the start both
    // colons are written.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Lower-case hex without leading zeros; a zero piece prints as "0".
    for (unsigned v = address[i]; v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Hosts ----------------------------------------------------------------------------------

struct HostOutcome {
  bool ok;
  std::string text;  // the serialized host, or the message
};

HostOutcome host_ok(std::string text) {
  return {true, std::move(text)};
}
HostOutcome host_failure(std::string message) {
  return {false, std::move(message)};
}

// The UTS #46 processor with the options of the standard's "domain to ASCII" when not strict:
// nontransitional processing, CheckBidi and CheckJoiners on, no STD3 rules. Made once; ICU's
// processor is immutable and may be used from any thread. Null when ICU cannot make it.
const UIDNA* uts46() {
  // A function-local static is set up once even when first calls race; a processor that could not
  // be made stays null for the rest of the run.
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return processor;
}

// What ICU reports that the standard does not count as a failure: CheckHyphens and
// VerifyDnsLength are off, so hyphens anywhere, empty labels and long names are all allowed.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One of ICU's UTS #46 conversions of a whole domain name (UTF-8 in, UTF-8 out).
using Uts46Conversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                                    UErrorCode*);
struct Uts46Result {
  std::string text;
  std::uint32_t errors;  // UIDNA_ERROR_* bits
};

// Runs `convert` on `domain`; nothing when ICU itself fails.
std::optional<Uts46Result> run_uts46(Uts46Conversion convert, const std::string& domain) {
  const UIDNA* processor = uts46();
  if (processor == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::nullopt;
  }
  // Four bytes per input byte plus slack is a first guess. When ICU reports the buffer too small
  // it also returns the length it needs, and the single retry uses exactly that.
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(processor, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // Label errors do not set a failing status; they come back in info.errors for the caller to
    // judge.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return Uts46Result{std::move(out), info.errors};
  }
  return std::nullopt;
}

// UTS #46 ToASCII of `domain` (UTF-8); fails with a message naming the domain.
HostOutcome uts46_to_ascii(const std::string& domain) {
  const auto refused = [&](std::string_view why) {
    return host_failure("the host \"" + domain + "\" " + std::string(why));
  };
  std::optional<Uts46Result> ascii = run_uts46(uidna_nameToASCII_UTF8, domain);
  if (!ascii) return refused("cannot be mapped to ASCII");
  // Any error bit outside the ignored set refuses the domain, for instance a bidi or joiner
  // violation.
  if ((ascii->errors & ~kIgnoredIdnaErrors) != 0) return refused("is not a valid domain name");
  // With hyphens unchecked a label still may not begin with "xn--" in its Unicode form (a
  // punycode label that decodes to another one); ICU reports that only as hyphens in the third
  // and fourth places.
  if ((ascii->errors & UIDNA_ERROR_HYPHEN_3_4) != 0) {
    const std::optional<Uts46Result> unicode = run_uts46(uidna_nameToUnicodeUTF8, domain);
    if (!unicode) return refused("cannot be mapped to ASCII");
    for (std::string_view label : split_on_dots(unicode->text)) {
      if (label.starts_with("xn--")) return refused("has a label that decodes to \"xn--\" again");
    }
  }
  return host_ok(std::move(ascii->text));
}

// Domain to ASCII, not strict. An ASCII domain without "xn--" labels maps to its lower-case form,
// which is what UTS #46 would give it; every other domain goes through UTS #46, which also
// decodes and checks "xn--" labels.
HostOutcome domain_to_ascii(std::u32string_view domain) {
  std::string text = to_utf8(domain);
  // Pure ASCII skips ICU only when, after lower-casing, no label starts with "xn--": "Example.COM"
  // becomes "example.com" directly, while any "xn--" label, whatever its case, still goes through
  // UTS #46.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  bool punycode = false;
  if (ascii) {
    for (char& c : text) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    for (std::string_view label : split_on_dots(text))
      punycode = punycode || label.starts_with("xn--");
  }
  HostOutcome result = ascii && !punycode ? host_ok(std::move(text)) : uts46_to_ascii(text);
  if (!result.ok) return result;
  // Mapping can remove code points entirely, so a non-empty input can still come out empty here.
  if (result.text.empty()) return host_failure("the host is empty");
  // The test runs on the final ASCII text, so a "%" or space that arrived percent-encoded, as
  // "%25" or "%20", is caught after decoding.
  for (char c : result.text) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return host_failure("the host contains a forbidden code point");
    }
  }
  return result;
}

// Hosts of non-special schemes are neither decoded nor mapped: forbidden code points fail, C0
// controls and non-ASCII are percent-encoded, and "%" stays as written.
HostOutcome parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    if (is_forbidden_host_code_point(c))
      return host_failure("the host contains a forbidden code point");
    append_percent_encoded(out, c, EncodeSet::C0Control);
  }
  return host_ok(std::move(out));
}

HostOutcome parse_host(std::u32string_view in, bool is_opaque) {
  // Brackets are tested before the opaque case, so non-special URLs get IPv6 hosts parsed and
  // re-serialized too: "[0:0::1]" becomes "[::1]".
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return host_failure("the IPv6 address is not closed with \"]\"");
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return host_failure("the IPv6 address is invalid");
    return host_ok(serialize_ipv6(*address));
  }
  if (is_opaque) return parse_opaque_host(in);
  // Special hosts are percent-decoded and then UTF-8 decoded before mapping, so "ex%41mple" ends
  // as "example".
  const std::u32string domain = utf8_decode(percent_decode(to_utf8(in)));
  HostOutcome ascii = domain_to_ascii(domain);
  if (!ascii.ok) return ascii;
  if (ends_in_a_number(ascii.text)) {
    const auto address = parse_ipv4(ascii.text);
    if (!address) return host_failure("the IPv4 address is invalid");
    return host_ok(serialize_ipv4(*address));
  }
  return ascii;
}

}  // namespace

class UrlParser {
 public:
  static Result<Url, UrlError> parse(std::string_view raw, const Url* base);

 private:
  // Drops the last path segment, except that a file URL whose only segment is a drive letter such
  // as "C:" keeps it, so ".." cannot climb above the drive.
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

Result<Url, UrlError> UrlParser::parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char ch : raw) {
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
  }
  // Invalid UTF-8 becomes U+FFFD here, so every state below works on code points only.
  const std::u32string in = utf8_decode(cleaned);
  // Signed so that states can set the pointer to -1 and re-read from the first code point.
  const auto size = static_cast<std::ptrdiff_t>(in.size());

  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  Url url;
  State state = State::SchemeStart;
  // buffer collects the scheme, the authority, the host, the port and the query; path segments go
  // into path_buffer instead, encoded as they are read.
  std::u32string buffer;
  std::string path_buffer;  // the path state's buffer, already percent-encoded
  // at_sign_seen and password_token_seen carry userinfo state across several "@"; inside_brackets
  // keeps a ":" inside an IPv6 literal from starting the port.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  auto failure = [](std::string message) { return UrlError{std::move(message)}; };
  auto special = [&] { return is_special_scheme(url.scheme_); };
  // Stores the host only on success; on failure the caller returns the message held in text.
  auto set_host = [&](HostOutcome& host) -> bool {
    if (host.ok) url.host_ = std::move(host.text);
    return host.ok;
  };

  // Each pass reads the code point at `pointer`. A state steps back with --pointer to hand the
  // same code point to the next state, or forward to skip one. Past the last code point c is kEof,
  // and the loop ends only after a pass that leaves the pointer at or beyond the end, so a state
  // that steps back at kEof hands kEof to its successor, which then sees it again.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = pointer < size ? in[pointer] : kEof;
    auto remaining_starts_with = [&](char32_t x) {
      return pointer + 1 < size && in[pointer + 1] == x;
    };
    // Before the Scheme state sets url.scheme_ it is empty, so special() is false and a backslash
    // ends a path only once a special scheme is known.
    const bool path_end = c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');

    switch (state) {
      case State::SchemeStart:
        // A scheme must start with an ASCII letter; anything else, such as "/" or a digit, means a
        // reference without a scheme.
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back hands the first code point to NoScheme unread.
          --pointer;
        }
        break;

      case State::Scheme:
        if (c != kEof &&
            (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme_ = to_utf8(buffer);
          buffer.clear();
          // Routing by scheme: file has its own states; a special scheme equal to the base's may
          // be relative ("http:foo" against an http base); other special schemes need an
          // authority; a non-special scheme followed by "/" may have one; anything else, like
          // "mailto:x", gets an opaque path.
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            // Consumes the "/" that was only peeked at, so PathOrAuthority reads the code point
            // after it.
            ++pointer;
          } else {
            url.opaque_path_ = true;
            // An opaque path is a single segment that collects everything up to "?" or "#".
            url.path_ = {""};
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // "a b:c" fails as a scheme at the space and is read again from the start as a relative
          // reference.
          pointer = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return failure("a relative URL needs a base URL");
        // Against a base with an opaque path only a fragment can resolve: "#x" against "mailto:a"
        // gives "mailto:a#x", and anything else fails.
        if (base->opaque_path_ && c != '#') {
          return failure("a relative URL cannot resolve against a base URL with an opaque path");
        }
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Only a double slash starts a new authority here; "http:/x" or "http:x" against an http
        // base resolves as relative.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      // The scheme always comes from the base here. Anything but a slash copies the whole base and
      // then adjusts it: "?q" keeps the path and replaces the query, "#f" keeps path and query,
      // and a path drops the base's last segment before appending. An empty input copies the base
      // without its fragment.
      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      // After one slash, a second slash (or backslash for special schemes) starts a new authority,
      // as in "//h/p"; otherwise the base's credentials, host and port stay and the input is an
      // absolute path.
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --pointer;
        }
        break;

      // Expects "//"; when it is missing, the current code point is re-read by the next state, so
      // "http:example.com" still gets example.com as its host.
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        // Each "@" moves what was buffered into the userinfo, and an earlier "@" is kept as "%40"
        // because only the last one ends the userinfo: "a:b@c@h" gives username "a", password
        // "b%40c" and host "h".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code_point : buffer) {
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password_ : url.username_, code_point,
                                   EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (path_end) {
          // Steps back over the buffer and the delimiter so that the Host state re-reads what
          // followed the last "@", or the whole authority when there was none.
          if (at_sign_seen && buffer.empty()) return failure("the URL has credentials but no host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // A ":" outside brackets ends the host and starts the port; inside "[...]" it belongs to
        // the IPv6 address.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure("the URL has a port but no host");
          HostOutcome host = parse_host(buffer, !special());
          if (!set_host(host)) return failure(std::move(host.text));
          buffer.clear();
          state = State::Port;
        } else if (path_end) {
          --pointer;
          if (special() && buffer.empty()) return failure("the URL has no host");
          HostOutcome host = parse_host(buffer, !special());
          if (!set_host(host)) return failure(std::move(host.text));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        // Digits only; the range test runs after each digit, so leading zeros are allowed and
        // "00080" equals 80.
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (path_end) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              if (port > 65535) return failure("the port is out of range");
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme_) == value) {
              url.port_.reset();
            } else {
              url.port_ = value;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          // Any other code point, a sign or a space included, fails.
          return failure("the port is not a number");
        }
        break;

      // A file URL always has a host, empty unless a base or an authority supplies one. Without a
      // slash the input resolves against a file base like a relative path.
      case State::File:
        url.scheme_ = "file";
        url.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A drive letter at the start of the rest of the input, as in "C:/x", clears the base
            // path instead of dropping its last segment.
            if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(pointer))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(pointer)) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter where the host would be: it starts the path instead.
            path_buffer = to_utf8(buffer);
            buffer.clear();
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            state = State::PathStart;
          } else {
            HostOutcome host = parse_host(buffer, false);
            if (!set_host(host)) return failure(std::move(host.text));
            if (url.host_ == "localhost") url.host_ = "";
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        // For special URLs a leading slash or backslash is consumed here, and without one the code
        // point starts the first segment.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        // Segments are judged after encoding: ".." removes the previous segment, "." is dropped,
        // and either one at the end or before "?" or "#" leaves an empty last segment so that the
        // path keeps its trailing slash. "/a/b/../c" gives "/a/c", and "/a/.." gives "/".
        if (path_end) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(path_buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(path_buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            // The first segment of a file path, when it is a drive letter, is normalized: "C|"
            // becomes "C:".
            if (url.scheme_ == "file" && url.path_.empty() &&
                is_windows_drive_letter(path_buffer)) {
              path_buffer[1] = ':';
            }
            url.path_.push_back(path_buffer);
          }
          path_buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(path_buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?' || c == '#') {
          // Spaces at the end of an opaque path would be lost once the query or fragment went.
          std::string& path = url.path_[0];
          while (!path.empty() && path.back() == ' ') path.pop_back();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else if (c != kEof) {
          // The rest of an opaque path is encoded with the C0 control set alone, so spaces, "<"
          // and ">" stay as written.
          append_percent_encoded(url.path_[0], c, EncodeSet::C0Control);
        }
        break;

      // Code points are kept until the query ends and are then encoded together; special schemes
      // also encode "'".
      case State::Query:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char32_t code_point : buffer) append_percent_encoded(*url.query_, code_point, set);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        // Fragment code points are encoded one at a time as they are read; a further "#" stays in
        // the fragment as written.
        if (c != kEof) append_percent_encoded(*url.fragment_, c, EncodeSet::Fragment);
        break;
    }

    if (pointer >= size) break;
  }

  // href_ keeps the full serialization, fragment included.
  url.href_ = url.serialize(false);
  return url;
}

}  // namespace detail

// An opaque path is one string printed as it is; otherwise each segment gets a leading "/", so
// [""] prints "/" and an empty list prints nothing.
std::string Url::path_text() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Credentials appear only when present, and an empty password leaves out the ":".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += path_text();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

// The host with its port when one was kept; a default port was dropped while parsing and does not
// appear.
std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_.value_or(std::string());
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  return path_text();
}

// An empty query and a missing one both give an empty string; the fragment getter below works the
// same way.
std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL has the origin of the http(s) URL that its path holds.
    auto inner = parse_url(path_text());
    if (inner.ok() && (inner.value().scheme_ == "http" || inner.value().scheme_ == "https")) {
      return inner.value().origin();
    }
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

// A relative input with a null base fails; an absolute input parses with or without one.
Result<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return detail::UrlParser::parse(input, base);
}

}  // namespace shell
