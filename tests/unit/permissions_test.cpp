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

constexpr std::string_view kShellVersionCommand = "shell_version";

const AppContext& context() {
  static const AppContext built = build_context(AssetTable({}, {}, {}));
  return built;
}
const shell::ManifestMap& manifests() {
  return context().authority.manifests();
}
const shell::PermissionManifest& manifest(const std::string& key) {
  return manifests().at(key);
}
const std::vector<std::string>& default_set(const std::string& key) {
  return manifest(key).default_set.value().permissions;
}
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// ---- Manifests ---------------------------------------------------------------------------------

TEST(Manifests, ElevenGroupsInByteOrder) {
  EXPECT_EQ(keys_of(manifests()),
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "log"}));
}

TEST(Manifests, RootNamesNineGroupDefaultsButNotLog) {
  const shell::PermissionManifest& root = manifest("core");
  EXPECT_TRUE(root.permissions.empty());
  EXPECT_EQ(default_set("core"),
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
}

struct GroupCounts {
  const char* key;
  std::size_t permissions;
  std::size_t default_entries;
};

TEST(Manifests, CountsPerGroup) {
  const GroupCounts table[] = {
      {"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
      {"core:window", 156, 28}, {"log", 2, 1},
  };
  std::size_t permissions = 0, entries = 0;
  for (const GroupCounts& row : table) {
    EXPECT_EQ(manifest(row.key).permissions.size(), row.permissions) << row.key;
    EXPECT_EQ(default_set(row.key).size(), row.default_entries) << row.key;
    permissions += row.permissions;
    entries += row.default_entries;
  }
  EXPECT_EQ(permissions, 328u);
  EXPECT_EQ(entries, 102u);
}

std::string dashed(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// The naming rule, over all 328 permissions: each names one command of its own group, allow- and
// deny- come in pairs, every allow- identifier sorts before every deny- identifier, and nothing
// else is filled in.
TEST(Manifests, EveryPermissionFollowsTheNamingRule) {
  for (const auto& [group, m] : manifests()) {
    SCOPED_TRACE(group);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");

    bool seen_deny = false;
    for (const auto& [key, permission] : m.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(permission.identifier, key);
      EXPECT_NE(permission.identifier.data(), key.data());  // separate copies
      EXPECT_FALSE(permission.description || permission.scope.allow || permission.scope.deny ||
                   permission.platforms || permission.version);
      const bool allow = key.starts_with("allow-");
      ASSERT_TRUE(allow || key.starts_with("deny-"));
      if (allow) {
        EXPECT_FALSE(seen_deny) << "allow- after deny-";
      }
      seen_deny = seen_deny || !allow;

      const auto& named = allow ? permission.commands.allow : permission.commands.deny;
      const auto& other = allow ? permission.commands.deny : permission.commands.allow;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(key, (allow ? "allow-" : "deny-") + dashed(named[0]));
      const std::string twin = (allow ? "deny-" : "allow-") + dashed(named[0]);
      EXPECT_TRUE(m.permissions.contains(twin)) << twin;
    }
    for (const std::string& entry : m.default_set->permissions) {
      if (group == "core") continue;
      EXPECT_TRUE(entry.starts_with("allow-")) << entry;
      EXPECT_TRUE(m.permissions.contains(entry)) << entry;
    }
  }
}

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
    const shell::CommandPermission& permission = manifest(row.group).permissions.at(row.identifier);
    EXPECT_EQ(permission.commands.allow, row.allows) << row.group << " " << row.identifier;
    EXPECT_EQ(permission.commands.deny, row.denies) << row.group << " " << row.identifier;
  }
}

TEST(Manifests, DefaultSetsKeepTheirStoredOrder) {
  const std::vector<std::string> app = {"allow-version",
                                        "allow-name",
                                        "allow-" + dashed(std::string(kShellVersionCommand)),
                                        "allow-identifier",
                                        "allow-bundle-type",
                                        "allow-register-listener",
                                        "allow-remove-listener",
                                        "allow-supports-multiple-windows"};
  EXPECT_EQ(default_set("core:app"), app);
  EXPECT_EQ(default_set("core:event"), (std::vector<std::string>{"allow-listen", "allow-unlisten",
                                                                 "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(default_set("core:webview"),
            (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                      "allow-webview-size", "allow-internal-toggle-devtools"}));
  const auto& menu = default_set("core:menu");
  EXPECT_EQ(std::vector<std::string>(menu.begin(), menu.begin() + 3),
            (std::vector<std::string>{"allow-new", "allow-append", "allow-prepend"}));
  EXPECT_EQ(menu[17], "allow-set-as-windows-menu-for-nsapp");
  EXPECT_EQ(menu[18], "allow-set-as-help-menu-for-nsapp");
  EXPECT_EQ(default_set("core:path").front(), "allow-resolve-directory");
  EXPECT_EQ(default_set("core:path").back(), "allow-is-absolute");
  const auto& tray = default_set("core:tray");
  EXPECT_EQ(std::vector<std::string>(tray.begin(), tray.begin() + 3),
            (std::vector<std::string>{"allow-new", "allow-get-by-id", "allow-remove-by-id"}));
  EXPECT_EQ(tray.back(), "allow-set-show-menu-on-left-click");
  EXPECT_EQ(default_set("core:window").front(), "allow-get-all-windows");
  EXPECT_EQ(default_set("core:window").back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(default_set("log"), (std::vector<std::string>{"allow-log"}));
}

TEST(Manifests, PermissionMapsIterateInByteOrder) {
  const auto menu = keys_of(manifest("core:menu").permissions);
  const auto before = [&](const std::vector<std::string>& keys, const char* a, const char* b) {
    const auto ia = std::find(keys.begin(), keys.end(), a);
    const auto ib = std::find(keys.begin(), keys.end(), b);
    return ia != keys.end() && ib != keys.end() && ia < ib;
  };
  EXPECT_TRUE(before(menu, "allow-is-enabled", "allow-items"));
  EXPECT_TRUE(before(menu, "allow-remove", "allow-remove-at"));
  EXPECT_TRUE(before(menu, "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"));

  const auto tray = keys_of(manifest("core:tray").permissions);
  EXPECT_EQ(tray.front(), "allow-get-by-id");
  EXPECT_EQ(tray[11], "allow-set-visible");
  EXPECT_EQ(tray[12], "deny-get-by-id");
  EXPECT_TRUE(before(tray, "allow-set-icon", "allow-set-icon-as-template"));
  EXPECT_TRUE(before(tray, "allow-set-icon-as-template", "allow-set-icon-with-as-template"));
  EXPECT_TRUE(before(tray, "allow-set-icon-with-as-template", "allow-set-menu"));
  EXPECT_TRUE(before(tray, "allow-set-temp-dir-path", "allow-set-title"));
  EXPECT_TRUE(before(tray, "allow-set-title", "allow-set-tooltip"));

  const auto window = keys_of(manifest("core:window").permissions);
  EXPECT_EQ(window.front(), "allow-activity-name");
  EXPECT_EQ(window[77], "allow-unminimize");
  EXPECT_EQ(window[78], "deny-activity-name");
  EXPECT_EQ(window.back(), "deny-unminimize");

  // The shell-version command takes its place among the app commands by name.
  const auto app = keys_of(manifest("core:app").permissions);
  EXPECT_TRUE(before(app, "allow-set-dock-visibility", "allow-shell-version"));
  EXPECT_TRUE(before(app, "allow-shell-version", "allow-supports-multiple-windows"));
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

TEST(AllowList, HoldsTheNinetyTwoGrantedCommandsInByteOrder) {
  const shell::CommandAllowList& allowed = context().authority.allowed_commands();
  EXPECT_EQ(keys_of(allowed), kAllowedKeys);
  EXPECT_EQ(kAllowedKeys.size(), 92u);

  std::map<std::string, int> per_group;
  for (const auto& [key, entries] : allowed) {
    SCOPED_TRACE(key);
    EXPECT_GE(key.size(), 15u);
    EXPECT_LE(key.size(), 41u);
    per_group[key.substr(7, key.find('|') - 7)]++;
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
  EXPECT_TRUE(authority.denied_commands().empty());
  EXPECT_TRUE(authority.command_scopes().empty());
  EXPECT_TRUE(authority.global_scopes().empty());
  EXPECT_FALSE(authority.checks_app_commands());
}

// ---- The call check ----------------------------------------------------------------------------

constexpr std::string_view kKey = "4f1c0a9e-current-key";
const std::string kLocalScheme(generated::local_scheme);
const std::string kLocalPage = kLocalScheme + "://localhost/index.html";
const std::string kLocalHttpPage = "http://" + kLocalScheme + ".localhost/index.html";
const std::string kLocalHttpsPage = "https://" + kLocalScheme + ".localhost/";

shell::CallDecision check(std::string_view command, std::string_view page,
                          std::string_view window = "main", std::string_view webview = "main",
                          std::string_view key = kKey) {
  return context().authority.check_call(
      shell::CommandCall{command, key, kKey, page, window, webview}, kLocalScheme);
}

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

TEST_P(CallCheckTest, Decides) {
  const CallCase& c = GetParam();
  const shell::CallDecision decision = check(c.command, c.page, c.window, "main", c.key);
  EXPECT_EQ(decision.kind, c.kind);
  EXPECT_EQ(decision.message, c.message);
  if (decision.kind == shell::CallDecision::Kind::Granted) {
    ASSERT_EQ(decision.entries.size(), 1u);
    EXPECT_EQ(decision.entries[0], &context().authority.allowed_commands().at(c.command)[0]);
  } else {
    EXPECT_TRUE(decision.entries.empty());
  }
}

using Kind = shell::CallDecision::Kind;
const std::string kHosted(generated::hosted_app_url);
const std::string kKeyText(kKey);

std::string acl(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallCheckTest,
    ::testing::Values(
        // Local pages of `main`, in every form of the local origin.
        CallCase{"LocalSchemePage", "plugin:window|title", kLocalPage, "main", kKeyText,
                 Kind::Granted, ""},
        CallCase{"LocalHttpOrigin", "plugin:window|title", kLocalHttpPage, "main", kKeyText,
                 Kind::Granted, ""},
        CallCase{"LocalHttpsOrigin", "plugin:tray|set_icon", kLocalHttpsPage, "main", kKeyText,
                 Kind::Granted, ""},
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
        CallCase{"LocalHostOtherPort", "plugin:window|title",
                 "http://" + kLocalScheme + ".localhost:8080/", "main", kKeyText, Kind::Refused,
                 acl("plugin:window|title")},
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
  EXPECT_EQ(check("plugin:window|title", kLocalPage, "main", "other").kind, Kind::Granted);
}

// An authority with a deny entry, a remote grant and a web-view grant, for the paths that the
// context's own lists leave unused.
shell::LabelPattern pattern(std::string_view text) {
  return std::move(shell::compile_label_pattern(text)).value();
}
shell::AllowedCommandEntry entry(std::vector<shell::LabelPattern> windows,
                                 std::vector<shell::LabelPattern> webviews,
                                 shell::CallerOrigin origin) {
  return shell::AllowedCommandEntry{std::nullopt, std::move(windows), std::move(webviews),
                                    std::move(origin)};
}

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
  webview.push_back(entry({}, {pattern("preview")}, shell::LocalCallers{}));
  record.allowed_commands.emplace("plugin:demo|webview", std::move(webview));
  const shell::PermissionAuthority authority({}, std::move(record));

  const auto decide = [&](std::string_view command, std::string_view page, std::string_view window,
                          std::string_view webview) {
    return authority.check_call({command, kKey, kKey, page, window, webview}, kLocalScheme).kind;
  };
  EXPECT_EQ(decide("plugin:demo|shared", kLocalPage, "main", "main"), Kind::Granted);
  EXPECT_EQ(decide("plugin:demo|shared", kLocalPage, "secondary-1", "w"), Kind::Refused);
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
  record.check_app_commands = true;
  const shell::PermissionAuthority authority({}, std::move(record));
  const auto decide = [&](std::string_view command) {
    return authority.check_call({command, kKey, kKey, kLocalPage, "main", "main"}, kLocalScheme);
  };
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
  const shell::PermissionAuthority second(std::move(first));
  EXPECT_EQ(
      second.check_call({"plugin:demo|one", kKey, kKey, kLocalPage, "main", "main"}, kLocalScheme)
          .kind,
      Kind::Granted);
}

}  // namespace
}  // namespace korvante
