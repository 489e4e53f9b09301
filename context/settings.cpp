// Application, build and bundle settings. Apart from the window `main`, the development address,
// the front-end directory and the five bundle icons, every value is the shell's default; no
// content-security policy and no extra response headers are configured.
#include <filesystem>
#include <string>

#include "context/build_context.h"
#include "context/parts.h"

namespace korvante::detail {

// Takes the window by value so the caller's definition can be moved in. The result holds exactly
// one window, and its security block disables the file scope with an empty path list, grants no
// capabilities and uses the Direct bridge mode.
shell::ApplicationSettings make_application_settings(shell::WindowDefinition main_window) {
  // Filled with push_back rather than a braced list, because the elements of an initializer_list
  // are const and would force a copy of the whole window definition.
  std::vector<shell::WindowDefinition> windows;
  windows.push_back(std::move(main_window));
  return shell::ApplicationSettings{
      .windows = std::move(windows),
      .security =
          shell::SecuritySettings{
              .csp = std::nullopt,
              .dev_csp = std::nullopt,
              .headers = std::nullopt,
              .capabilities = {},
              .keep_csp_unmodified = false,
              .file_scope = shell::PathScopeSettings{.scope = std::vector<std::filesystem::path>{},
                                                     .enable = false},
              .bridge_mode = shell::BridgeMode::Direct,
              .freeze_prototype = false,
          },
      .tray_icon = std::nullopt,
      .private_platform_api = false,
      .global_page_api = false,
      .platform_app_id = false,
  };
}

// A malformed address throws StartupFailure with "unexpected error result: invalid address: "
// followed by the parser's text. build_context builds the window earlier from the same address, so
// that earlier parse would fail first.
shell::BuildSettings make_build_settings(std::string_view hosted_app_url) {
  // A parse of its own: the development address is independent of the window's start address.
  shell::Url dev_url = expect_value(shell::parse_url(hosted_app_url));
  // The front-end directory is the relative path ../web. No features, watch folders,
  // before-commands or runner are set.
  return shell::BuildSettings{
      .dev_url = std::move(dev_url),
      .frontend = shell::FrontendDirectory{std::filesystem::path("../web")},
      .features = {},
      .watch_folders = std::nullopt,
      .before_dev_command = std::nullopt,
      .before_build_command = std::nullopt,
      .before_bundle_command = std::nullopt,
      .runner = std::nullopt,
      .remove_unused_commands = false,
  };
}

// The icons are plain relative paths. Windows packaging fetches the web view runtime through a
// silent bootstrapper and allows downgrades. Android starts at version code 0 with no
// auto-increment and a minimum SDK of 24. Every bundle target is selected, and updater artifacts
// are off.
shell::BundleSettings make_bundle_settings() {
  return shell::BundleSettings{
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .windows =
          shell::WindowsPackaging{
              .digest_algorithm = std::nullopt,
              .certificate_thumbprint = std::nullopt,
              .timestamp_url = std::nullopt,
              .sign_command = std::nullopt,
              .msi = std::nullopt,
              .nsis = std::nullopt,
              .portable = std::nullopt,
              .webview_install_mode = shell::DownloadRuntimeBootstrapper{.silent = true},
              .timestamp_protocol = false,
              .allow_downgrades = true,
          },
      .linux_packaging =
          shell::LinuxPackaging{
              .rpm = shell::RpmPackaging{},  // the shell's default
              .deb = shell::DebPackaging{},
              .appimage = shell::AppImagePackaging{.files = {}, .bundle_media_framework = false},
          },
      .macos = shell::MacOsPackaging{},  // the shell's default
      .ios = shell::IosPackaging{},      // the shell's default
      .android =
          shell::AndroidPackaging{
              .version_code = 0, .min_sdk_version = 24, .auto_increment_version_code = false},
      .targets = shell::BundleTargets::All,
      .publisher = std::nullopt,
      .homepage = std::nullopt,
      .resources = std::nullopt,
      .copyright = std::nullopt,
      .license = std::nullopt,
      .license_file = std::nullopt,
      .category = std::nullopt,
      .short_description = std::nullopt,
      .long_description = std::nullopt,
      .file_associations = std::nullopt,
      .external_binaries = std::nullopt,
      .updater_public_key = std::nullopt,
      .active = true,
      .create_updater_artifacts = false,
      .use_local_tools_dir = false,
  };
}

}  // namespace korvante::detail
