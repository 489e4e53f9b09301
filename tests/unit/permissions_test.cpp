// The permission data of the context (the manifests of the eleven command groups, the allow-list
// they resolve to) and the authority's check of command calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "context/build_context.h"
#include "context/build_settings.h"

namespace korvante {
namespace {

// Built once on first use and shared by every test, so references and pointers taken from it stay
// valid across calls. The pointer comparison in CallCheckTest depends on each call seeing this
// same object. The asset table is built from three empty arguments.
const AppContext& context() {
  static const AppContext built = build_context(AssetTable({}, {}, {}));
  return built;
}
const shell::ManifestMap& manifests() {
  return context().authority.manifests();
}
// at() throws std::out_of_range for an unknown group, which gtest reports as a failure of the
// running test.
const shell::PermissionManifest& manifest(const std::string& key) {
  return manifests().at(key);
}
// value() throws std::bad_optional_access when the group has no default set; the naming test
// asserts that every group has one.
const std::vector<std::string>& default_set(const std::string& key) {
  return manifest(key).default_set.value().permissions;
}
// An abbreviated template that works for any map whose elements unpack into key and value. It
// returns the keys in iteration order, which is the order the checks below compare.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// ---- Manifests ---------------------------------------------------------------------------------

// Each group as its catalogue gives it: every command in ascending order, and the default set in
// its stored order. The root `core` has no commands; its default names other groups' defaults.
struct GroupTable {
  // The manifest-map key, so the rows of kGroupTables must follow the map's key order; the end of
  // the first manifest test checks this.
  const char* key;
  // The expected list is built in this order and compared as a sequence. So the order must match
  // the order in which the permission map yields its allow- keys once underscores become dashes.
  std::vector<std::string> commands;
  // Compared as a whole vector, so a reordered, missing or extra entry fails.
  std::vector<std::string> default_set;
};

// Eleven rows. core's default names the other groups' defaults by key, and log is the one group it
// leaves out.
const GroupTable kGroupTables[] = {
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows",
      "version"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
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
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
      "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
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
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"log", {"log"}, {"allow-log"}},
};

// Taken by value and returned changed, with every underscore made a dash. set_app_theme gives
// set-app-theme, and so the identifiers allow-set-app-theme and deny-set-app-theme.
std::string dashed(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// Every group in full and in order: its default set entry by entry, and its permission map as
// allow- then deny- for each command of the table, each naming that command.
TEST(Manifests, EveryGroupHoldsExactlyItsCommandsAndDefaultSet) {
  // Gathered across all groups for the key-order check and the two totals after the loop.
  std::vector<std::string> keys;
  std::size_t commands = 0, entries = 0;
  for (const GroupTable& group : kGroupTables) {
    SCOPED_TRACE(group.key);
    keys.push_back(group.key);
    commands += group.commands.size();
    entries += group.default_set.size();
    EXPECT_EQ(default_set(group.key), group.default_set);

    // Each line reads '<identifier> <command>'. For core:event the list starts 'allow-emit emit',
    // 'allow-emit-to emit_to' and ends with four deny- lines. 'allow-' sorts before 'deny-', so
    // all allow- lines come first, as they do in the map.
    std::vector<std::string> expected, actual;
    for (const char* prefix : {"allow-", "deny-"}) {
      for (const std::string& command : group.commands) {
        expected.push_back(prefix + dashed(command) + " " + command);
      }
    }
    // core has no commands, so both lists stay empty and its permission map must be empty too.
    for (const auto& [key, permission] : manifest(group.key).permissions) {
      const auto& named =
          key.starts_with("allow-") ? permission.commands.allow : permission.commands.deny;
      // A permission whose chosen list is empty prints as '(none)'. It then shows up in the
      // mismatch report instead of reading named[0] out of range.
      actual.push_back(key + " " + (named.empty() ? std::string("(none)") : named[0]));
    }
    EXPECT_EQ(actual, expected);
  }
  // Same groups in the same order, so the table can neither miss a group nor hold an extra one.
  EXPECT_EQ(keys, keys_of(manifests()));
  // The table itself is complete: the catalogue's totals.
  EXPECT_EQ(commands, 164u);
  EXPECT_EQ(entries, 102u);
}

// The naming rule, over all 328 permissions: each names one command of its own group, allow- and
// deny- come in pairs, every allow- identifier sorts before every deny- identifier, and nothing
// else is filled in.
TEST(Manifests, EveryPermissionFollowsTheNamingRule) {
  for (const auto& [group, m] : manifests()) {
    SCOPED_TRACE(group);
    // No group carries permission sets or a global scope schema, and each default set is named
    // 'default' with an empty description.
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");

    bool seen_deny = false;
    for (const auto& [key, permission] : m.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(permission.identifier, key);
      // Fails if the identifier shares the key's characters instead of holding its own string.
      EXPECT_NE(permission.identifier.data(), key.data());  // separate copies
      // Every optional field of a permission stays unset.
      EXPECT_FALSE(permission.description || permission.scope.allow || permission.scope.deny ||
                   permission.platforms || permission.version);
      const bool allow = key.starts_with("allow-");
      // ASSERT_* returns from the whole test body, so an identifier with neither prefix also stops
      // the checks of every later group.
      ASSERT_TRUE(allow || key.starts_with("deny-"));
      if (allow) {
        // Once a deny- key has been seen, seen_deny stays true, so any allow- key after it in
        // iteration order fails.
        EXPECT_FALSE(seen_deny) << "allow- after deny-";
      }
      seen_deny = seen_deny || !allow;

      const auto& named = allow ? permission.commands.allow : permission.commands.deny;
      const auto& other = allow ? permission.commands.deny : permission.commands.allow;
      // Exactly one command on the list the prefix selects and none on the other. The assertion
      // keeps named[0] below in range.
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      // The key is rebuilt from the command: a deny list holding remove_at must sit under
      // 'deny-remove-at'.
      EXPECT_EQ(key, (allow ? "allow-" : "deny-") + dashed(named[0]));
      // The key with the opposite prefix must exist as well, which pairs every allow- identifier
      // with a deny- one.
      const std::string twin = (allow ? "deny-" : "allow-") + dashed(named[0]);
      EXPECT_TRUE(m.permissions.contains(twin)) << twin;
    }
    for (const std::string& entry : m.default_set->permissions) {
      // core's entries are keys of other groups, such as core:path:default, and not of its own
      // empty permission map.
      if (group == "core") continue;
      // Every other default set grants only through allow- permissions that the group itself
      // defines.
      EXPECT_TRUE(entry.starts_with("allow-")) << entry;
      EXPECT_TRUE(m.permissions.contains(entry)) << entry;
    }
  }
}

// Spot checks across groups: the command a permission names keeps its underscores while the
// identifier uses dashes, and the opposite list stays empty. Short names such as new, hide and
// remove sit beside longer ones that begin the same way.
TEST(Manifests, CommandNamesKeepTheirUnderscores) {
  struct Row {
    const char* group;
    const char* identifier;
    std::vector<std::string> allows;
    std::vector<std::string> denies;
  };
  const Row table[] = {
      {"core:app", "allow-remove-listener", {"remove_listener"}, {}},
      {"core:app", "allow-set-app-theme", {"set_app_theme"}, {}},
      {"core:event", "deny-unlisten", {}, {"unlisten"}},
      {"core:event", "allow-emit-to", {"emit_to"}, {}},
      {"core:image", "allow-new", {"new"}, {}},
      {"core:menu", "allow-remove", {"remove"}, {}},
      {"core:menu", "allow-remove-at", {"remove_at"}, {}},
      {"core:resources", "deny-close", {}, {"close"}},
      {"core:tray", "allow-set-show-menu-on-left-click", {"set_show_menu_on_left_click"}, {}},
      {"core:webview", "allow-create-webview", {"create_webview"}, {}},
      {"core:webview", "allow-create-webview-window", {"create_webview_window"}, {}},
      {"core:webview", "deny-webview-show", {}, {"webview_show"}},
      {"core:window", "allow-set-visible-on-all-workspaces", {"set_visible_on_all_workspaces"}, {}},
      {"core:window", "allow-hide", {"hide"}, {}},
      {"core:window", "deny-title", {}, {"title"}},
      {"log", "deny-log", {}, {"log"}},
  };
  for (const Row& row : table) {
    // at() throws if the group or the identifier is missing, failing the test.
    const shell::CommandPermission& permission = manifest(row.group).permissions.at(row.identifier);
    EXPECT_EQ(permission.commands.allow, row.allows) << row.group << " " << row.identifier;
    EXPECT_EQ(permission.commands.deny, row.denies) << row.group << " " << row.identifier;
  }
}

// ---- Allow-list --------------------------------------------------------------------------------

const std::vector<std::string> kAllowedKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Each key is 'plugin:', the group name without its core: prefix, '|' and a command. There is one
// key for each allow- entry in the defaults of the nine groups that core's default names: 8 + 4 +
// 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92. core does not name log's default, so no plugin:log key
// appears.
TEST(AllowList, HoldsTheNinetyTwoGrantedCommandsInByteOrder) {
  const shell::CommandAllowList& allowed = context().authority.allowed_commands();
  EXPECT_EQ(keys_of(allowed), kAllowedKeys);
  EXPECT_EQ(kAllowedKeys.size(), 92u);

  std::map<std::string, int> per_group;
  for (const auto& [key, entries] : allowed) {
    SCOPED_TRACE(key);
    // 15 and 41 are the lengths of the shortest key, plugin:app|name, and the longest,
    // plugin:menu|set_as_windows_menu_for_nsapp.
    EXPECT_GE(key.size(), 15u);
    EXPECT_LE(key.size(), 41u);
    // 7 is the length of 'plugin:'. For plugin:app|name the bar is at index 10, so substr(7, 3)
    // gives 'app'.
    per_group[key.substr(7, key.find('|') - 7)]++;
    // Every granted command carries the same single entry. That is why a call is granted only from
    // window main on a local page, whatever its web view.
    ASSERT_EQ(entries.size(), 1u);
    const shell::AllowedCommandEntry& entry = entries[0];
    EXPECT_FALSE(entry.scope_key.has_value());
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_TRUE(std::holds_alternative<shell::LocalCallers>(entry.origin));
    ASSERT_EQ(entry.windows.size(), 1u);
    EXPECT_EQ(entry.windows[0].text(), "main");
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 28}}));
}

