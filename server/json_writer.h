// Appends JSON text directly to a string, for the long lists (products, sales) where building a
// JSON tree first would cost most of the answer's time. Escapes texts per RFC 8259; bytes that
// are not well-formed UTF-8 (overlong forms, surrogates, code points above U+10FFFF, truncated
// sequences, stray continuation bytes) become U+FFFD, one per maximal ill-formed subpart. Not
// thread-safe: one writer per answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvante::server {

// The length of the well-formed UTF-8 sequence that `s` starts with; 0 when it starts with an
// ill-formed one (or is empty).
std::size_t utf8_sequence(std::string_view s);
// The length of the maximal ill-formed subpart that `s` starts with (at least 1 when `s` is not
// empty): the bytes that one U+FFFD replaces.
std::size_t utf8_subpart(std::string_view s);
// Whether all of `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // A member's name; the next value written is its value.
  void key(std::string_view name);
  void value(std::string_view text);
  void value(std::int64_t number);
  void value(double number);

 private:
  void open(char c);
  void close(char c);
  void separate();
  void append_string(std::string_view text);

  std::string& out_;
  bool first_ = true;       // no value yet in the innermost array or object
  bool after_key_ = false;  // the next value belongs to a key just written
};

}  // namespace korvante::server
