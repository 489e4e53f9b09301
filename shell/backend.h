// The window system behind the shell: one small interface, one file per back-end
// (webkitgtk_backend.cpp for a real window, headless_backend.cpp for tests).
//
// Thread safety: every call happens on the thread that runs the event loop (the main thread);
// the handlers are called on that thread too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/local_scheme.h"
#include "shell/result.h"

namespace shell {

struct Done {};

// What a back-end needs to make one window.
struct WindowSpec {
  std::string label;
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  std::optional<IconImage> icon;
  std::string start_url;  // what the web view navigates to first
};

// How the back-end reaches the shell while the loop runs.
struct BackendHandlers {
  // A request under the local scheme from a web view of window `window_label`; the target is
  // what follows the origin ("/js/script.js?v=1").
  std::function<LocalResponse(std::string_view window_label, std::string_view request_target)>
      serve_local;
  // A call that a page posted through the bridge.
  std::function<BridgeAnswer(const BridgeCall&)> invoke;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Connects to the window system and registers the local scheme and the bridge script.
  // `app_name` is the application's name as its dialogs show it.
  // Errors: the window system cannot be reached (no display), with its description.
  virtual Result<Done, std::string> start(std::string_view local_scheme, std::string app_name,
                                          std::string page_script, BackendHandlers handlers) = 0;

  // Creates one window with its web view and starts its navigation.
  // Errors: the window could not be made, with its description.
  virtual Result<Done, std::string> create_window(const WindowSpec& spec) = 0;

  // Runs `task` once, as soon as the event loop runs.
  virtual void when_ready(std::function<void()> task) = 0;

  // Runs the event loop until the last window has closed (exit code 0) or exit() is called;
  // returns the exit code.
  virtual int run_loop() = 0;

  // Ends the event loop with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace shell
