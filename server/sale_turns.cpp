/*
 * Hands out one company's turn at a time: take() puts a ticket in one of 16 queues chosen by hash
 * and waits until the queue is free and that ticket is first. The returned Turn frees the queue
 * when destroyed, and after a lock time-out the queue refuses sales for a second.
 */
#include "server/sale_turns.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace korvante::server {

std::optional<SaleTurns::Turn> SaleTurns::take(const std::string& company_id,
                                               std::chrono::milliseconds wait) {
  // Companies whose hashes agree modulo 16 share one queue, and so one turn.
  Queue& queue = queues_[std::hash<std::string>()(company_id) % std::size(queues_)];
  std::unique_lock lock(queue.mu);
  auto blocked = [&] { return Clock::now() < queue.blocked_until; };
  std::uint64_t ticket = queue.next_ticket++;
  queue.line.push_back(ticket);
  // blocked() also ends the wait, so refused waiters return at once rather than waiting out
  // `wait`.
  bool turn = queue.freed.wait_for(
      lock, wait, [&] { return (!queue.busy && queue.line.front() == ticket) || blocked(); });
  queue.line.erase(std::find(queue.line.begin(), queue.line.end(), ticket));
  if (!turn || blocked()) {
    lock.unlock();
    queue.freed.notify_all();  // the waiter behind this one may now be first
    return std::nullopt;
  }
  queue.busy = true;
  return Turn(queue);
}

SaleTurns::Turn::~Turn() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->busy = false;
    if (lock_timed_out_) queue_->blocked_until = Clock::now() + std::chrono::seconds(1);
  }
  queue_->freed.notify_all();
}

}  // namespace korvante::server
