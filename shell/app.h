// The shell's application: a builder with its set-up hook, and the run that builds the
// application from the context, creates its windows, serves the embedded files under the local
// scheme, answers the pages' command calls and runs the event loop.
//
// Thread safety: a Builder is a plain value that may move between threads. run_app and run
// must be called on the main thread, which then runs the event loop; the App and the hook live
// on that thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.h"
#include "shell/backend.h"
#include "shell/result.h"

namespace shell {

class App;

struct SetupError {
  std::string message;
};
using SetupHook = std::function<Result<Done, SetupError>(App&)>;

struct RunError {
  std::string message;
};

class Builder {
 public:
  // The shell's defaults: a hook that succeeds without doing anything, the local scheme named
  // when the shell was built, and a fresh invoke key of 128 bits from the OS random source.
  Builder();

  // Replaces the set-up hook; the builder owns the new one.
  Builder& setup(SetupHook hook);
  // For tests and other embedders: serve the local scheme under another name.
  Builder& local_scheme(std::string name);

  const std::string& invoke_key() const noexcept { return invoke_key_; }
  const std::string& local_scheme() const noexcept { return local_scheme_; }

 private:
  friend class App;
  SetupHook hook_;
  std::string local_scheme_;
  std::string invoke_key_;
};

// The running application, as the set-up hook and the asset table's prepare see it.
class App {
 public:
  App(Builder builder, AppContext context, Backend& backend);

  const AppContext& context() const noexcept { return context_; }
  std::string_view invoke_key() const noexcept { return invoke_key_; }
  std::string_view local_scheme() const noexcept { return local_scheme_; }
  // Labels of the windows created at start, in creation order.
  std::vector<std::string> window_labels() const;
  // Ends the event loop with `code`.
  void exit(int code) { backend_.exit(code); }

  // Answers a request under the local scheme from a web view of `window_label`.
  LocalResponse serve_local(std::string_view window_label, std::string_view request_target) const;
  // Answers a page's command call.
  BridgeAnswer invoke(const BridgeCall& call) const;

  // Starts the back-end and creates the windows marked for creation; then, once the loop
  // runs, calls the asset source's prepare and the set-up hook, once each, and runs the loop
  // until the application exits. Returns the loop's exit code.
  // Errors: the back-end could not start or a window could not be made (building failed).
  // A failing set-up hook ends the loop and is a fatal stop on the main thread.
  Result<int, RunError> run();

 private:
  struct WindowRecord {
    std::string label;
    std::string allow_origin;  // origin of the window's start address
  };

  std::string start_url(const WindowDefinition& window) const;
  std::string origin_of(const WindowDefinition& window) const;

  SetupHook hook_;
  std::string local_scheme_;
  std::string invoke_key_;
  AppContext context_;
  Backend& backend_;
  std::vector<WindowRecord> windows_;
  std::optional<std::string> csp_;
};

// Builds the application on `backend` and runs it; returns the loop's exit code. Does not end
// the process.
Result<int, RunError> run_app(Builder builder, AppContext context, Backend& backend);

// The program's run on the platform's window system: builds the application, runs it and ends
// the process itself with the loop's exit code. Returns only with an error, when the
// application could not be built (for example without a display).
Result<Done, RunError> run(Builder builder, AppContext context);

}  // namespace shell