TEST(AllowList, CompanionTablesAreEmpty) {
  const shell::PermissionAuthority& authority = context().authority;
  // Nothing is denied or scoped, and application commands are not checked against the lists. So an
  // unlisted application command called from a local page ends in 'not found' rather than an ACL
  // refusal.
  EXPECT_TRUE(authority.denied_commands().empty());
  EXPECT_TRUE(authority.command_scopes().empty());
  EXPECT_TRUE(authority.global_scopes().empty());
  EXPECT_FALSE(authority.checks_app_commands());
}

// ---- The call check ----------------------------------------------------------------------------

constexpr std::string_view kKey = "4f1c0a9e-current-key";
// Only kLocalPage's form, the scheme with host localhost and no port, counts as local in these
// tests; the http and https forms below are expected to be refused.
const std::string kLocalScheme(generated::local_scheme);
const std::string kLocalPage = kLocalScheme + "://localhost/index.html";
const std::string kLocalHttpPage = "http://" + kLocalScheme + ".localhost/index.html";
const std::string kLocalHttpsPage = "https://" + kLocalScheme + ".localhost/";

// kKey is passed as the expected key and key as the presented one, so calls pass the key check
// unless a case supplies another. The scheme argument tells the authority which scheme is local.
shell::CallDecision check(std::string_view command, std::string_view page,
                          std::string_view window = "main", std::string_view webview = "main",
                          std::string_view key = kKey) {
  return context().authority.check_call(
      shell::CommandCall{command, key, kKey, page, window, webview}, kLocalScheme);
}

