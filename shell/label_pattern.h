// Window-label patterns with shell-style wildcards, as the permission rules name the windows they
// apply to: `*` matches any run of bytes (the empty one too), `?` exactly one byte, `[...]` one
// byte of a class with ranges (`[a-z0-9]`) or outside it (`[!...]`), and `\` takes the next
// character literally, inside a class as well. Matching is case-sensitive and byte-wise, and a
// pattern without wildcards matches only the identical label.
//
// Thread safety: a compiled LabelPattern is immutable; matches() may run on any thread at the
// same time. compile_label_pattern keeps no state.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

struct PatternError {
  std::size_t position;  // byte offset in the pattern of the construct at fault
  std::string message;
};

class LabelPattern {
 public:
  bool matches(std::string_view label) const;
  const std::string& text() const noexcept { return text_; }  // the pattern as compiled

 private:
  friend Result<LabelPattern, PatternError> compile_label_pattern(std::string_view);
  struct Token {
    enum class Kind { Byte, AnyByte, AnyRun, Class } kind;
    unsigned char byte = 0;    // Kind::Byte
    std::bitset<256> members;  // Kind::Class, negation already applied
  };
  LabelPattern() = default;

  std::string text_;
  std::vector<Token> tokens_;
};

// Compiles `pattern`, or fails on: a `[` without its `]`, an empty class (`[]`, `[!]`), a
// trailing `\`, a range whose end is below its start (`[z-a]`). The error's position is that of
// the `[` for the first two, of the `\` for the third, and of the range's first character for
// the last.
Result<LabelPattern, PatternError> compile_label_pattern(std::string_view pattern);

}  // namespace shell
