// The embedded front-end: the seven files of web/, each one Brotli stream, generated into the
// build tree when the program is built, with the one content-security hash of the client script.
//
// An AssetTable only refers to read-only data of the program: it owns nothing, costs no heap
// memory to fill, and its operations may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/asset_source.h"

namespace korvante {

struct AssetEntry {
  std::string_view key;                // path under web/ with a leading "/"
  std::span<const std::uint8_t> body;  // the file as one Brotli stream
};

struct PageHashes {
  std::string_view key;  // an HTML page's key
  std::span<const shell::ContentHash> hashes;
};

class AssetTable {
 public:
  constexpr AssetTable(std::span<const AssetEntry> entries,
                       std::span<const shell::ContentHash> global_hashes,
                       std::span<const PageHashes> page_hashes) noexcept
      : entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // Does nothing: the table needs no set-up.
  void prepare(shell::App&) const noexcept {}

  // The decompressed body stored under exactly `key` (no case folding, no normalisation), or
  // nothing when the key is unknown or its body fails to decode; a partial decode is discarded.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // Every entry with its body as stored, in stored order.
  std::vector<shell::StoredAsset> entries() const;

  // The global hashes in order, then the list kept for `page_key`, if any.
  std::vector<shell::ContentHash> content_hashes(std::string_view page_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const shell::ContentHash> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The table of the front-end embedded in this build (generated from web/).
AssetTable embedded_asset_table() noexcept;

}  // namespace korvante
