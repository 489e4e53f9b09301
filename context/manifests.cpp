// The permission manifests of the shell's command groups. Each group is written once as data:
// its commands in ascending order and its default set in stored order (the commands it grants).
// Its permissions follow by one rule: command C has "allow-C'" (allowing [C]) and "deny-C'"
// (denying [C]), where C' is C with every "_" written "-".
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "context/parts.h"

namespace korvante::detail {

namespace {

using Names = std::span<const std::string_view>;

// One command group as compile-time data: make_manifests files the group's manifest under key, and
// the root's default names it as key plus ":default". make_group_manifest derives all of the
// group's permissions from the two spans, which view the constexpr arrays below.
struct CommandGroup {
  std::string_view key;
  Names commands;     // ascending
  Names default_set;  // the commands the group's default grants, in stored order
};

// ---- core: no commands of its own; its default names the defaults of nine groups -------------

constexpr std::array<std::string_view, 9> kRootDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// ---- core:app ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 15> kAppCommands = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
// Eight of the fifteen app commands, in an order of their own rather than ascending; the
// manifest's default set keeps this order, as "allow-version", "allow-name" and so on, and
// well_formed checks that each one is in kAppCommands.
constexpr std::array<std::string_view, 8> kAppDefault = {
    "version",         "name",
    "shell_version",   "identifier",
    "bundle_type",     "register_listener",
    "remove_listener", "supports_multiple_windows",
};

// ---- core:event -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kEventCommands = {"emit", "emit_to", "listen",
                                                            "unlisten"};
// The same four commands as kEventCommands, reordered, so the default grants every event command.
constexpr std::array<std::string_view, 4> kEventDefault = {"listen", "unlisten", "emit", "emit_to"};

// ---- core:image -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kImageCommands = {"from_bytes", "from_path", "new",
                                                            "rgba", "size"};
// All five image commands again, in the order the default set lists them.
constexpr std::array<std::string_view, 5> kImageDefault = {"new", "from_bytes", "from_path", "rgba",
                                                           "size"};

// ---- core:menu --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 22> kMenuCommands = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
// All 22 menu commands, reordered, so the default set names an allow- permission for every menu
// command.
constexpr std::array<std::string_view, 22> kMenuDefault = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};

// ---- core:path --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kPathCommands = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
// All eight path commands, in the order the default set lists them.
constexpr std::array<std::string_view, 8> kPathDefault = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute",
};

// ---- core:resources, log ----------------------------------------------------------------------

constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};
// Each of these groups has one command; kGroups passes the same array as both commands and
// default, so each group's default grants its only command.
constexpr std::array<std::string_view, 1> kLogCommands = {"log"};

// ---- core:tray --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kTrayCommands = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
// All 12 tray commands, in the order the default set lists them.
constexpr std::array<std::string_view, 12> kTrayDefault = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

// ---- core:webview -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 18> kWebviewCommands = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Only four of the 18 webview commands are granted by default; the other fourteen still get allow-
// and deny- permissions, but no default entry names them.
constexpr std::array<std::string_view, 4> kWebviewDefault = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};

// ---- core:window ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 78> kWindowCommands = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// 28 of the 78 window commands; the other fifty have permissions in the manifest but are not named
// by its default.
constexpr std::array<std::string_view, 28> kWindowDefault = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};

// The command groups in ascending key order, after the root `core`.
constexpr std::array<CommandGroup, 10> kGroups = {{
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesCommands},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"log", kLogCommands, kLogCommands},
}};

