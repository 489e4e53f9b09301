#include "src/lib.h"

#include <pthread.h>
#include <string.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "context/build_context.h"
#include "shell/app.h"
#include "shell/fatal.h"
#include "assets/asset_table.h"

namespace korvante {

namespace {

// Where the fatal reports say the start-up stopped: the context's creation and its thread, and
// the shell's run.
constexpr std::string_view kContextLocation = "src/lib:14:10";
constexpr std::string_view kRunLocation = "src/lib:15:6";

constexpr std::string_view kContextThreadName = "creating generated app's context";
static_assert(kContextThreadName.size() == 32);
constexpr std::size_t kContextStackSize = std::size_t{8} * 1024 * 1024;  // a reservation

constexpr std::string_view kContextFailedLine =
    "korvante: the generated application context failed during its creation\n";

// What the context thread owns: its name, the table moved in, and its result.
struct ContextJob {
  std::string name;
  AssetTable table;
  std::optional<AppContext> context;
};

// The system's description of an error number, with its symbolic name: "Resource temporarily
// unavailable (EAGAIN)".
std::string system_error_text(int code) {
  std::string text = std::system_category().message(code);
  if (const char* name = strerrorname_np(code)) text.append(" (").append(name).append(")");
  return text;
}

// The top of the context thread. A failed guarded call of the build ends the thread with its
// report; anything else that escapes (running out of memory) is not handled and ends the
// process at once.
void* build_on_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(build_context(std::move(job->table)));
  } catch (const StartupFailure& failure) {
    shell::write_fatal_report(job->name, failure.location, failure.message);
  }
  return nullptr;
}

}  // namespace

void run() {
  shell::Builder builder;
  builder.setup(
      [](shell::App&) -> shell::Result<shell::Done, shell::SetupError> { return shell::Done{}; });

  ContextJob job{std::string(kContextThreadName), embedded_asset_table(), std::nullopt};

  // std::thread cannot set a stack size, so the thread is made with pthread attributes.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, &build_on_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    shell::fatal_stop("main", kContextLocation,
                      "unable to create thread with 8MiB stack: " + system_error_text(error));
  }
  // The system keeps 15 bytes of a thread's name; the reports carry the whole name.
  pthread_setname_np(thread, job.name.substr(0, 15).c_str());

  error = pthread_join(thread, nullptr);
  if (error != 0) {
    shell::fatal_stop("main", kContextLocation,
                      "failed to join the context thread: " + system_error_text(error));
  }
  if (!job.context) shell::fatal_exit(kContextFailedLine);

  auto ran = shell::run(std::move(builder), std::move(*job.context));
  if (!ran) {
    shell::fatal_stop("main", kRunLocation,
                      "running the application failed: " + ran.error().message);
  }
}

}  // namespace korvante
