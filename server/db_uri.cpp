#include "server/db_uri.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace korvante::server {

bool is_postgres_uri(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

namespace {

// %XX escapes decoded; nothing when one is malformed.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Where the passwords of a postgresql:// URI are, as offset and length: the one ending the user
// part of the authority (postgresql://user:password@host/...) and every password= of the query.
std::vector<std::pair<std::size_t, std::size_t>> password_spans(const std::string& db) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!is_postgres_uri(db)) return out;
  std::size_t from = db.find("://") + 3;
  std::size_t authority_end = db.find_first_of("/?", from);
  if (authority_end == std::string::npos) authority_end = db.size();
  std::size_t at = db.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= from) {
    std::size_t colon = db.find(':', from);
    if (colon != std::string::npos && colon < at) out.emplace_back(colon + 1, at - colon - 1);
  }
  for (std::size_t q = db.find_first_of("?&", from); q != std::string::npos;
       q = db.find('&', q + 1)) {
    if (db.compare(q + 1, 9, "password=") != 0) continue;
    std::size_t value = q + 10;
    std::size_t end = db.find('&', value);
    out.emplace_back(value, (end == std::string::npos ? db.size() : end) - value);
  }
  return out;
}

void replace_all(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

std::string printable_db(const std::string& db) {
  std::string out = db;
  auto spans = password_spans(db);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second, "***");
  return out;
}

std::string mask_db_secrets(std::string text, const std::string& db) {
  std::vector<std::string> secrets;
  for (auto [at, length] : password_spans(db)) {
    std::string raw = db.substr(at, length);
    if (auto decoded = percent_decoded(raw)) secrets.push_back(*decoded);
    secrets.push_back(std::move(raw));
  }
  // Longest first, so that no part of a longer secret is left beside the stars of a shorter.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replace_all(text, secret);
  return text;
}

}  // namespace korvante::server
