// The turns that the sales of one company take in this process, so that they queue here, by a
// hash of the company's id, rather than on its rows in the database, where each waiter would
// hold a pooled connection. When a sale's lock wait has run out (another session holds the
// rows), the sales of the queue are refused at once for a moment instead of each waiting its
// turn and the time-out again: waiting sales would hold every worker thread, and requests that
// need no lock would wait for them. Waiters take their turns in the order they came, so a burst
// of sales is served first come, first served and no waiter is passed over until its wait runs
// out.
//
// Thread-safety: take() may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace korvante::server {

class SaleTurns {
  struct Queue;

 public:
  // A company's turn, held until destroyed; then the next waiter's.
  class Turn {
   public:
    explicit Turn(Queue& queue) : queue_(&queue) {}
    Turn(Turn&& other) noexcept : queue_(other.queue_), lock_timed_out_(other.lock_timed_out_) {
      other.queue_ = nullptr;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // The sale's lock wait ran out: the queue refuses its sales for a moment from the end of
    // this turn.
    void lock_timed_out() { lock_timed_out_ = true; }

   private:
    Queue* queue_;
    bool lock_timed_out_ = false;
  };

  // Waits up to `wait` for the company's turn; nothing when the wait ran out or the queue
  // refuses its sales for the moment.
  std::optional<Turn> take(const std::string& company_id, std::chrono::milliseconds wait);

 private:
  using Clock = std::chrono::steady_clock;
  struct Queue {
    std::mutex mu;
    std::condition_variable freed;
    bool busy = false;
    std::deque<std::uint64_t> line;  // tickets of the sales waiting, oldest first
    std::uint64_t next_ticket = 0;
    Clock::time_point blocked_until;
  };
  Queue queues_[16];
};

}  // namespace korvante::server
