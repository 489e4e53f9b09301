// The application context: the record through which the shell learns what the application is,
// which windows it opens, which files it serves and which commands its pages may call. The
// application builds it once at start-up and hands it to the shell, which owns it from then on.
//
// Every default member value below is the shell's default for a setting the application omits.
//
// Thread safety: plain values, built on one thread and moved whole; the shell only reads them
// afterwards, from any thread (the permission authority and the asset source are safe to share).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shell/asset_source.h"
#include "shell/permissions.h"
#include "shell/semver.h"
#include "shell/url.h"

namespace shell {

// ---- Window definitions ----------------------------------------------------------------------

// Where a window's web view starts.
struct ExternalAddress {  // an http or https address
  Url url;
};
struct AppPath {  // a path within the application's embedded files
  std::string path{};
};
struct CustomSchemeAddress {  // an address on any other scheme
  Url url;
};
using StartAddress = std::variant<ExternalAddress, AppPath, CustomSchemeAddress>;

struct OverflowMargin {
  double width = 0;
  double height = 0;
};
// Keep the window inside the monitor's work area: yes/no, or with a margin.
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class WindowEffectState { FollowsWindowActiveState, Active, Inactive };

struct WindowEffects {
  std::vector<std::string> effects{};  // platform effect names, applied in order
  std::optional<WindowEffectState> state{};
  std::optional<double> radius{};
  std::optional<Color> color{};
};

inline constexpr std::string_view kDefaultWindowTitle = "Web Shell";

// One window's settings, fields in declared order.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  StartAddress url = AppPath{"index.html"};
  std::optional<std::string> userAgent{};
  bool dragDropEnabled = true;
  bool center = false;
  std::optional<double> x{};
  std::optional<double> y{};
  double width = 800;
  double height = 600;
  std::optional<double> minWidth{};
  std::optional<double> minHeight{};
  std::optional<double> maxWidth{};
  std::optional<double> maxHeight{};
  std::optional<PreventOverflow> preventOverflow{};
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = std::string(kDefaultWindowTitle);
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool alwaysOnBottom = false;
  bool alwaysOnTop = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool skipTaskbar = false;
  std::optional<std::string> windowClassname{};
  std::optional<Theme> theme{};
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  std::optional<LogicalPosition> trafficLightPosition{};
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  std::optional<std::string> tabbingIdentifier{};
  std::optional<std::string> additionalBrowserArgs{};
  bool shadow = true;
  std::optional<WindowEffects> windowEffects{};
  bool incognito = false;
  std::optional<std::string> parent{};
  std::optional<Url> proxyUrl{};
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  std::optional<bool> devtools{};
  std::optional<Color> backgroundColor{};
  std::optional<BackgroundThrottling> backgroundThrottling{};
  bool javascriptDisabled = false;
  bool allowLinkPreview = true;
  bool disableInputAccessoryView = false;
  std::optional<std::filesystem::path> dataDirectory{};
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier{};
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;
  std::optional<std::string> activityName{};
  std::optional<std::string> createdByActivityName{};
  std::optional<std::string> requestedBySceneIdentifier{};
  bool generalAutofillEnabled = true;
};

// ---- Application settings --------------------------------------------------------------------

// A content-security policy: one policy text, or directives with their sources.
using ContentSecurityPolicy =
    std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Extra headers for what the shell serves under its local scheme; each is sent when present.
struct ResponseHeaderSettings {
  std::optional<std::string> access_control_allow_credentials{};
  std::optional<std::string> access_control_allow_headers{};
  std::optional<std::string> access_control_allow_methods{};
  std::optional<std::string> access_control_expose_headers{};
  std::optional<std::string> access_control_max_age{};
  std::optional<std::string> cross_origin_embedder_policy{};
  std::optional<std::string> cross_origin_opener_policy{};
  std::optional<std::string> cross_origin_resource_policy{};
  std::optional<std::string> permissions_policy{};
  std::optional<std::string> service_worker_allowed{};
  std::optional<std::string> timing_allow_origin{};
  std::optional<std::string> x_content_type_options{};
  std::optional<std::string> shell_custom_header{};

  // The headers that are present, as (name, value), in the order above.
  std::vector<std::pair<std::string_view, std::string_view>> present() const {
    std::vector<std::pair<std::string_view, std::string_view>> out{};
    const std::pair<std::string_view, const std::optional<std::string>*> all[] = {
        {"Access-Control-Allow-Credentials", &access_control_allow_credentials},
        {"Access-Control-Allow-Headers", &access_control_allow_headers},
        {"Access-Control-Allow-Methods", &access_control_allow_methods},
        {"Access-Control-Expose-Headers", &access_control_expose_headers},
        {"Access-Control-Max-Age", &access_control_max_age},
        {"Cross-Origin-Embedder-Policy", &cross_origin_embedder_policy},
        {"Cross-Origin-Opener-Policy", &cross_origin_opener_policy},
        {"Cross-Origin-Resource-Policy", &cross_origin_resource_policy},
        {"Permission-Policy", &permissions_policy},
        {"Service-Worker-Allowed", &service_worker_allowed},
        {"Timing-Allow-Origin", &timing_allow_origin},
        {"X-Content-Type-Options", &x_content_type_options},
        {"X-Shell-Custom-Header", &shell_custom_header},
    };
    for (const auto& [name, value] : all) {
      if (*value) out.emplace_back(name, **value);
    }
    return out;
  }
};

