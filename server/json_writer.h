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
  // One text made of `first` followed by `second`, without joining them first.
  void value(std::string_view first, std::string_view second);
  void value(std::int64_t number);
  void value(double number);
  // Where in the string the next character goes: after key(), where its value will begin.
  std::size_t size() const { return out_.size(); }

 private:
  void open(char c);
  void close(char c);
  void separate();
  void append_string(std::string_view text);
  void append_escaped(std::string_view text);

  std::string& out_;
  bool first_ = true;       // no value yet in the innermost array or object
  bool after_key_ = false;  // the next value belongs to a key just written
};

}  // namespace korvante::server
