// The page-to-shell command bridge, as far as it is independent of the web view: the script
// that every page gets, and the answer to one call that a page posted.
//
// A page calls `window.__SHELL__.invoke(command, args)`; the script posts
// {command, args, key, callback} to the web view's message handler named kBridgeHandlerName and
// the promise settles with the shell's answer: resolved with the value, or rejected with the
// message text. Every call is decided by the context's PermissionAuthority.
//
// Thread safety: plain functions without state; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/permissions.h"

namespace shell {

inline constexpr std::string_view kBridgeHandlerName = "shellInvoke";

// One call as the page posted it, with what the web view knows about the caller.
struct BridgeCall {
  std::string command;
  std::string invoke_key;
  std::string args_json;  // the arguments as JSON text
  std::string page_url;   // current address of the calling page
  std::string window_label;
  std::string webview_label;
};

// The answer for the page: `ok` resolves the promise with `value_json`, otherwise the promise
// is rejected with `error` (the text itself).
struct BridgeAnswer {
  bool ok = false;
  std::string value_json;
  std::string error;
};

// The script injected into the top frame of every page before its own scripts run.
std::string bridge_script(std::string_view invoke_key);

// Decides one call with the authority and answers it. A granted call is answered with an error
// that says the command is not implemented: this shell registers no command handlers.
BridgeAnswer answer_call(const PermissionAuthority& authority, const BridgeCall& call,
                         std::string_view current_invoke_key, std::string_view local_scheme);

// The answer as the JSON text that the page script reads:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string answer_json(const BridgeAnswer& answer);

// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace shell
