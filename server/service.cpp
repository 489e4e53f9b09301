// The service's construction and the answers' time stamps; its members are in service_*.cpp by
// domain, the rules they share in service_rules.cpp.
#include "server/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "server/log.h"

namespace korvante::server {

std::string_view iso_utc(std::int64_t ms, char (&buf)[32]) {
  // Calendar arithmetic rather than gmtime_r, which takes a process-wide lock, and digits
  // written by hand: this runs once per row of every list answer.
  using namespace std::chrono;
  sys_time<milliseconds> tp{milliseconds(ms)};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  int year = static_cast<int>(ymd.year());
  char* p = buf;
  if (year < 0 || year > 9999) {
    // Outside four digits: the plain form, never reached by a stored time.
    auto r = std::to_chars(p, p + 8, year);
    p = r.ptr;
  } else {
    for (int div = 1000; div > 0; div /= 10) *p++ = static_cast<char>('0' + year / div % 10);
  }
  auto two = [&p](unsigned v, char after) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    *p++ = after;
  };
  *p++ = '-';
  two(static_cast<unsigned>(ymd.month()), '-');
  two(static_cast<unsigned>(ymd.day()), 'T');
  two(static_cast<unsigned>(hms.hours().count()), ':');
  two(static_cast<unsigned>(hms.minutes().count()), ':');
  two(static_cast<unsigned>(hms.seconds().count()), '.');
  auto milli = static_cast<unsigned>(hms.subseconds().count());
  *p++ = static_cast<char>('0' + milli / 100);
  *p++ = static_cast<char>('0' + milli / 10 % 10);
  *p++ = static_cast<char>('0' + milli % 10);
  *p++ = 'Z';
  return std::string_view(buf, static_cast<std::size_t>(p - buf));
}

std::string iso_utc(std::int64_t ms) {
  char buf[32];
  return std::string(iso_utc(ms, buf));
}

namespace {

// Sessions kept in memory at most (a few hundred bytes each).
constexpr std::size_t kKeptSessions = 20000;

// The hash pool's share of the workers: a request waiting for a hash holds its worker, so
// computing and waiting together take at most half of them and cheap requests keep the rest.
HashPool sized_hash_pool(const Settings& s) {
  int budget = std::max(1, s.worker_threads / 2);
  int threads = std::min(s.hash_threads, budget);
  int queue = std::min(s.hash_queue < 0 ? threads : s.hash_queue, budget - threads);
  if (threads != s.hash_threads || (s.hash_queue >= 0 && queue != s.hash_queue)) {
    log_line(LogLevel::kWarn, "password hashing limited to " + std::to_string(threads) +
                                  " at once and " + std::to_string(queue) +
                                  " waiting: half of the " + std::to_string(s.worker_threads) +
                                  " worker threads");
  }
  return HashPool(threads, queue);
}

}  // namespace

Service::Service(Store& store, const Settings& settings)
    : store_(store),
      settings_(settings),
      image_base_(settings.image_base() + "/api/images/"),
      hashes_(sized_hash_pool(settings)),
      throttle_(store, settings),
      registrations_(ThrottleRule{
          settings.register_address_limit, settings.sign_in_window_seconds * 1000,
          settings.sign_in_backoff_seconds * 1000, settings.sign_in_max_backoff_seconds * 1000}),
      lists_(settings.list_cache_bytes),
      sessions_(kKeptSessions) {}

}  // namespace korvante::server