// Which files the shell may read for pages: a plain list of paths, or allowed and denied lists.
struct ScopedPaths {
  std::vector<std::filesystem::path> allow{};
  std::vector<std::filesystem::path> deny{};
};
struct PathScopeSettings {
  std::variant<std::vector<std::filesystem::path>, ScopedPaths> scope{};
  bool enable = false;
};

// How pages reach the command bridge: directly, or through an isolation frame built from the
// files of a directory.
enum class BridgeMode { Direct };
struct IsolatedBridge {
  std::filesystem::path directory{};
};
using BridgeModeSetting = std::variant<BridgeMode, IsolatedBridge>;

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> csp{};
  std::optional<ContentSecurityPolicy> dev_csp{};
  std::optional<ResponseHeaderSettings> headers{};
  std::vector<std::string> capabilities{};
  // Leave the policy as configured: for no directive (false), all (true) or those listed.
  std::variant<bool, std::vector<std::string>> keep_csp_unmodified = false;
  PathScopeSettings file_scope{};
  BridgeModeSetting bridge_mode = BridgeMode::Direct;
  bool freeze_prototype = false;  // when true, pages get "Object.freeze(Object.prototype)"
};

struct TrayIconSettings {
  std::optional<std::string> id{};
  std::filesystem::path icon_path{};
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  std::optional<std::string> title{};
  std::optional<std::string> tooltip{};
};

struct ApplicationSettings {
  std::vector<WindowDefinition> windows{};
  SecuritySettings security{};
  std::optional<TrayIconSettings> tray_icon{};
  bool private_platform_api = false;
  bool global_page_api = false;
  bool platform_app_id = false;
};

// ---- Build settings --------------------------------------------------------------------------

// Where the front-end was taken from when the program was built.
struct FrontendAddress {
  Url url;
};
struct FrontendDirectory {
  std::filesystem::path path{};
};
struct FrontendFiles {
  std::vector<std::filesystem::path> paths{};
};
using FrontendLocation = std::variant<FrontendAddress, FrontendDirectory, FrontendFiles>;

struct BuildHook {
  std::string script{};
  std::optional<std::filesystem::path> cwd{};
  bool wait = false;
};

struct BuildSettings {
  std::optional<Url> dev_url{};
  std::optional<FrontendLocation> frontend{};
  std::vector<std::string> features{};
  std::optional<std::vector<std::filesystem::path>> watch_folders{};
  std::optional<BuildHook> before_dev_command{};
  std::optional<BuildHook> before_build_command{};
  std::optional<BuildHook> before_bundle_command{};
  std::optional<BuildHook> runner{};
  bool remove_unused_commands = false;
};

// ---- Bundle settings -------------------------------------------------------------------------

// Files placed into a package: destination path to source path.
using PackageFiles = std::unordered_map<std::string, std::filesystem::path>;

struct WindowsInstallerRecord {
  std::optional<std::filesystem::path> template_path{};
  std::vector<std::string> languages{};
};
// How the installer provides the web view runtime.
struct DownloadRuntimeBootstrapper {
  bool silent = true;
};
struct SkipRuntimeInstall {};
using WebviewInstallMode = std::variant<DownloadRuntimeBootstrapper, SkipRuntimeInstall>;

struct WindowsPackaging {
  std::optional<std::string> digest_algorithm{};
  std::optional<std::string> certificate_thumbprint{};
  std::optional<std::string> timestamp_url{};
  std::optional<std::vector<std::string>> sign_command{};
  std::optional<WindowsInstallerRecord> msi{};
  std::optional<WindowsInstallerRecord> nsis{};
  std::optional<WindowsInstallerRecord> portable{};
  WebviewInstallMode webview_install_mode = DownloadRuntimeBootstrapper{true};
  bool timestamp_protocol = false;
  bool allow_downgrades = true;
};

struct RpmPackaging {
  std::string release = "1";
  std::uint32_t epoch = 0;
  PackageFiles files{};
  std::optional<std::vector<std::string>> depends{};
  std::optional<std::vector<std::string>> recommends{};
  std::optional<std::vector<std::string>> provides{};
  std::optional<std::vector<std::string>> conflicts{};
  std::optional<std::string> desktop_template{};
  std::optional<std::filesystem::path> pre_install_script{};
  std::optional<std::filesystem::path> post_install_script{};
  std::optional<std::filesystem::path> pre_remove_script{};
  std::optional<std::filesystem::path> post_remove_script{};
  std::optional<std::filesystem::path> license_file{};
  std::optional<std::string> compression{};
};

