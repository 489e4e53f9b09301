// Assembles the application context in its fixed order: identity texts, the window `main`, the
// application, build and bundle settings, the configuration, the asset table box, the package
// description, the permission manifests, the allow-list and the permission authority, and last
// the record itself. Each piece is an owned value from the moment it is made, so a StartupFailure
// from any guarded call releases exactly what was built before it, newest first.
#include "context/build_context.h"

#include "context/build_settings.h"
#include "context/parts.h"

namespace korvante {

const ContextConstants& compiled_constants() noexcept {
  static constexpr ContextConstants constants{
      .hosted_app_url = generated::hosted_app_url,
      .version = kVersion,
      .window_pattern = "main",
  };
  return constants;
}

std::string_view local_scheme() noexcept {
  return generated::local_scheme;
}

AppContext build_context(AssetTable table) {
  return build_context(std::move(table), compiled_constants());
}

AppContext build_context(AssetTable table, const ContextConstants& constants) {
  detail::IdentityTexts identity = detail::make_identity_texts();
  shell::WindowDefinition main_window = detail::make_main_window(constants.hosted_app_url);
  shell::ApplicationSettings app = detail::make_application_settings(std::move(main_window));
  shell::BuildSettings build = detail::make_build_settings(constants.hosted_app_url);
  shell::BundleSettings bundle = detail::make_bundle_settings();

  shell::AppConfiguration configuration{
      .schema = std::nullopt,
      .product_name = std::move(identity.product_name),
      .main_binary_name = std::nullopt,
      .version = std::move(identity.version),
      .identifier = std::move(identity.identifier),
      .app = std::move(app),
      .build = std::move(build),
      .bundle = std::move(bundle),
      .plugins = {},
  };

  shell::AssetSourceBox assets = shell::box_assets(std::move(table));
  shell::PackageDescription package = detail::make_package_description(constants.version);

  shell::ManifestMap manifests = detail::make_manifests();
  shell::CommandAccessRecord access =
      detail::make_access_record(manifests, constants.window_pattern);
  shell::PermissionAuthority authority(std::move(manifests), std::move(access));

  return AppContext{
      .configuration = std::move(configuration),
      .assets = std::move(assets),
      .default_window_icon = detail::default_window_icon(),
      .app_icon = std::nullopt,
      .package = std::move(package),
      .bridge_mode = shell::BridgeMode::Direct,
      .authority = std::move(authority),
      .page_scripts = std::nullopt,
  };
}

}  // namespace korvante
