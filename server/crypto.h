// Passwords, session tokens and record ids, on libsodium. Every function is safe to call from
// any thread once init_crypto() has returned true (call it once, before the workers start).
#pragma once

#include <string>
#include <string_view>

#include "server/settings.h"

namespace korvante::server {

bool init_crypto();

// An Argon2id hash string (with its own salt and limits) of `password`; empty when the hash
// could not be made (out of memory).
std::string hash_password(std::string_view password, HashCost cost);

// Whether `password` matches `hash`, in time independent of where they differ. A malformed hash
// never matches.
bool verify_password(std::string_view password, const std::string& hash);

// `bytes` random bytes as lower-case hex: record ids (12 bytes) and image ids (16 bytes).
std::string random_hex(std::size_t bytes);

// A new session token: 256 random bits as 64 hex characters. Given to the client once; only its
// digest is stored.
std::string new_token();

// The 32-byte BLAKE2b digest of a token, the form in which sessions are stored and looked up.
std::string token_digest(std::string_view token);

// Constant-time equality of two digests of the same length.
bool digests_equal(std::string_view a, std::string_view b);

}  // namespace korvante::server
