// multipart/form-data parsing.
#include "server/multipart.h"

#include "server/http_text.h"

namespace korvante::server {
namespace {

// Visible ASCII minus the separators. Spaces and control bytes are below 33, and a byte above 127
// fails one test or the other, whichever way char is signed.
bool is_token_char(char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Header parameters after the first ";" of `value`: name=token or name="quoted string".
// Names in lower case. nullopt when the syntax is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a ';' there are no parameters: the result is an empty list, not an error.
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) break;
    std::size_t name_start = i;
    while (i < value.size() && is_token_char(value[i]) && value[i] != '=') ++i;
    std::string name = ascii_lower(value.substr(name_start, i - name_start));
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // After optional blanks, a name must be followed by '='. For example, "; name" and "; =x" both
    // fail.
    if (name.empty() || i == value.size() || value[i] != '=') return std::nullopt;
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte literally, so "a\"b" yields a"b. A backslash at the very
        // end is kept, and the missing closing quote then fails the header.
        if (c == '\\' && i < value.size()) c = value[i++];
        v += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t start = i;
      while (i < value.size() && is_token_char(value[i])) ++i;
      v = std::string(value.substr(start, i - start));
      // An unquoted value needs at least one token character, so "name=" and "name=;x" are
      // rejected.
      if (v.empty()) return std::nullopt;
    }
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i < value.size()) {
      // Anything but ';' after a value, such as a second word, rejects the whole header.
      if (value[i] != ';') return std::nullopt;
      ++i;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// Fills `part` from the part's head (the lines before its empty line).
std::optional<std::string> read_part_head(std::string_view head, FormPart& part) {
  bool named = false;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // A head with no final line break still yields its last line.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return "a form part has a malformed header line";
    std::string field = ascii_lower(trim_space(line.substr(0, colon)));
    std::string_view value = trim_space(line.substr(colon + 1));
    if (field == "content-disposition") {
      // The disposition type is the text before the first ';', compared without regard to case.
      if (ascii_lower(trim_space(value.substr(0, value.find(';')))) != "form-data") {
        return "a form part is not form-data";
      }
      auto params = parameters(value);
      if (!params) return "a form part has a malformed Content-Disposition";
      for (auto& [name, v] : *params) {
        // If a parameter repeats, its last value wins. An empty quoted name still counts as named.
        if (name == "name") {
          part.name = std::move(v);
          named = true;
        } else if (name == "filename") {
          part.filename = std::move(v);
        }
      }
    } else if (field == "content-type") {
      // Headers other than these two are ignored. The type is stored as sent.
      part.content_type = std::string(value);
    }
  }
  if (!named) return "a form part has no name";
  return std::nullopt;
}

// The next delimiter line at or after `from`: the delimiter followed by "--" or by optional
// padding and a line break. A line that merely starts with it belongs to the content.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  for (;;) {
    std::size_t at = body.find(delimiter, from);
    if (at == std::string_view::npos) return at;
    std::size_t after = at + delimiter.size();
    // A closing "--" needs nothing after it, so the body may end right there.
    if (body.substr(after, 2) == "--") return at;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.substr(after, 2) == "\r\n") return at;
    // The delimiter followed by other text, such as a longer boundary, is content; the search
    // resumes one byte on.
    from = at + 1;
  }
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (ascii_lower(trim_space(content_type.substr(0, content_type.find(';')))) !=
      "multipart/form-data") {
    return std::nullopt;
  }
  auto params = parameters(content_type);
  if (!params) return std::nullopt;
  for (const auto& [name, value] : *params) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
    return value;
  }
  return std::nullopt;
}

shell::Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view body,
                                                                  std::string_view boundary,
                                                                  const MultipartLimits& limits) {
  // Each delimiter after the first starts with the CRLF that ends the previous part, so that CRLF
  // never belongs to the content.
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::vector<FormPart> parts;
  // The first delimiter may open the body without the line break before it.
  std::size_t pos;
  // The opening "--boundary" may start the body directly; delimiter.size() - 2 is its length
  // without the CRLF.
  if (body.substr(0, delimiter.size() - 2) == std::string_view(delimiter).substr(2)) {
    pos = delimiter.size() - 2;
  } else {
    auto first = find_delimiter(body, delimiter, 0);
    if (first == std::string_view::npos) return std::string("the multipart body has no parts");
    pos = first + delimiter.size();
  }
  for (;;) {
    // After a delimiter: "--" closes the body; otherwise padding and a line break.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // After a delimiter that does not close the body, only blanks and then CRLF may follow. For
    // example, "--b x" fails.
    if (body.substr(pos, 2) != "\r\n") return std::string("the multipart body is malformed");
    pos += 2;
    // The check comes before a part is read, so at most max_parts parts are ever returned.
    if (parts.size() >= limits.max_parts) return std::string("the form has too many parts");
    auto head_end = body.find("\r\n\r\n", pos);
    // A part whose head is empty starts straight with its blank line. read_part_head then rejects
    // it for having no name.
    bool empty_head = body.substr(pos, 2) == "\r\n";
    std::size_t head_size = empty_head ? 0 : head_end - pos;
    if (!empty_head && (head_end == std::string_view::npos)) {
      return std::string("the multipart body ends inside a part's header");
    }
    if (head_size > limits.max_part_head_bytes)
      return std::string("a form part's header is too large");
    FormPart part;
    if (auto err = read_part_head(body.substr(pos, head_size), part)) return *err;
    // This skips the head and its blank line: 4 bytes after a head, 2 after an empty one.
    pos += empty_head ? 2 : head_size + 4;
    auto next = find_delimiter(body, delimiter, pos);
    if (next == std::string_view::npos) return std::string("the multipart body ends inside a part");
    // The content runs up to the CRLF that opens the next delimiter. For example, "abc\r\n--b"
    // gives "abc".
    part.content = std::string(body.substr(pos, next - pos));
    parts.push_back(std::move(part));
    pos = next + delimiter.size();
  }
}

}  // namespace korvante::server
