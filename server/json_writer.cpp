// Direct JSON text output.
#include "server/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace korvante::server {

namespace {

// The range the second byte of a sequence may take after lead byte `c`, per the table of
// well-formed byte sequences (no overlong forms, no surrogates, nothing above U+10FFFF);
// {0, 0} when `c` cannot start a sequence.
struct Lead {
  std::size_t length;
  unsigned char lo, hi;
};
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c < 0xC2) return {0, 0, 0};  // continuation byte, or overlong two-byte form
  if (c < 0xE0) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // not the surrogates D800-DFFF
  if (c < 0xF0) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c < 0xF4) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The number of leading bytes of `s` that a well-formed sequence could start with: its full
// length when the sequence is complete.
std::size_t utf8_prefix(std::string_view s, std::size_t& length) {
  auto c = static_cast<unsigned char>(s[0]);
  Lead lead = lead_of(c);
  length = lead.length;
  if (lead.length <= 1) return lead.length;
  std::size_t k = 1;
  for (; k < lead.length && k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  return k;
}

// The bytes that end a run of text copied as it is: controls, quote, backslash, non-ASCII.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
  return t;
}();

// The length of the well-formed UTF-8 sequence that `s` starts with; 0 when it starts with an
// ill-formed one (or is empty).
std::size_t utf8_sequence(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t length = 0;
  std::size_t k = utf8_prefix(s, length);
  return k == length ? length : 0;
}

// The length of the maximal ill-formed subpart that `s` starts with (at least 1 when `s` is not
// empty): the bytes that one U+FFFD replaces.
std::size_t utf8_subpart(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t length = 0;
  std::size_t k = utf8_prefix(s, length);
  return k == 0 ? 1 : k;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::open(char c) {
  separate();
  out_ += c;
  first_ = true;
}

void JsonWriter::close(char c) {
  out_ += c;
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  separate();
  // Names are short literals that need no escape: written in one piece when so.
  bool plain = true;
  for (char c : name) plain = plain && !kSpecial[static_cast<unsigned char>(c)];
  if (plain) {
    out_ += '"';
    out_.append(name);
    out_.append("\":", 2);
  } else {
    append_string(name);
    out_ += ':';
  }
  after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_string(text);
}

void JsonWriter::value(std::string_view first, std::string_view second) {
  separate();
  out_ += '"';
  append_escaped(first);
  append_escaped(second);
  out_ += '"';
}

void JsonWriter::value(std::int64_t number) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    out_ += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, number);  // shortest text that reads back
  out_.append(buf, r.ptr);
}

void JsonWriter::append_string(std::string_view s) {
  out_ += '"';
  append_escaped(s);
  out_ += '"';
}

void JsonWriter::append_escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one piece.
    std::size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    out_.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s.substr(i));
      if (n > 0) {
        out_.append(s.substr(i, n));
        i += n;
      } else {
        // One U+FFFD for each maximal ill-formed subpart, as the Unicode standard recommends.
        out_ += "\xEF\xBF\xBD";
        i += utf8_subpart(s.substr(i));
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
    ++i;
  }
}

}  // namespace korvante::server
