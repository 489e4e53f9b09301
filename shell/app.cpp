/*
 * Runs a desktop application on a Backend. A Builder collects the set-up hook, the local scheme
 * name and a random key for the page bridge, and App takes these over with the context. run()
 * builds the script injected into every page, gives the backend handlers for local assets and
 * bridge calls, and creates the configured windows, recording each one's origin. It then runs the
 * backend's loop, calling the hook once the backend is ready. serve_local finds windows only
 * through records that run() has added.
 */
#include "shell/app.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <source_location>

#include "shell/fatal.h"

#ifndef SHELL_DEFAULT_LOCAL_SCHEME
// A build can define this macro to change the default scheme; Builder::local_scheme can still
// override it.
#define SHELL_DEFAULT_LOCAL_SCHEME "app"
#endif

namespace shell {

namespace {

// The source location that the shell's own fatal reports name.
std::string location(const std::source_location& at = std::source_location::current()) {
  // Gives text such as "shell/app:557:7", the line and column of the call that built the default
  // argument.
  return "shell/app:" + std::to_string(at.line()) + ":" + std::to_string(at.column());
}

// 128 bits from the OS random source as 32 hex digits. Without a random source the bridge
// cannot be keyed, so that is a fatal stop.
std::string fresh_invoke_key() {
  unsigned char bytes[16];
  std::size_t have = 0;
  // getrandom may return fewer bytes than asked, so this loops until all 16 are filled. EINTR is
  // retried; any other error, or a read of zero bytes, is fatal.
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fatal_stop("main", location(), "the OS random source cannot be read for the invoke key");
    }
    have += static_cast<std::size_t>(got);
  }
  std::string key;
  for (const unsigned char b : bytes) {
    char hex[3];
    // Each byte becomes two lower-case hex digits, so 16 bytes give 32 characters; hex has room
    // for both digits and the terminator.
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

std::string policy_text(const ContentSecurityPolicy& policy) {
  // Policy text is used as it is. A directive map is joined in the container's order, for example
  // default-src with 'self' and img-src with data: gives "default-src 'self'; img-src data:".
  if (const auto* text = std::get_if<std::string>(&policy)) return *text;
  std::string out;
  for (const auto& [directive, sources] : std::get<1>(policy)) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const std::string& source : sources) out += " " + source;
  }
  return out;
}

}  // namespace

// The default hook succeeds and does nothing. Each Builder draws its own invoke key when it is
// made.
Builder::Builder()
    : hook_([](App&) -> Result<Done, SetupError> { return Done{}; }),
      local_scheme_(SHELL_DEFAULT_LOCAL_SCHEME),
      invoke_key_(fresh_invoke_key()) {}

Builder& Builder::setup(SetupHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Builder& Builder::local_scheme(std::string name) {
  local_scheme_ = std::move(name);
  return *this;
}

App::App(Builder builder, AppContext context, Backend& backend)
    : hook_(std::move(builder.hook_)),
      local_scheme_(std::move(builder.local_scheme_)),
      invoke_key_(std::move(builder.invoke_key_)),
      context_(std::move(context)),
      backend_(backend) {
  // The policy text is built once here and reused for every local response.
  if (const auto& csp = context_.configuration.app.security.csp) csp_ = policy_text(*csp);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const WindowRecord& window : windows_) labels.push_back(window.label);
  return labels;
}

std::string App::start_url(const WindowDefinition& window) const {
  if (const auto* external = std::get_if<ExternalAddress>(&window.url)) return external->url.href();
  if (const auto* custom = std::get_if<CustomSchemeAddress>(&window.url)) return custom->url.href();
  std::string_view path = std::get<AppPath>(window.url).path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return local_scheme_ + "://localhost/" + std::string(path);
}

std::string App::origin_of(const WindowDefinition& window) const {
  if (const auto* external = std::get_if<ExternalAddress>(&window.url)) {
    return external->url.origin();
  }
  if (const auto* custom = std::get_if<CustomSchemeAddress>(&window.url)) {
    // Custom schemes have no tuple origin in the URL standard; the web view still gives pages
    // of the local scheme the origin "<scheme>://<host>".
    if (custom->url.scheme() == local_scheme_) return local_scheme_ + "://" + custom->url.host();
    return custom->url.origin();
  }
  return local_scheme_ + "://localhost";
}

LocalResponse App::serve_local(std::string_view window_label,
                               std::string_view request_target) const {
  // A label that matches no recorded window gets "null". If labels repeat, the last match wins.
  std::string_view allow_origin = "null";
  for (const WindowRecord& window : windows_) {
    if (window.label == window_label) allow_origin = window.allow_origin;
  }
  LocalResponse response = serve_local_asset(*context_.assets, request_target, allow_origin, csp_);
  // Configured headers are added after those the asset response already has.
  if (const auto& headers = context_.configuration.app.security.headers) {
    for (const auto& [name, value] : headers->present()) {
      response.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  return response;
}

BridgeAnswer App::invoke(const BridgeCall& call) const {
  return answer_call(context_.authority, call, invoke_key_, local_scheme_);
}

Result<int, RunError> App::run() {
  // The bridge script comes first, then the optional prototype freeze, then each page script, each
  // placed after a newline.
  std::string page_script = bridge_script(invoke_key_);
  if (context_.configuration.app.security.freeze_prototype) {
    page_script += "\nObject.freeze(Object.prototype);\n";
  }
  if (context_.page_scripts) {
    for (std::string_view script : *context_.page_scripts) page_script.append("\n").append(script);
  }
  BackendHandlers handlers;
  handlers.serve_local = [this](std::string_view label, std::string_view target) {
    return serve_local(label, target);
  };
  handlers.invoke = [this](const BridgeCall& call) { return invoke(call); };
  auto started = backend_.start(local_scheme_, context_.configuration.product_name.value_or(""),
                                std::move(page_script), std::move(handlers));
  if (!started) return RunError{started.error()};

  for (const WindowDefinition& window : context_.configuration.app.windows) {
    // A skipped window gets no record, so its local requests get the "null" allow origin.
    if (!window.create) continue;
    WindowSpec spec;
    spec.label = window.label;
    spec.title = window.title;
    spec.width = window.width;
    spec.height = window.height;
    spec.resizable = window.resizable;
    spec.decorations = window.decorations;
    spec.visible = window.visible;
    spec.focus = window.focus;
    spec.icon = context_.default_window_icon;
    spec.start_url = start_url(window);
    auto created = backend_.create_window(spec);
    if (!created) return RunError{created.error()};
    // A window is recorded only once it has been created; a failure returns before any later
    // window is made.
    windows_.push_back({window.label, origin_of(window)});
  }

  std::optional<SetupError> setup_failure;
  // A failing hook is not raised inside the callback: its error is kept in setup_failure and the
  // loop is told to exit with kFatalExitCode.
  backend_.when_ready([this, &setup_failure] {
    context_.assets->prepare(*this);
    auto hooked = hook_(*this);
    if (!hooked) {
      setup_failure = std::move(hooked).error();
      backend_.exit(kFatalExitCode);
    }
  });
  const int code = backend_.run_loop();
  if (setup_failure) {
    // Carried out of the loop and raised again here, on the main thread.
    fatal_stop("main", location(), "the application's set-up failed: " + setup_failure->message);
  }
  return code;
}

Result<int, RunError> run_app(Builder builder, AppContext context, Backend& backend) {
  App app(std::move(builder), std::move(context), backend);
  return app.run();
}

}  // namespace shell