// Each group's commands are distinct and ascending, and its default names only its own commands.
constexpr bool well_formed(const CommandGroup& group) {
  // A predicate of a >= b finds the first neighbouring pair that is not strictly ascending, so a
  // repeat such as {"get", "get"} fails as well as a misorder such as {"new", "append"}.
  if (std::adjacent_find(group.commands.begin(), group.commands.end(),
                         [](std::string_view a, std::string_view b) { return a >= b; }) !=
      group.commands.end()) {
    return false;
  }
  // binary_search relies on the ascending order just checked; an empty default passes.
  return std::all_of(group.default_set.begin(), group.default_set.end(), [&](std::string_view c) {
    return std::binary_search(group.commands.begin(), group.commands.end(), c);
  });
}
// Runs at compile time, so a misordered or repeated command, or a default naming a command the
// group lacks, stops the build. An array declared longer than its initializer fails too: the
// trailing empty views break the ascending order of a command list and are not found when they pad
// a default.
static_assert(std::all_of(kGroups.begin(), kGroups.end(), well_formed));

// Only the command part is rewritten, from prefix.size() onward, so the prefix's own characters
// stay as given; e.g. ("allow-", "set_always_on_top") gives "allow-set-always-on-top".
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier(prefix);
  identifier.append(command);
  for (std::size_t i = prefix.size(); i < identifier.size(); ++i) {
    if (identifier[i] == '_') identifier[i] = '-';
  }
  return identifier;
}

// Every default set, the root's included, is identified as "default" with an empty description;
// only its list of permission names differs.
shell::DefaultPermissionSet default_set(std::vector<std::string> entries) {
  return shell::DefaultPermissionSet{
      .identifier = "default", .description = "", .permissions = std::move(entries)};
}

// The default set names permissions by identifier, "allow-" plus the hyphenated command, in the
// group's default order. The permission map then receives one allow- and one deny- entry per
// command, so a group of n commands yields 2n permissions. For core:event the default is
// allow-listen, allow-unlisten, allow-emit, allow-emit-to, and the map holds eight entries,
// allow-emit through deny-unlisten.
shell::PermissionManifest make_group_manifest(const CommandGroup& group) {
  std::vector<std::string> entries;
  entries.reserve(group.default_set.size());
  for (std::string_view command : group.default_set) {
    entries.push_back(permission_identifier("allow-", command));
  }
  shell::PermissionManifest manifest{
      .default_set = default_set(std::move(entries)),
      .permissions = {},
      .permission_sets = {},
      .global_scope_schema = std::nullopt,
  };
  // Every allow- permission, then every deny- permission, each in ascending order.
  for (const bool allow : {true, false}) {
    for (std::string_view command : group.commands) {
      // Each permission allows or denies exactly one command, the one it is named after, in the
      // command's original underscore form.
      std::string identifier = permission_identifier(allow ? "allow-" : "deny-", command);
      shell::PermissionCommands commands;
      (allow ? commands.allow : commands.deny).emplace_back(command);
      // The key is copied before identifier is moved into the value, so the map key and the
      // permission's own identifier hold the same text.
      std::string key = identifier;
      manifest.permissions.emplace(std::move(key), shell::CommandPermission{
                                                       .identifier = std::move(identifier),
                                                       .description = std::nullopt,
                                                       .commands = std::move(commands),
                                                       .scope = {},
                                                       .platforms = std::nullopt,
                                                       .version = std::nullopt,
                                                   });
    }
  }
  return manifest;
}

}  // namespace

// The root "core" has no commands or permissions of its own, only a default naming nine group
// defaults, each as the group key plus ":default"; every other manifest comes from kGroups. The
// "log" group gets a manifest here, but kRootDefault does not name "log:default".
shell::ManifestMap make_manifests() {
  shell::ManifestMap manifests;
  // The root's default entries are copied from kRootDefault in stored order, path first and tray
  // last.
  manifests.emplace("core",
                    shell::PermissionManifest{
                        .default_set = default_set({kRootDefault.begin(), kRootDefault.end()}),
                        .permissions = {},
                        .permission_sets = {},
                        .global_scope_schema = std::nullopt,
                    });
  for (const CommandGroup& group : kGroups) {
    // The ten group keys in kGroups are all different and none is "core", so each group's manifest
    // is filed under its own key.
    manifests.emplace(std::string(group.key), make_group_manifest(group));
  }
  return manifests;
}

}  // namespace korvante::detail