// name becomes the instance's test name, so it must be unique and made only of letters, digits and
// underscores.
struct CallCase {
  const char* name;
  std::string command;
  std::string page;
  std::string window;
  std::string key;
  shell::CallDecision::Kind kind;
  std::string message;  // for refusals
};

class CallCheckTest : public ::testing::TestWithParam<CallCase> {};

// Every case runs with web view 'main'; only the window label varies.
TEST_P(CallCheckTest, Decides) {
  const CallCase& c = GetParam();
  const shell::CallDecision decision = check(c.command, c.page, c.window, "main", c.key);
  EXPECT_EQ(decision.kind, c.kind);
  EXPECT_EQ(decision.message, c.message);
  // A grant points at the stored entry. Its address must equal that of the first entry in the
  // context's allow-list for the command, so the decision refers to it rather than to a copy. Any
  // other kind carries no entries.
  if (decision.kind == shell::CallDecision::Kind::Granted) {
    ASSERT_EQ(decision.entries.size(), 1u);
    EXPECT_EQ(decision.entries[0], &context().authority.allowed_commands().at(c.command)[0]);
  } else {
    EXPECT_TRUE(decision.entries.empty());
  }
}

using Kind = shell::CallDecision::Kind;
// A remote page: no entry of the context admits it, so every listed command is refused from it.
const std::string kHosted(generated::hosted_app_url);
const std::string kKeyText(kKey);

