// The blocks of the application context, one builder per block, in the order build_context
// calls them. Internal to context/.
//
// Thread safety: the builders keep no state; a guarded call that fails throws StartupFailure.
#pragma once

#include <string>
#include <string_view>

#include "shell/app_context.h"

namespace korvante::detail {

// identity.cpp
struct IdentityTexts {
  std::string product_name;
  std::string version;
  std::string identifier;
};
IdentityTexts make_identity_texts();
shell::PackageDescription make_package_description(std::string_view version);

// window.cpp
shell::WindowDefinition make_main_window(std::string_view hosted_app_url);

// settings.cpp
shell::ApplicationSettings make_application_settings(shell::WindowDefinition main_window);
shell::BuildSettings make_build_settings(std::string_view hosted_app_url);
shell::BundleSettings make_bundle_settings();

// manifests.cpp
shell::ManifestMap make_manifests();

// allow_list.cpp
// The allow-list (and deny-list) that the root group's default set resolves to.
shell::CommandAccessRecord make_access_record(const shell::ManifestMap& manifests,
                                              std::string_view window_pattern);

// icon.cpp
shell::IconImage default_window_icon() noexcept;

}  // namespace korvante::detail
