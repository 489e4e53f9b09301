// Compiling a label pattern into a token list, and matching by the usual two-pointer walk: every
// token but `*` consumes exactly one byte, so on a mismatch it suffices to let the most recent
// `*` swallow one more byte and retry from there. That keeps matching linear in the label for
// each star rather than exponential.
#include "shell/label_pattern.h"

namespace shell {

Result<LabelPattern, PatternError> compile_label_pattern(std::string_view pattern) {
  using Token = LabelPattern::Token;
  LabelPattern compiled;
  compiled.text_ = std::string(pattern);
  auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(pattern[i]); };

  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size())
        return PatternError{i, "the pattern ends with an unfinished escape \"\\\""};
      compiled.tokens_.push_back({Token::Kind::Byte, byte_at(++i), {}});
    } else if (c == '*') {
      // Runs of stars match what one star does.
      if (compiled.tokens_.empty() || compiled.tokens_.back().kind != Token::Kind::AnyRun) {
        compiled.tokens_.push_back({Token::Kind::AnyRun, 0, {}});
      }
    } else if (c == '?') {
      compiled.tokens_.push_back({Token::Kind::AnyByte, 0, {}});
    } else if (c == '[') {
      const std::size_t open = i;
      std::size_t j = i + 1;
      const bool negated = j < pattern.size() && pattern[j] == '!';
      if (negated) ++j;
      std::bitset<256> members;
      bool empty = true;
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']') {
          closed = true;
          break;
        }
        // One member: a byte (escaped or not), perhaps the start of a range.
        const std::size_t first_at = j;
        if (pattern[j] == '\\') {
          if (++j == pattern.size())
            return PatternError{j - 1, "the pattern ends with an unfinished escape \"\\\""};
        }
        const unsigned char first = byte_at(j++);
        unsigned char last = first;
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          if (pattern[j] == '\\') {
            if (++j == pattern.size())
              return PatternError{j - 1, "the pattern ends with an unfinished escape \"\\\""};
          }
          last = byte_at(j++);
          if (last < first) {
            return PatternError{first_at, "the range \"" +
                                              std::string(pattern.substr(first_at, j - first_at)) +
                                              "\" ends below its start"};
          }
        }
        for (unsigned b = first; b <= last; ++b) members.set(b);
        empty = false;
      }
      if (!closed) return PatternError{open, "the class opened by \"[\" is not closed with \"]\""};
      if (empty)
        return PatternError{
            open, "the class \"" + std::string(pattern.substr(open, j + 1 - open)) + "\" is empty"};
      if (negated) members.flip();
      compiled.tokens_.push_back({Token::Kind::Class, 0, members});
      i = j;
    } else {
      compiled.tokens_.push_back({Token::Kind::Byte, static_cast<unsigned char>(c), {}});
    }
  }
  return compiled;
}

bool LabelPattern::matches(std::string_view label) const {
  auto single = [&](const Token& token, unsigned char b) {
    switch (token.kind) {
      case Token::Kind::Byte:
        return token.byte == b;
      case Token::Kind::AnyByte:
        return true;
      case Token::Kind::Class:
        return token.members.test(b);
      case Token::Kind::AnyRun:
        break;
    }
    return false;
  };

  std::size_t t = 0;                  // next token
  std::size_t l = 0;                  // next label byte
  std::size_t star = tokens_.size();  // token index of the last `*` seen, none yet
  std::size_t star_label = 0;         // label position that `*` was last tried up to
  while (l < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star = t++;
      star_label = l;
    } else if (t < tokens_.size() && single(tokens_[t], static_cast<unsigned char>(label[l]))) {
      ++t;
      ++l;
    } else if (star != tokens_.size()) {
      t = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

}  // namespace shell
