// The kept list answers of a company: their tags, their reuse and what changed since.
#include "server/crypto.h"
#include "server/http_text.h"
#include "server/service.h"
#include "server/service_rules.h"

namespace korvante::server {

using nlohmann::json;
using namespace service_rules;

std::optional<Service::KeptList> Service::kept_list(const std::string& token,
                                                    std::string_view kind) {
  auto generation = store_.auth_generation();
  if (!generation || token.empty() || token.size() > 256) return std::nullopt;
  auto user = sessions_.find(token_digest(token), *generation, now_ms());
  if (!user || !user->company_id) return std::nullopt;
  auto version = store_.known_version(*user->company_id);
  if (!version) return std::nullopt;
  std::string key = list_key(kind, *user->company_id);
  auto text = lists_.find_kept(key, *version);
  if (!text) return std::nullopt;
  KeptList out{std::move(user), Reply{}};
  out.reply.etag = list_etag(key, *version);
  out.reply.text = std::move(text);
  return out;
}

std::string Service::list_etag(const std::string& key, std::int64_t version) const {
  // The digest names the company, the list, its version, the store's epoch and what else the
  // text holds, so that no two answers that may differ share one; the version after it lets a
  // caller that holds the list be told what changed since.
  std::string epoch = store_.version_epoch();
  std::string named;
  named.reserve(key.size() + epoch.size() + image_base_.size() + 24);
  named.append(key).append(1, '/').append(std::to_string(version)).append(1, '/');
  named.append(epoch).append(1, '/').append(image_base_);
  // A tag is a function of what it names: the last one made on this thread is made again for
  // every request that revalidates the same list.
  thread_local std::string last_named;
  thread_local std::string last_tag;
  if (named == last_named) return last_tag;
  std::string digest = token_digest(named);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  tag += '-' + std::to_string(version);
  last_named = std::move(named);
  last_tag = tag;
  return tag;
}

namespace {

// The version a list tag of ours names; none for any other text.
std::optional<std::int64_t> tagged_version(std::string_view tag) {
  auto dash = tag.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= tag.size() || tag.size() - dash > 19) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  for (char c : tag.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The body of a changes answer: the added rows as the list writes them, the numbers changed
// under `field`, and no removals (the writes told never remove a row).
std::string changes_body(const ListCache::Changes& changes, std::string_view field) {
  std::string out = R"({"added":[)";
  out += changes.rows;
  out += "],";
  std::string rest;
  JsonWriter w(rest);
  w.begin_object();
  w.key("changed");
  w.begin_array();
  for (const auto& [id, value] : changes.numbers) {
    w.begin_object();
    w.key("_id"), w.value(id);
    w.key(field), w.value(value);
    w.end_object();
  }
  w.end_array();
  w.key("removed");
  w.begin_array();
  w.end_array();
  w.end_object();
  out.append(rest, 1);
  return out;
}

}  // namespace

ApiResult Service::list_answer(const std::string& company_id, std::string_view kind,
                               std::string_view field, const ListAsk& ask, const ListRows& rows) {
  auto version = store_.data_version(company_id);
  if (!version && version.error().kind != StoreErrorKind::kNotFound) {
    return storage_failure(version.error());
  }
  Reply reply;
  std::string built;
  std::string key = list_key(kind, company_id);
  if (version) {
    reply.etag = list_etag(key, version.value());
    auto held = entity_tags(ask.held);
    for (auto tag : held) {
      if (tag == reply.etag || tag == "*") {
        reply.unchanged = true;
        return reply;
      }
    }
    if (ask.changes && !held.empty()) {
      auto since = tagged_version(held.front());
      if (since && *since < version.value() && list_etag(key, *since) == held.front()) {
        if (auto changes = lists_.changes(key, *since, version.value())) {
          reply.status = 226;
          reply.text = changes_body(*changes, field);
          reply.changes_since = std::string(held.front());
          return reply;
        }
      }
    }
    std::size_t last_size = 0;
    if (auto kept = lists_.find(key, version.value(), last_size)) {
      reply.text = std::move(kept);
      return reply;
    }
    built.reserve(last_size + last_size / 8);
  }
  JsonWriter w(built);
  ListCache::SpotsBuilder spots;
  w.begin_array();
  auto done = rows(w, spots);
  w.end_array();
  if (!done) return storage_failure(done.error());
  if (version) {
    // Kept, it holds its whole buffer: one that grew past its reserve by doubling is made tight.
    if (built.capacity() - built.size() > built.size() / 8) built.shrink_to_fit();
    auto text = std::make_shared<const std::string>(std::move(built));
    lists_.keep(key, version.value(), text, spots.take());
    reply.text = std::move(text);
  } else {
    reply.text = std::move(built);
  }
  return reply;
}

}  // namespace korvante::server
