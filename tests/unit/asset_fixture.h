// Helpers shared by the tests of the asset table, the packer and the application context: a
// body compressed the way the packer stores it, and the CSP source of a body's SHA-256.
// Header-only; a test that calls sha256_source links libcrypto, one that calls brotli links
// libbrotlienc. Free functions without state, safe from any thread.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asset_fixture {

// The Brotli stream of `plain` at the packer's settings (best quality, 4 MiB window).
inline std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
      reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// `'sha256-<base64>'`, as a Content-Security-Policy lists an allowed inline script or style.
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int b64_size = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), b64_size) + "'";
}

inline std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  return sha256_source(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace asset_fixture
