// The embedded pages through shell::serve_local_asset, each HTML page with the pages' policy and
// the digests of its own inline scripts.
#include "server/front_end.h"

#include <map>
#include <memory>

#include "server/page_policy.h"
#include "shell/local_scheme.h"
#include "assets/asset_table.h"

namespace korvante::server {
namespace {

// The embedded table, whose content hashes for a page are the digests of that page's inline
// scripts (worked out once, here) rather than the table's own list.
class PageScripts final : public shell::AssetSource {
 public:
  explicit PageScripts(shell::AssetSourceBox table) : table_(std::move(table)) {
    for (const auto& entry : table_->entries()) {
      if (!entry.key.ends_with(".html")) continue;
      auto body = table_->lookup(entry.key);
      if (!body) continue;
      auto& hashes = hashes_[std::string(entry.key)];
      hashes.texts = inline_script_hashes(
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      for (const auto& text : hashes.texts) {
        hashes.sources.push_back({shell::ContentHashKind::Script, text});
      }
    }
  }
  void prepare(shell::App& app) override { table_->prepare(app); }
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    return table_->lookup(key);
  }
  std::vector<shell::StoredAsset> entries() const override { return table_->entries(); }
  std::vector<shell::ContentHash> content_hashes(std::string_view page_key) const override {
    auto found = hashes_.find(page_key);
    return found == hashes_.end() ? std::vector<shell::ContentHash>{} : found->second.sources;
  }

 private:
  struct Hashes {
    std::vector<std::string> texts;
    std::vector<shell::ContentHash> sources;  // views of `texts`
  };
  shell::AssetSourceBox table_;
  std::map<std::string, Hashes, std::less<>> hashes_;
};

}  // namespace

FrontEndHandler embedded_front_end(const Settings& settings) {
  std::shared_ptr<shell::AssetSource> assets =
      std::make_shared<PageScripts>(shell::box_assets(korvante::embedded_asset_table()));
  std::string origin = settings.allowed_origins.empty() ? "*" : settings.allowed_origins.front();
  std::optional<std::string> policy = page_policy(page_api_origins(KORVANTE_API_BASE, settings));
  return [assets, origin, policy](const HttpRequest& req) {
    shell::LocalResponse answer = shell::serve_local_asset(*assets, req.target, origin, policy);
    HttpResponse res;
    res.status = answer.status;
    res.headers.emplace_back("Content-Type", answer.content_type);
    for (auto& [name, value] : answer.headers) res.set_header(name, std::move(value));
    res.body = std::string(answer.body.begin(), answer.body.end());
    return res;
  };
}

}  // namespace korvante::server
