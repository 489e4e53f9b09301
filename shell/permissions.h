// Permission data of the page-to-shell command bridge and the authority that decides every call.
//
// The application describes each command group with a PermissionManifest (its permissions and
// its default set) and resolves, at build time, what its windows may call into a
// CommandAccessRecord: an allow-list and a deny-list keyed "plugin:<group>|<command>". The shell
// forms one PermissionAuthority from both and asks it, on every command call, whether the call
// may go on.
//
// Thread safety: the records are plain values. A PermissionAuthority is immutable once made;
// check_call may run on any thread at the same time (the lookup is serialised by an internal
// lock). Moving an authority is allowed only while no other thread uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/label_pattern.h"

namespace shell {

// A JSON-like value, for scope entries and scope schemas.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;  // members in stored order
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;
};

// Target platforms a permission may be restricted to.
enum class Platform : std::uint8_t { Linux, Windows, MacOs, Android, Ios };

// A named list of permission identifiers. A group's default set is named "default"; its entries
// are identifiers of the group's own permissions ("allow-version"), or, in the root group,
// qualified names of other groups' default sets ("core:app:default"). Stored order is kept.
struct DefaultPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};
using PermissionSet = DefaultPermissionSet;

// The commands a permission allows and denies, named as the commands are ("remove_listener").
struct PermissionCommands {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionScope {
  std::optional<std::vector<JsonValue>> allow;
  std::optional<std::vector<JsonValue>> deny;
};

// One permission of one command group: "allow-<command>" or "deny-<command>", with every "_"
// of the command name written "-".
struct CommandPermission {
  std::string identifier;
  std::optional<std::string> description;
  PermissionCommands commands;
  PermissionScope scope;
  std::optional<std::vector<Platform>> platforms;
  std::optional<std::uint64_t> version;  // never zero when present
};

// The catalogue of one command group.
struct PermissionManifest {
  std::optional<DefaultPermissionSet> default_set;
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::map<std::string, PermissionSet> permission_sets;  // by set identifier
  std::optional<JsonValue> global_scope_schema;
};

// Group key ("core", "core:window", "log") to that group's manifest, in byte order of the keys.
using ManifestMap = std::map<std::string, PermissionManifest>;

// Which callers an entry admits: pages that the shell served itself, or remote pages whose
// address (its full serialization) matches one of the patterns.
struct LocalCallers {};
struct RemoteCallers {
  std::vector<LabelPattern> urls;
};
using CallerOrigin = std::variant<LocalCallers, RemoteCallers>;

// One grant of one command: to the windows or web views whose label matches one of the
// patterns, for the callers that the origin admits.
struct AllowedCommandEntry {
  std::optional<std::uint64_t> scope_key;  // into CommandAccessRecord::command_scopes
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  CallerOrigin origin;
};

// Command key ("plugin:window|title") to its grants, in byte order of the keys.
// Looked up by the command name as sent, without a copy.
using CommandAllowList = std::map<std::string, std::vector<AllowedCommandEntry>, std::less<>>;

struct ResolvedScope {
  std::vector<JsonValue> allow;
  std::vector<JsonValue> deny;
};

// What the application's permissions resolve to for its windows.
struct CommandAccessRecord {
  CommandAllowList allowed_commands;
  CommandAllowList denied_commands;  // same shape; matching callers are refused
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;  // by group key
  // When true, the application's own commands (no "plugin:" prefix) are checked against the
  // lists for local callers too.
  bool check_app_commands = false;
};

// The shell's internal fetch of channel data, which the lists never apply to.
inline constexpr std::string_view kFetchChannelDataCommand = "__shell_fetch_channel_data";

// One command call as the bridge received it.
struct CommandCall {
  std::string_view command;             // as the page sent it
  std::string_view invoke_key;          // as the page sent it
  std::string_view current_invoke_key;  // the shell's key for this run
  std::string_view page_url;            // address of the calling page
  std::string_view window_label;        // window that holds the calling web view
  std::string_view webview_label;
};

struct CallDecision {
  enum class Kind {
    Granted,    // the lists admit the call; `entries` holds the grants that matched
    Unchecked,  // the lists do not apply to this call; it passes on
    Refused,    // `message` is the answer for the page
  };
  Kind kind = Kind::Refused;
  // Grants that admitted the caller; they point into the authority and live as long as it.
  std::vector<const AllowedCommandEntry*> entries;
  std::string message;
};

// Keeps the manifests and the resolved lists for the life of the application and decides calls.
class PermissionAuthority {
 public:
  PermissionAuthority(ManifestMap manifests, CommandAccessRecord record);
  PermissionAuthority(PermissionAuthority&& other) noexcept;
  PermissionAuthority& operator=(PermissionAuthority&& other) noexcept;
  PermissionAuthority(const PermissionAuthority&) = delete;
  PermissionAuthority& operator=(const PermissionAuthority&) = delete;
  ~PermissionAuthority();

  const ManifestMap& manifests() const noexcept { return manifests_; }
  const CommandAllowList& allowed_commands() const noexcept { return allowed_; }
  const CommandAllowList& denied_commands() const noexcept { return denied_; }
  const std::map<std::uint64_t, ResolvedScope>& command_scopes() const noexcept {
    return command_scopes_;
  }
  const std::map<std::string, ResolvedScope>& global_scopes() const noexcept {
    return global_scopes_;
  }
  bool checks_app_commands() const noexcept { return check_app_commands_; }

  // Decides one call, in this order:
  //  1. an invoke key other than the current one is refused ("Invalid invoke key"), before any
  //     list is consulted;
  //  2. the channel-data fetch passes unchecked;
  //  3. the caller is local when its page is on the origin under which this platform's shell
  //     serves `local_scheme` (see is_local_page), else remote; an address that does not parse
  //     is remote;
  //  4. the lists apply to shell commands ("plugin:" prefix), to remote callers and, when the
  //     app-command check is on, to every call; a matching deny entry refuses, then the allow
  //     entries under the exact command name that admit the caller and match the web view's or
  //     the window's label grant; none refuses with "Command <command> not allowed by ACL";
  //  5. an application command of a local caller that the lists do not cover is answered
  //     "Command <command> not found": this application registers no commands of its own.
  CallDecision check_call(const CommandCall& call, std::string_view local_scheme) const;

 private:
  ManifestMap manifests_;
  CommandAllowList allowed_;
  CommandAllowList denied_;
  std::map<std::uint64_t, ResolvedScope> command_scopes_;
  std::map<std::string, ResolvedScope> global_scopes_;
  bool check_app_commands_ = false;
  // Held for the lookup of one call. Boxed so that the authority can move into its owner.
  std::unique_ptr<std::mutex> lookup_lock_;
};

// True when `page_url` is on the origin under which this platform's shell serves `local_scheme`,
// and on no other: "<local_scheme>://localhost" where the web view registers the scheme (Linux),
// "http://<local_scheme>.localhost" where it cannot (Windows); in both without a port.
bool is_local_page(std::string_view page_url, std::string_view local_scheme);

}  // namespace shell
