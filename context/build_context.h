// Builds the application context: the record that tells the shell what Korvante is (identity,
// the window `main`, application, build and bundle settings, package information, the default
// window icon), which files it serves (the boxed asset table) and which shell commands its pages
// may call (the permission manifests, the command allow-list and the authority over both).
//
// Every value is compiled in; nothing is read from files, settings or the environment. A broken
// build constant ends the build with StartupFailure (context/startup_failure.h) after releasing
// everything built so far; running out of memory ends the process.
//
// Thread safety: build_context keeps no state; it runs once per process, on the context thread.
#pragma once

#include <string_view>

#include "context/product.h"
#include "context/startup_failure.h"
#include "shell/app_context.h"
#include "assets/asset_table.h"

namespace korvante {

using AppContext = shell::AppContext;

// The product name: window title, package name and the executable's version information.
inline constexpr std::string_view kProductName = KORVANTE_PRODUCT_NAME;
inline constexpr std::string_view kVersion = KORVANTE_VERSION_TEXT;
inline constexpr std::string_view kIdentifier = "com.korvante.salesinventory";

// The build constants that a guarded call checks; tests swap them to see the build fail.
struct ContextConstants {
  std::string_view hosted_app_url;  // start address of `main` and the development address
  std::string_view version;         // parsed for the package description
  std::string_view window_pattern;  // compiled once for each allowed command
};

// The constants of this build: HOSTED_APP_URL, "1.0.0" and "main".
const ContextConstants& compiled_constants() noexcept;

// The name of the shell's scheme for the embedded files in this build.
std::string_view local_scheme() noexcept;

AppContext build_context(AssetTable table);
AppContext build_context(AssetTable table, const ContextConstants& constants);

}  // namespace korvante
