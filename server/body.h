// The bytes of an answer's body: text of its own, or text kept elsewhere (a kept list, its
// compressed form, an image) that many answers share at once. Shared text is never copied: the
// answer holds the keeper's immutable string and the connection writes from it.
//
// Thread-safety: as std::string; shared text may be read by any number of answers at once.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace korvante::server {

class Body {
 public:
  Body() = default;
  Body(std::string text) : own_(std::move(text)) {}  // NOLINT: a body is its text
  Body(const char* text) : own_(text) {}             // NOLINT
  Body(std::shared_ptr<const std::string> kept) : kept_(std::move(kept)) {}  // NOLINT

  Body& operator=(std::string text) {
    own_ = std::move(text);
    kept_.reset();
    return *this;
  }
  Body& operator=(const char* text) { return *this = std::string(text); }
  Body& operator=(std::shared_ptr<const std::string> kept) {
    own_.clear();
    kept_ = std::move(kept);
    return *this;
  }

  std::string_view view() const {
    return kept_ ? std::string_view(*kept_) : std::string_view(own_);
  }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  void clear() {
    own_.clear();
    kept_.reset();
  }
  // The kept string this body shares, or null when the text is its own.
  const std::shared_ptr<const std::string>& shared() const { return kept_; }
  // The text as a string of its own (a copy when it is shared).
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Body& b) { return out << b.view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> kept_;
};

}  // namespace korvante::server
