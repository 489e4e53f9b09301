// libsodium wrappers for the service's secrets.
#include "server/crypto.h"

#include <sodium.h>

#include <vector>

namespace korvante::server {

bool init_crypto() {
  return sodium_init() >= 0;
}

// Any cost other than kModerate or kMin uses the interactive limits. The result is the
// NUL-terminated string libsodium writes into out, or empty on failure.
std::string hash_password(std::string_view password, HashCost cost) {
  unsigned long long ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  std::size_t mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (cost == HashCost::kModerate) {
    ops = crypto_pwhash_OPSLIMIT_MODERATE;
    mem = crypto_pwhash_MEMLIMIT_MODERATE;
  } else if (cost == HashCost::kMin) {
    ops = crypto_pwhash_OPSLIMIT_MIN;
    mem = crypto_pwhash_MEMLIMIT_MIN;
  }
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

bool verify_password(std::string_view password, const std::string& hash) {
  // libsodium needs the hash as a NUL-terminated string shorter than crypto_pwhash_STRBYTES, so
  // longer input is refused without calling it.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // Leaves room for the NUL that sodium_bin2hex writes, which is removed afterwards: 12 bytes give
  // a 25-character buffer and 24 hex digits.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string new_token() {
  return random_hex(32);
}

std::string token_digest(std::string_view token) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool digests_equal(std::string_view a, std::string_view b) {
  // Lengths are compared first because sodium_memcmp takes a single length. Only the contents are
  // compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvante::server
