/*
 * Stands in for a windowed back-end in tests. start() records its arguments unless a failure was
 * configured, and create_window() needs a prior start. run_loop() drains the tasks queued through
 * when_ready() and post() until an exit code is set. request() and invoke() go straight to the
 * stored handlers.
 */
#include "shell/headless_backend.h"

#include <algorithm>

namespace shell {

Result<Done, std::string> HeadlessBackend::start(std::string_view local_scheme,
                                                 std::string app_name, std::string page_script,
                                                 BackendHandlers handlers) {
  if (start_failure_) return *start_failure_;
  started_ = true;
  local_scheme_ = std::string(local_scheme);
  app_name_ = std::move(app_name);
  page_script_ = std::move(page_script);
  handlers_ = std::move(handlers);
  return Done{};
}

Result<Done, std::string> HeadlessBackend::create_window(const WindowSpec& spec) {
  if (!started_) return std::string("the back-end has not been started");
  windows_.push_back({spec, {spec.start_url}, true});
  return Done{};
}

void HeadlessBackend::when_ready(std::function<void()> task) {
  ready_.push_back(std::move(task));
}

int HeadlessBackend::run_loop() {
  const auto any_open = [this] {
    return std::any_of(windows_.begin(), windows_.end(), [](const Window& w) { return w.open; });
  };
  while (!exit_code_) {
    std::function<void()> task;
    // Ready tasks always run before posted ones, including ready tasks that a posted task queues
    // while it runs.
    if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      break;
    }
    task();
    // Closing the last open window counts as exit code 0, but only once at least one window has
    // been created.
    if (!exit_code_ && !windows_.empty() && !any_open()) exit_code_ = 0;
  }
  const int code = exit_code_.value_or(0);
  // Cleared so that a later run_loop() call starts without a pending exit.
  exit_code_.reset();
  return code;
}

void HeadlessBackend::exit(int code) {
  if (!exit_code_) exit_code_ = code;
}

LocalResponse HeadlessBackend::request(std::string_view window_label,
                                       std::string_view target) const {
  return handlers_.serve_local(window_label, target);
}

BridgeAnswer HeadlessBackend::invoke(const BridgeCall& call) const {
  return handlers_.invoke(call);
}

void HeadlessBackend::close(std::string_view window_label) {
  for (Window& window : windows_) {
    if (window.spec.label == window_label) window.open = false;
  }
}

}  // namespace shell