// For plugin:log|log this gives 'Command plugin:log|log not allowed by ACL'.
std::string acl(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// The invoke key is checked first and must match in full, so even the channel-data fetch is
// refused with a wrong key. The fetch then passes unchecked from any page or window. Otherwise the
// lists decide, and they match only the exact command name, the exact window label 'main' and the
// local origin in lowercase without a port.
INSTANTIATE_TEST_SUITE_P(
    Table, CallCheckTest,
    ::testing::Values(
        // Local pages of `main`: the one origin the shell serves its scheme under.
        CallCase{"LocalSchemePage", "plugin:window|title", kLocalPage, "main", kKeyText,
                 Kind::Granted, ""},
        CallCase{"LocalSchemeRoot", "plugin:tray|set_icon", kLocalScheme + "://localhost", "main",
                 kKeyText, Kind::Granted, ""},
        CallCase{"GrantedWebviewQuery", "plugin:webview|webview_size", kLocalPage, "main", kKeyText,
                 Kind::Granted, ""},
        // Commands of a group that its default leaves out.
        CallCase{"WindowSetTitle", "plugin:window|set_title", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|set_title")},
        CallCase{"WindowClose", "plugin:window|close", kLocalPage, "main", kKeyText, Kind::Refused,
                 acl("plugin:window|close")},
        CallCase{"WindowToggleMaximize", "plugin:window|toggle_maximize", kLocalPage, "main",
                 kKeyText, Kind::Refused, acl("plugin:window|toggle_maximize")},
        CallCase{"WebviewPrint", "plugin:webview|print", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:webview|print")},
        CallCase{"WebviewSetSize", "plugin:webview|set_webview_size", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:webview|set_webview_size")},
        CallCase{"AppHide", "plugin:app|app_hide", kLocalPage, "main", kKeyText, Kind::Refused,
                 acl("plugin:app|app_hide")},
        CallCase{"LogGroup", "plugin:log|log", kLocalPage, "main", kKeyText, Kind::Refused,
                 acl("plugin:log|log")},
        // Lookups are exact.
        CallCase{"CaseOfOneLetter", "plugin:window|Title", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|Title")},
        CallCase{"TrailingBlank", "plugin:window|title ", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title ")},
        CallCase{"PermissionNotCommand", "plugin:window|allow-title", kLocalPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|allow-title")},
        // Other windows.
        CallCase{"WindowLabelLonger", "plugin:window|title", kLocalPage, "main2", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"WindowLabelCapitals", "plugin:window|title", kLocalPage, "MAIN", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"WindowLabelEmpty", "plugin:window|title", kLocalPage, "", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        // Remote pages, the hosted front-end among them, and look-alikes of the local origin.
        CallCase{"HostedFrontEnd", "plugin:window|title", kHosted, "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        // The http forms that another platform's shell serves the scheme under are remote here,
        // and so is every other host or port of the scheme.
        CallCase{"LocalHttpForm", "plugin:window|title", kLocalHttpPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"LocalHttpsForm", "plugin:window|title", kLocalHttpsPage, "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"LocalHostOtherPort", "plugin:window|title",
                 "http://" + kLocalScheme + ".localhost:8080/", "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        CallCase{"LocalSchemeOtherHost", "plugin:window|title", kLocalScheme + "://portal/", "main",
                 kKeyText, Kind::Refused, acl("plugin:window|title")},
        CallCase{"LocalSchemeHostInCapitals", "plugin:window|title",
                 kLocalScheme + "://LOCALHOST/index.html", "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        CallCase{"LocalSchemeWithPort", "plugin:window|title",
                 kLocalScheme + "://localhost:80/index.html", "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        CallCase{"LocalSchemeWithoutHost", "plugin:window|title", kLocalScheme + ":/index.html",
                 "main", kKeyText, Kind::Refused, acl("plugin:window|title")},
        CallCase{"LocalHostAsSubdomain", "plugin:window|title",
                 "https://" + kLocalScheme + ".localhost.example/", "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
        CallCase{"LocalHostInQuery", "plugin:window|title",
                 "https://example.test/?" + kLocalScheme + ".localhost", "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"PrefixedHost", "plugin:window|title", "http://x" + kLocalScheme + ".localhost/",
                 "main", kKeyText, Kind::Refused, acl("plugin:window|title")},
        CallCase{"FileUrl", "plugin:window|title", "file:///index.html", "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        CallCase{"UnparsableAddress", "plugin:window|title", "not an address", "main", kKeyText,
                 Kind::Refused, acl("plugin:window|title")},
        // Application commands: not on the lists for local pages, refused for remote ones.
        CallCase{"AppCommandLocal", "greet", kLocalPage, "main", kKeyText, Kind::Refused,
                 "Command greet not found"},
        CallCase{"AppCommandRemote", "greet", kHosted, "main", kKeyText, Kind::Refused,
                 acl("greet")},
        // The channel-data fetch is never checked against the lists.
        CallCase{"ChannelFetchLocal", std::string(shell::kFetchChannelDataCommand), kLocalPage,
                 "main", kKeyText, Kind::Unchecked, ""},
        CallCase{"ChannelFetchRemoteOtherWindow", std::string(shell::kFetchChannelDataCommand),
                 kHosted, "other", kKeyText, Kind::Unchecked, ""},
        // The invoke key comes first.
        CallCase{"WrongKey", "plugin:window|title", kLocalPage, "main", "4f1c0a9e-current-kez",
                 Kind::Refused, "Invalid invoke key"},
        CallCase{"EmptyKey", "plugin:window|title", kLocalPage, "main", "", Kind::Refused,
                 "Invalid invoke key"},
        CallCase{"KeyPrefix", "plugin:window|title", kLocalPage, "main", "4f1c0a9e", Kind::Refused,
                 "Invalid invoke key"},
        CallCase{"ChannelFetchWrongKey", std::string(shell::kFetchChannelDataCommand), kLocalPage,
                 "main", "wrong", Kind::Refused, "Invalid invoke key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers all 92 keys: each local call from main is granted, and the same call from the hosted
// front-end gets the ACL message.
TEST(CallCheck, EveryAllowedCommandIsGrantedLocallyAndRefusedToTheHostedFrontEnd) {
  for (const std::string& command : kAllowedKeys) {
    EXPECT_EQ(check(command, kLocalPage).kind, Kind::Granted) << command;
    const shell::CallDecision remote = check(command, kHosted);
    EXPECT_EQ(remote.kind, Kind::Refused) << command;
    EXPECT_EQ(remote.message, acl(command));
  }
}

TEST(CallCheck, WebviewLabelDoesNotStandInForTheWindow) {
  // The entries name no web views, so only the window's label counts.
  EXPECT_EQ(check("plugin:window|title", kLocalPage, "other", "main").kind, Kind::Refused);
  // A web-view label that matches nothing does not block the call either.
  EXPECT_EQ(check("plugin:window|title", kLocalPage, "main", "other").kind, Kind::Granted);
}

// An authority with a deny entry, a remote grant and a web-view grant, for the paths that the
// context's own lists leave unused.
shell::LabelPattern pattern(std::string_view text) {
  // The compiled pattern is taken out of the moved result with value(); every pattern text in
  // these tests is expected to compile.
  return std::move(shell::compile_label_pattern(text)).value();
}
shell::AllowedCommandEntry entry(std::vector<shell::LabelPattern> windows,
                                 std::vector<shell::LabelPattern> webviews,
                                 shell::CallerOrigin origin) {
  // Fields in order: no scope key, window patterns, web-view patterns, caller origin.
  return shell::AllowedCommandEntry{std::nullopt, std::move(windows), std::move(webviews),
                                    std::move(origin)};
}

// The deny list wins over a match on the allow list. shared admits every window through '*', but a
// window matching 'secondary*' is refused.
TEST(CallCheck, DenyListRemoteGrantsAndWebviewPatterns) {
  shell::CommandAccessRecord record;
  std::vector<shell::AllowedCommandEntry> shared;
  shared.push_back(entry({pattern("*")}, {}, shell::LocalCallers{}));
  record.allowed_commands.emplace("plugin:demo|shared", std::move(shared));
  std::vector<shell::AllowedCommandEntry> denied;
  denied.push_back(entry({pattern("secondary*")}, {}, shell::LocalCallers{}));
  record.denied_commands.emplace("plugin:demo|shared", std::move(denied));
  std::vector<shell::LabelPattern> urls;
  urls.push_back(pattern("https://portal.example/*"));
  std::vector<shell::AllowedCommandEntry> remote;
  remote.push_back(entry({pattern("main")}, {}, shell::RemoteCallers{std::move(urls)}));
  record.allowed_commands.emplace("plugin:demo|remote", std::move(remote));
  std::vector<shell::AllowedCommandEntry> webview;
  // This entry names no window pattern and one web-view pattern, so the web-view label decides.
  // Any window with web view 'preview' is granted, while a window labelled 'preview' with another
  // web view is refused.
  webview.push_back(entry({}, {pattern("preview")}, shell::LocalCallers{}));
  record.allowed_commands.emplace("plugin:demo|webview", std::move(webview));
  const shell::PermissionAuthority authority({}, std::move(record));

  const auto decide = [&](std::string_view command, std::string_view page, std::string_view window,
                          std::string_view webview) {
    // The presented and expected keys are both kKey, so every call passes the key check.
    return authority.check_call({command, kKey, kKey, page, window, webview}, kLocalScheme).kind;
  };
  EXPECT_EQ(decide("plugin:demo|shared", kLocalPage, "main", "main"), Kind::Granted);
  EXPECT_EQ(decide("plugin:demo|shared", kLocalPage, "secondary-1", "w"), Kind::Refused);
  // Refused because shared's entry admits local callers only.
  EXPECT_EQ(decide("plugin:demo|shared", kHosted, "main", "main"), Kind::Refused);
  EXPECT_EQ(decide("plugin:demo|remote", "https://portal.example/app", "main", "w"), Kind::Granted);
  EXPECT_EQ(decide("plugin:demo|remote", "https://other.example/app", "main", "w"), Kind::Refused);
  EXPECT_EQ(decide("plugin:demo|remote", kLocalPage, "main", "w"), Kind::Refused);
  EXPECT_EQ(decide("plugin:demo|webview", kLocalPage, "any", "preview"), Kind::Granted);
  EXPECT_EQ(decide("plugin:demo|webview", kLocalPage, "preview", "other"), Kind::Refused);
}

TEST(CallCheck, AppCommandCheckPutsApplicationCommandsOnTheLists) {
  shell::CommandAccessRecord record;
  std::vector<shell::AllowedCommandEntry> entries;
  entries.push_back(entry({pattern("main")}, {}, shell::LocalCallers{}));
  record.allowed_commands.emplace("listed", std::move(entries));
  // Application commands, which the context leaves off the lists, are now looked up there like
  // plugin commands.
  record.check_app_commands = true;
  const shell::PermissionAuthority authority({}, std::move(record));
  const auto decide = [&](std::string_view command) {
    return authority.check_call({command, kKey, kKey, kLocalPage, "main", "main"}, kLocalScheme);
  };
  // An unlisted name fails the list check first, so the refusal is the ACL message, not 'not
  // found'.
  EXPECT_EQ(decide("unlisted").message, "Command unlisted not allowed by ACL");
  // Admitted by the lists, but the application registers no command of that name.
  EXPECT_EQ(decide("listed").message, "Command listed not found");
}

TEST(CallCheck, AuthorityStillDecidesAfterAMove) {
  shell::CommandAccessRecord record;
  std::vector<shell::AllowedCommandEntry> entries;
  entries.push_back(entry({pattern("main")}, {}, shell::LocalCallers{}));
  record.allowed_commands.emplace("plugin:demo|one", std::move(entries));
  shell::PermissionAuthority first({}, std::move(record));
  // Moving must carry the lists along: the moved-to authority still finds the entry and grants the
  // call.
  const shell::PermissionAuthority second(std::move(first));
  EXPECT_EQ(
      second.check_call({"plugin:demo|one", kKey, kKey, kLocalPage, "main", "main"}, kLocalScheme)
          .kind,
      Kind::Granted);
}

}  // namespace
}  // namespace korvante
