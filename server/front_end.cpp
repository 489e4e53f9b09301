// The embedded pages through shell::serve_local_asset.
#include "server/front_end.h"

#include <memory>

#include "shell/local_scheme.h"
#include "src/asset_table.h"

namespace korvante::server {

FrontEndHandler embedded_front_end(const Settings& settings) {
  std::shared_ptr<shell::AssetSource> assets = shell::box_assets(korvante::embedded_asset_table());
  std::string origin = settings.allowed_origins.empty() ? "*" : settings.allowed_origins.front();
  return [assets, origin](const HttpRequest& req) {
    shell::LocalResponse answer = shell::serve_local_asset(*assets, req.target, origin);
    HttpResponse res;
    res.status = answer.status;
    res.headers.emplace_back("Content-Type", answer.content_type);
    for (auto& [name, value] : answer.headers) res.set_header(name, std::move(value));
    res.body = std::string(answer.body.begin(), answer.body.end());
    return res;
  };
}

}  // namespace korvante::server
