// The shell's view of the embedded front-end: a read-only source of files that the shell serves
// under the local scheme. The application hands the shell one boxed source inside its context;
// the shell never sees the concrete table behind it.
//
// Thread safety: sources are immutable; every operation may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class App;  // the application that the shell is starting

enum class ContentHashKind { Script, Style };

// A Content-Security-Policy source expression ("'sha256-...'") that applies to a page.
struct ContentHash {
  ContentHashKind kind;
  std::string_view text;  // read-only data of the program
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

// One embedded file as stored: its key ("/index.html") and its compressed body.
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> body;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Called once while the shell sets up, after the windows exist and before the set-up hook.
  virtual void prepare(App& app) = 0;
  // The decompressed body stored under exactly `key`, or nothing when the key is unknown or
  // its body does not decode.
  virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const = 0;
  // Every entry with its body as stored, in stored order.
  virtual std::vector<StoredAsset> entries() const = 0;
  // The hashes for all pages, then those kept for the page at `page_key`, if any.
  virtual std::vector<ContentHash> content_hashes(std::string_view page_key) const = 0;
};

using AssetSourceBox = std::unique_ptr<AssetSource>;

namespace detail {
template <class Table>
class BoxedAssets final : public AssetSource {
 public:
  explicit BoxedAssets(Table&& table) : table_(std::move(table)) {}
  void prepare(App& app) override { table_.prepare(app); }
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    return table_.lookup(key);
  }
  std::vector<StoredAsset> entries() const override { return table_.entries(); }
  std::vector<ContentHash> content_hashes(std::string_view page_key) const override {
    return table_.content_hashes(page_key);
  }

 private:
  Table table_;
};
}  // namespace detail

// Moves `table` whole into a heap cell of its own behind the AssetSource interface.
template <class Table>
AssetSourceBox box_assets(Table&& table) {
  return std::make_unique<detail::BoxedAssets<std::remove_cvref_t<Table>>>(std::move(table));
}

}  // namespace shell