struct DebPackaging {
  std::optional<std::vector<std::string>> depends{};
  std::optional<std::vector<std::string>> recommends{};
  std::optional<std::vector<std::string>> provides{};
  std::optional<std::vector<std::string>> conflicts{};
  std::optional<std::vector<std::string>> replaces{};
  std::optional<std::string> section{};
  std::optional<std::string> priority{};
  std::optional<std::string> changelog{};
  PackageFiles files{};
  std::optional<std::filesystem::path> desktop_template{};
  std::optional<std::filesystem::path> pre_install_script{};
  std::optional<std::filesystem::path> post_install_script{};
  std::optional<std::filesystem::path> pre_remove_script{};
  std::optional<std::filesystem::path> post_remove_script{};
};

struct AppImagePackaging {
  PackageFiles files{};
  bool bundle_media_framework = false;
};

struct LinuxPackaging {
  RpmPackaging rpm{};
  DebPackaging deb{};
  AppImagePackaging appimage{};
};

struct DiskImagePosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
struct DiskImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct DiskImageLayout {
  DiskImageSize window_size{660, 400};
  DiskImagePosition app_position{180, 170};
  DiskImagePosition link_position{480, 170};
  std::optional<DiskImagePosition> window_position{};
};

struct MacOsPackaging {
  std::string minimum_system_version = "10.13";
  DiskImageLayout disk_image{};
  PackageFiles files{};
  bool hardened_runtime = true;
  std::optional<std::filesystem::path> entitlements{};
  std::optional<std::vector<std::string>> frameworks{};
  std::optional<std::string> exception_domain{};
  std::optional<std::string> signing_identity{};
  std::optional<std::string> provider_short_name{};
  std::optional<std::string> bundle_version{};
  std::optional<std::string> bundle_name{};
  std::optional<std::string> info_plist{};
  std::optional<std::string> background_image{};
};

struct IosPackaging {
  std::string minimum_system_version = "14.0";
  std::optional<std::string> development_team{};
  std::optional<std::vector<std::string>> frameworks{};
  std::optional<std::string> bundle_version{};
  std::optional<std::string> info_plist{};
  std::optional<std::filesystem::path> template_path{};
};

struct AndroidPackaging {
  std::uint32_t version_code = 0;
  std::uint32_t min_sdk_version = 24;
  bool auto_increment_version_code = false;
};

enum class BundleTargets { All };

struct BundleSettings {
  std::vector<std::string> icons{};
  WindowsPackaging windows{};
  LinuxPackaging linux_packaging{};
  MacOsPackaging macos{};
  IosPackaging ios{};
  AndroidPackaging android{};
  BundleTargets targets = BundleTargets::All;
  std::optional<std::string> publisher{};
  std::optional<std::string> homepage{};
  std::optional<std::vector<std::filesystem::path>> resources{};
  std::optional<std::string> copyright{};
  std::optional<std::string> license{};
  std::optional<std::filesystem::path> license_file{};
  std::optional<std::string> category{};
  std::optional<std::string> short_description{};
  std::optional<std::string> long_description{};
  std::optional<std::vector<std::string>> file_associations{};
  std::optional<std::vector<std::filesystem::path>> external_binaries{};
  std::optional<std::string> updater_public_key{};
  bool active = true;
  bool create_updater_artifacts = false;
  bool use_local_tools_dir = false;
};

// ---- The context -----------------------------------------------------------------------------

// Plug-in name to that plug-in's configuration.
using PluginConfiguration = std::unordered_map<std::string, JsonValue>;

struct AppConfiguration {
  std::optional<std::string> schema{};  // reserved
  std::optional<std::string> product_name{};
  std::optional<std::string> main_binary_name{};  // reserved
  std::optional<std::string> version{};
  std::string identifier{};
  ApplicationSettings app{};
  BuildSettings build{};
  BundleSettings bundle{};
  PluginConfiguration plugins{};
};

// A raw image: four bytes per pixel (red, green, blue, alpha; not premultiplied), rows from top
// to bottom. Invariant: pixels.size() == width * height * 4.
struct IconImage {
  std::span<const std::uint8_t> pixels{};  // read-only data of the program
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageDescription {
  std::string name{};
  Version version{};
  std::string_view authors{};  // read-only data of the program, as the next two
  std::string_view description{};
  std::string_view package_name{};
};

struct AppContext {
  AppConfiguration configuration{};
  AssetSourceBox assets{};
  std::optional<IconImage> default_window_icon{};
  std::optional<std::vector<std::uint8_t>> app_icon{};  // an encoded icon file
  PackageDescription package{};
  BridgeMode bridge_mode = BridgeMode::Direct;
  PermissionAuthority authority;
  std::optional<std::vector<std::string_view>> page_scripts{};  // added by plug-ins
};

}  // namespace shell
