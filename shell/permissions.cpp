#include "shell/permissions.h"

#include <algorithm>

#include "shell/url.h"

namespace shell {

namespace {

constexpr std::string_view kShellCommandPrefix = "plugin:";

// Compares without an early exit, so the time taken does not tell how much of a guessed key
// was right.
bool same_key(std::string_view given, std::string_view current) noexcept {
  if (given.size() != current.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ current[i]);
  }
  return diff == 0;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelPattern& pattern) { return pattern.matches(text); });
}

// The entries under `command` that admit the caller and match one of its labels.
std::vector<const AllowedCommandEntry*> matching_entries(const CommandAllowList& list,
                                                         const CommandCall& call, bool local) {
  std::vector<const AllowedCommandEntry*> out;
  const auto found = list.find(call.command);
  if (found == list.end()) return out;
  for (const AllowedCommandEntry& entry : found->second) {
    const bool origin_admits = std::visit(
        [&](const auto& origin) {
          using Origin = std::decay_t<decltype(origin)>;
          if constexpr (std::is_same_v<Origin, LocalCallers>) {
            return local;
          } else {
            return !local && any_matches(origin.urls, call.page_url);
          }
        },
        entry.origin);
    if (!origin_admits) continue;
    if (any_matches(entry.webviews, call.webview_label) ||
        any_matches(entry.windows, call.window_label)) {
      out.push_back(&entry);
    }
  }
  return out;
}

CallDecision refuse(std::string message) {
  return CallDecision{
      .kind = CallDecision::Kind::Refused, .entries = {}, .message = std::move(message)};
}

}  // namespace

bool is_local_page(std::string_view page_url, std::string_view local_scheme) {
  if (local_scheme.empty()) return false;
  auto parsed = parse_url(page_url);
  if (!parsed.ok()) return false;
  const Url& url = parsed.value();
  if (!url.port().empty()) return false;
#if defined(_WIN32)
  // The Windows web view cannot register a scheme; the shell serves it as an http host instead.
  return url.scheme() == "http" && url.hostname() == std::string(local_scheme) + ".localhost";
#else
  // The web view serves the scheme itself, on the one host the shell loads it under.
  return url.scheme() == local_scheme && url.hostname() == "localhost";
#endif
}

PermissionAuthority::PermissionAuthority(ManifestMap manifests, CommandAccessRecord record)
    : manifests_(std::move(manifests)),
      allowed_(std::move(record.allowed_commands)),
      denied_(std::move(record.denied_commands)),
      command_scopes_(std::move(record.command_scopes)),
      global_scopes_(std::move(record.global_scopes)),
      check_app_commands_(record.check_app_commands),
      lookup_lock_(std::make_unique<std::mutex>()) {}

PermissionAuthority::PermissionAuthority(PermissionAuthority&& other) noexcept = default;
PermissionAuthority& PermissionAuthority::operator=(PermissionAuthority&& other) noexcept = default;
PermissionAuthority::~PermissionAuthority() = default;

CallDecision PermissionAuthority::check_call(const CommandCall& call,
                                             std::string_view local_scheme) const {
  if (!same_key(call.invoke_key, call.current_invoke_key)) return refuse("Invalid invoke key");
  if (call.command == kFetchChannelDataCommand) {
    return CallDecision{.kind = CallDecision::Kind::Unchecked, .entries = {}, .message = {}};
  }

  const bool local = is_local_page(call.page_url, local_scheme);
  const bool shell_command = call.command.starts_with(kShellCommandPrefix);
  if (shell_command || !local || check_app_commands_) {
    const std::string not_allowed = "Command " + std::string(call.command) + " not allowed by ACL";
    std::vector<const AllowedCommandEntry*> granted;
    {
      std::lock_guard<std::mutex> lock(*lookup_lock_);
      if (!matching_entries(denied_, call, local).empty()) return refuse(not_allowed);
      granted = matching_entries(allowed_, call, local);
    }
    if (granted.empty()) return refuse(not_allowed);
    if (shell_command) {
      return CallDecision{
          .kind = CallDecision::Kind::Granted, .entries = std::move(granted), .message = {}};
    }
    // An application command admitted by the lists still needs a handler of the application.
  }
  return refuse("Command " + std::string(call.command) + " not found");
}

}  // namespace shell
