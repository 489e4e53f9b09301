#include "src/lib.h"

#include <pthread.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "context/build_context.h"
#include "shell/app.h"
#include "shell/fatal.h"
#include "src/asset_table.h"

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
    "the generated application context panicked on creation\n";
static_assert(kContextFailedLine.size() == 55);

// What the context thread owns: its name, the table moved in, and its result.
struct ContextJob {
  std::string name;
  AssetTable table;
  std::optional<AppContext> context;
};

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The top of the context thread. A failed guarded call of the build ends the thread with its
// report; anything else that escapes (running out of memory) is not handled and ends the
// process at once.
void* build_on_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(build_context(std::move(job->table)));
  } catch (const StartupPanic& panic) {
    shell::write_panic_report(job->name, panic.location, panic.message);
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
                      "unable to create thread with 8MiB stack: " + os_error(error));
  }
  // The system keeps 15 bytes of a thread's name; the reports carry the whole name.
  pthread_setname_np(thread, job.name.substr(0, 15).c_str());

  error = pthread_join(thread, nullptr);
  if (error != 0) {
    shell::fatal_stop("main", kContextLocation,
                      "failed to join the context thread: " + os_error(error));
  }
  if (!job.context) shell::fatal_exit(kContextFailedLine);

  auto ran = shell::run(std::move(builder), std::move(*job.context));
  if (!ran) {
    shell::fatal_stop("main", kRunLocation,
                      "error while running the application: " + ran.error().message);
  }
}

}  // namespace korvante
