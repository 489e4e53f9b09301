// The command allow-list: what the root group's default set grants, resolved for the local
// pages of window `main`. Each group default that the root's default names contributes the
// commands its permissions allow, keyed "plugin:<group>|<command>" (the group key without its
// leading "core:"); each key gets one entry for the window pattern, local callers, no scope.
#include <set>
#include <string>

#include "context/build_context.h"
#include "context/parts.h"

namespace korvante::detail {

namespace {

constexpr std::string_view kRootGroup = "core";
constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kDefaultSuffix = ":default";

struct GrantedKeys {
  std::set<std::string> allow;
  std::set<std::string> deny;
};

// The keys the root's default set grants and denies, in byte order. The data is compiled in; a
// reference that does not resolve is a broken build, reported like any other broken constant.
GrantedKeys granted_keys(const shell::ManifestMap& manifests) {
  const auto broken = [](const std::string& what) -> StartupFailure {
    return StartupFailure{std::string(kContextFailureLocation),
                        "unresolved permission reference: " + what};
  };
  GrantedKeys keys;
  const auto root = manifests.find(std::string(kRootGroup));
  if (root == manifests.end() || !root->second.default_set) throw broken("core");
  for (const std::string& set_name : root->second.default_set->permissions) {
    if (!set_name.ends_with(kDefaultSuffix)) throw broken(set_name);
    const std::string group = set_name.substr(0, set_name.size() - kDefaultSuffix.size());
    const auto manifest = manifests.find(group);
    if (manifest == manifests.end() || !manifest->second.default_set) throw broken(set_name);
    const std::string group_name =
        group.starts_with(kCorePrefix) ? group.substr(kCorePrefix.size()) : group;
    for (const std::string& identifier : manifest->second.default_set->permissions) {
      const auto permission = manifest->second.permissions.find(identifier);
      if (permission == manifest->second.permissions.end()) throw broken(group + ":" + identifier);
      for (const std::string& command : permission->second.commands.allow) {
        keys.allow.insert("plugin:" + group_name + "|" + command);
      }
      for (const std::string& command : permission->second.commands.deny) {
        keys.deny.insert("plugin:" + group_name + "|" + command);
      }
    }
  }
  return keys;
}

// One entry per key: the window pattern, local callers, no scope; inserted in key order.
shell::CommandAllowList make_list(const std::set<std::string>& keys,
                                  std::string_view window_pattern) {
  shell::CommandAllowList list;
  for (const std::string& key : keys) {
    std::vector<shell::LabelPattern> windows;
    windows.push_back(expect_value(shell::compile_label_pattern(window_pattern)));
    std::vector<shell::AllowedCommandEntry> entries;
    entries.push_back(shell::AllowedCommandEntry{
        .scope_key = std::nullopt,
        .windows = std::move(windows),
        .webviews = {},
        .origin = shell::LocalCallers{},
    });
    list.emplace_hint(list.end(), key, std::move(entries));
  }
  return list;
}

}  // namespace

shell::CommandAccessRecord make_access_record(const shell::ManifestMap& manifests,
                                              std::string_view window_pattern) {
  const GrantedKeys keys = granted_keys(manifests);
  shell::CommandAllowList allowed = make_list(keys.allow, window_pattern);
  shell::CommandAllowList denied = make_list(keys.deny, window_pattern);
  return shell::CommandAccessRecord{
      .allowed_commands = std::move(allowed),
      .denied_commands = std::move(denied),  // the granted permissions deny nothing
      .command_scopes = {},                  // no entry has a scope
      .global_scopes = {},
      .check_app_commands = false,
  };
}

}  // namespace korvante::detail
