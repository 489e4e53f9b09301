// The two services the list benchmarks compare on one store: one that builds every list anew
// (no list cache) and one that keeps them (a 64 MiB cache), both with the cheapest password hash.
#pragma once

#include "server/service.h"
#include "server/settings.h"

namespace korvante::bench {

inline server::Settings bench_settings(std::size_t list_cache_bytes) {
  server::Settings s;
  s.hash_cost = server::HashCost::kMin;
  s.list_cache_bytes = list_cache_bytes;
  return s;
}

struct BenchServices {
  explicit BenchServices(server::Store& store)
      : uncached_settings(bench_settings(0)),
        cached_settings(bench_settings(64u << 20)),
        uncached(store, uncached_settings),
        cached(store, cached_settings) {}
  server::Settings uncached_settings, cached_settings;
  server::Service uncached, cached;
};

}  // namespace korvante::bench
