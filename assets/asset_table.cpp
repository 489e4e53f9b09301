/*
 * Serves the front-end files from spans over read-only data: lookup scans the entries for an exact
 * key and Brotli-decodes that body into a new vector on each call, entries hands out each key with
 * its body as stored, and content_hashes joins the global hashes with those kept for one page. No
 * call changes the table or needs another to run first.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace korvante {

namespace {

// Decodes one complete Brotli stream into a buffer first sized to the stored size, growing as
// needed. Nothing is returned for a corrupt or truncated stream.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored) {
  // The deleter frees the decoder on every return path below, the failures included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // Starts at the stored size, at least one byte so that doubling can grow it; e.g. 100 stored
  // bytes that decode to 350 grow 100, 200, 400 and are then trimmed to 350.
  std::vector<std::uint8_t> out(stored.size() > 0 ? stored.size() : 1);
  std::size_t produced = 0;
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    // Recomputed on each pass because the resize below may move the buffer.
    std::uint8_t* next_out = out.data() + produced;
    std::size_t avail_out = out.size() - produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // trailing bytes after the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

// A linear scan; if a key repeats, the first entry with it wins.
std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.key == key) return decode_brotli(entry.body);
  }
  return std::nullopt;
}

std::vector<shell::StoredAsset> AssetTable::entries() const {
  std::vector<shell::StoredAsset> out;
  out.reserve(entries_.size());
  for (const AssetEntry& entry : entries_) out.push_back({entry.key, entry.body});
  return out;
}

std::vector<shell::ContentHash> AssetTable::content_hashes(std::string_view page_key) const {
  std::vector<shell::ContentHash> out(global_hashes_.begin(), global_hashes_.end());
  for (const PageHashes& page : page_hashes_) {
    // Every page record with this key contributes, in stored order, after all the global hashes.
    if (page.key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace korvante
