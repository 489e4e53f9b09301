// korvante-server: the REST service on SQLite or PostgreSQL, and the embedded front-end at "/".
//
//   korvante-server [OPTIONS]                       serve until SIGINT or SIGTERM
//   korvante-server create-superadmin --email ADDR  add a service administrator
//
// Exit codes: 0 after a clean stop or a created account, 1 when starting or creating fails,
// 2 for a bad command line.
#include <httplib.h>
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "server/crypto.h"
#include "server/http_api.h"
#include "server/log.h"
#include "server/service.h"
#include "server/settings.h"
#include "server/store_factory.h"
#include "shell/local_scheme.h"
#include "src/asset_table.h"

namespace ks = korvante::server;

namespace {

int fail(const std::string& message) {
  std::cerr << "korvante-server: " << message << "\n";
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

ks::FrontEndHandler front_end(const ks::Settings& settings) {
  std::shared_ptr<shell::AssetSource> assets = shell::box_assets(korvante::embedded_asset_table());
  std::string origin = settings.allowed_origins.empty() ? "*" : settings.allowed_origins.front();
  return [assets, origin](const httplib::Request& req, httplib::Response& res) {
    shell::LocalResponse answer = shell::serve_local_asset(*assets, req.target, origin);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::string(answer.body.begin(), answer.body.end()), answer.content_type);
  };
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
  // List answers run to hundreds of kilobytes: served from the heap rather than mapped and
  // unmapped, or trimmed and faulted in again page by page, on every request.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  ks::set_log_level(settings.log_level);
  if (!ks::init_crypto()) return fail("libsodium could not be initialised");

  // Block the stop signals in every thread; one thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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

  httplib::Server server;
  int threads = settings.worker_threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(settings.max_body_bytes);
  server.set_tcp_nodelay(true);  // answers go out whole at once, not after a delayed ACK
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  ks::install_routes(server, service, settings, front_end(settings));

  if (!server.bind_to_port(settings.listen_host, settings.listen_port)) {
    return fail("cannot listen on " + settings.listen_host + ":" +
                std::to_string(settings.listen_port));
  }
  std::thread stopper([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    ks::log_line(ks::LogLevel::kInfo,
                 std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  });
  ks::log_line(ks::LogLevel::kInfo, "listening on http://" + settings.listen_host + ":" +
                                        std::to_string(settings.listen_port) + " (database " +
                                        ks::printable_db(settings.db_path) + ")");
  bool clean = server.listen_after_bind();
  if (!clean) {
    // listen_after_bind returned on its own: wake the waiting thread so that it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  store.reset();  // after the workers have finished: closes every connection
  if (!clean) return fail("the server stopped accepting connections on its own");
  ks::log_line(ks::LogLevel::kInfo, "stopped");
  return 0;
}
