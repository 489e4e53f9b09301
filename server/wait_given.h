// Waiting on this thread for a value that another thread gives through a callback.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace korvante::server {

// Calls `start` with a function that takes the value, from any thread and perhaps before
// `start` returns, and returns the value once it has been given.
template <class T, class Start>
T wait_given(Start&& start) {
  std::mutex mu;
  std::condition_variable given;
  std::optional<T> value;
  start([&](T v) {
    std::lock_guard lock(mu);
    value.emplace(std::move(v));
    given.notify_one();
  });
  std::unique_lock lock(mu);
  given.wait(lock, [&] { return value.has_value(); });
  return std::move(*value);
}

}  // namespace korvante::server
