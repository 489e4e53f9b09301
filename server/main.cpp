// korvante-server: the REST service on SQLite or PostgreSQL, and the embedded front-end at "/".
//
//   korvante-server [OPTIONS]                       serve until SIGINT or SIGTERM
//   korvante-server create-superadmin --email ADDR  add a service administrator
//
// Exit codes: 0 after a clean stop or a created account, 1 when starting or creating fails or
// the database stops confirming writes, 2 for a bad command line.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "server/crypto.h"
#include "server/db_uri.h"
#include "server/front_end.h"
#include "server/http_api.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/service.h"
#include "server/settings.h"
#include "server/store_factory.h"

namespace ks = korvante::server;

namespace {

constexpr int kArenas = 4;
constexpr auto kTrimEvery = std::chrono::seconds(10);

// Gives the free memory of every arena back to the system now and then: a burst of large
// answers leaves free pages in the arenas of the threads that built them, which the allocator
// alone keeps for as long as the process lives.
class MemoryTrimmer {
 public:
  MemoryTrimmer()
      : thread_([this] {
          std::unique_lock lock(mu_);
          while (!wake_.wait_for(lock, kTrimEvery, [this] { return stopping_; })) malloc_trim(0);
        }) {}
  ~MemoryTrimmer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// One line, as every message on standard error is: a message of several lines (libpq's
// connection error and its hint) is joined with "; ".
std::string one_line(const std::string& message) {
  std::string out;
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out.append(line, begin, line.find_last_not_of(" \t\r") + 1 - begin);
  }
  return out;
}

int fail(const std::string& message) {
  std::cerr << "korvante-server: " << one_line(message) << "\n";
  return 1;
}

std::string read_password() {
  if (const char* env = std::getenv("KORVANTE_SUPERADMIN_PASSWORD"); env != nullptr && *env) {
    return env;
  }
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  auto invocation = ks::parse_invocation(std::vector<std::string>(argv + 1, argv + argc));
  if (!invocation) {
    std::cerr << "korvante-server: " << invocation.error() << "\n";
    return 2;
  }
  const ks::Invocation& inv = invocation.value();
  if (inv.command == ks::Command::kHelp) {
    std::cout << ks::help_text();
    return 0;
  }
  const ks::Settings& settings = inv.settings;
  // Few arenas, so that what one thread freed serves the others, and what stays free is given
  // back by the trimmer (see MemoryTrimmer) rather than at each free: a sale frees its buffers
  // while the next one grows the heap again, and trimming between them halved the rate of
  // sales. Setting the trim threshold stops the allocator from raising its mapping threshold
  // as it goes, so that is set too, to the ceiling it would slide to: otherwise every block
  // from 128 KiB up (a compressor's tables, a list's text) is mapped and unmapped on each use,
  // faulting its pages in every time.
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ks::set_log_level(settings.log_level);
  if (!ks::init_crypto()) return fail("libsodium could not be initialised");

  // Block the stop signals in every thread; one thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every open connection is a descriptor: allow as many as the hard limit does.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  auto opened = ks::open_store(settings);
  if (!opened) return fail(opened.error());
  std::unique_ptr<ks::Store> store = std::move(opened).value();
  ks::Service service(*store, settings);

  if (inv.command == ks::Command::kCreateSuperadmin) {
    auto user = service.create_superadmin(inv.superadmin_email, read_password());
    if (!user) return fail(user.error());
    std::cout << "created service administrator " << user.value().email << "\n";
    return 0;
  }

  MemoryTrimmer trimmer;
  ks::HttpServer server(settings,
                        ks::make_routes(service, settings, ks::embedded_front_end(settings)));
  if (auto err = server.listen()) return fail(*err);
  // A store that can no longer confirm writes ends the process once the answers in flight are
  // out, so that a supervisor starts it again on a fresh opening of the database.
  std::atomic<bool> store_failed = false;
  store->on_failure([&server, &store_failed](const std::string&) {
    store_failed = true;
    server.stop();
  });
  std::atomic<bool> stopped = false;
  std::thread stopper([&server, &stopped, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (sig == SIGUSR1) return;  // run() returned on its own
    stopped = true;
    ks::log_line(ks::LogLevel::kInfo,
                 std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  });
  ks::log_line(ks::LogLevel::kInfo, "listening on http://" + settings.listen_host + ":" +
                                        std::to_string(settings.listen_port) + " (database " +
                                        ks::printable_db(settings.db_path) + ")");
  server.run();
  if (!stopped) pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  store.reset();  // after the workers have finished: closes every connection
  ks::flush_log();
  if (store_failed) return fail("stopped: the database could not confirm a write (see above)");
  if (!stopped) return fail("the server stopped accepting connections on its own");
  ks::log_line(ks::LogLevel::kInfo, "stopped");
  return 0;
}
