// A back-end without a window system, for tests: windows are records, the event loop runs the
// tasks that a test posts, and a test plays the web view's part by sending local-scheme
// requests and bridge calls.
//
// Thread safety: single-threaded, like the event loop it stands in for.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "shell/backend.h"

namespace shell {

class HeadlessBackend final : public Backend {
 public:
  struct Window {
    WindowSpec spec;
    std::vector<std::string> navigations;  // every address the web view was sent to
    bool open = true;
  };

  Result<Done, std::string> start(std::string_view local_scheme, std::string app_name,
                                  std::string page_script, BackendHandlers handlers) override;
  Result<Done, std::string> create_window(const WindowSpec& spec) override;
  void when_ready(std::function<void()> task) override;
  // Runs the ready tasks, then the posted tasks in order, until exit() is called, the last
  // window closes (exit code 0), or no task is left (exit code 0).
  int run_loop() override;
  void exit(int code) override;

  // Makes start() fail with `message`, as a back-end without a display does.
  void fail_start(std::string message) { start_failure_ = std::move(message); }
  // Queues `task` to run inside the loop.
  void post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

  // What the web view of a window would do.
  LocalResponse request(std::string_view window_label, std::string_view target) const;
  BridgeAnswer invoke(const BridgeCall& call) const;
  void close(std::string_view window_label);

  const std::vector<Window>& windows() const noexcept { return windows_; }
  const std::string& local_scheme() const noexcept { return local_scheme_; }
  const std::string& app_name() const noexcept { return app_name_; }
  const std::string& page_script() const noexcept { return page_script_; }
  bool started() const noexcept { return started_; }

 private:
  std::optional<std::string> start_failure_;
  bool started_ = false;
  std::string local_scheme_;
  std::string app_name_;
  std::string page_script_;
  BackendHandlers handlers_;
  std::vector<Window> windows_;
  std::deque<std::function<void()>> ready_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};

}  // namespace shell
