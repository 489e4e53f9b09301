// The program's run on the real window system.
#include <cstdlib>

#include "shell/app.h"
#include "shell/webkitgtk_backend.h"

namespace shell {

Result<Done, RunError> run(Builder builder, AppContext context) {
  std::unique_ptr<Backend> backend = make_webkitgtk_backend();
  auto code = run_app(std::move(builder), std::move(context), *backend);
  if (!code) return std::move(code).error();
  // The application has exited: the process ends with the loop's exit code.
  std::exit(code.value());
}

}  // namespace shell
