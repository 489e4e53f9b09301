/*
 * Builds the text a page uses to call the shell and the text the shell sends back. bridge_script
 * places the invoke key (through json_quote) and the handler name into a script that posts each
 * call. answer_call turns the authority's decision into an answer, and answer_json writes that
 * answer as the JSON the script parses, quoting the error through json_quote too.
 */
#include "shell/bridge.h"

#include <cstdio>

namespace shell {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  // U+2028 and U+2029 are valid in JSON but end a line in older script parsers; the text is
  // handed over as data, so they need no escape here.
  return out + "\"";
}

std::string bridge_script(std::string_view invoke_key) {
  // The key is a hex string from the shell, so quoting it cannot change the script.
  std::string script = R"JS((function () {
  if (window.__SHELL__) return;
  const key = )JS";
  script += json_quote(invoke_key);
  script += R"JS(;
  let nextCallback = 1;
  function invoke(command, args) {
    const handler = window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers.)JS";
  // The handler name is inserted unquoted as a property name, so it must stay a plain script
  // identifier.
  script += kBridgeHandlerName;
  script += R"JS(;
    if (!handler) return Promise.reject('the shell bridge is not available');
    const message = {
      command: String(command),
      args: JSON.stringify(args === undefined ? {} : args),
      key: key,
      callback: nextCallback++,
    };
    return handler.postMessage(message).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
  return script;
}

BridgeAnswer answer_call(const PermissionAuthority& authority, const BridgeCall& call,
                         std::string_view current_invoke_key, std::string_view local_scheme) {
  const CommandCall command_call{call.command,  call.invoke_key,   current_invoke_key,
                                 call.page_url, call.window_label, call.webview_label};
  const CallDecision decision = authority.check_call(command_call, local_scheme);
  // Every branch below sets only `error`, so `ok` stays false and every call's promise is
  // rejected.
  BridgeAnswer answer;
  switch (decision.kind) {
    case CallDecision::Kind::Refused:
      answer.error = decision.message;
      break;
    case CallDecision::Kind::Granted:
      answer.error = "Command " + call.command + " is not implemented by this shell";
      break;
    case CallDecision::Kind::Unchecked:
      // Unchecked means the authority neither granted nor refused the command; the channel-data
      // command gets its own message, and any other command is reported as not found.
      if (call.command == kFetchChannelDataCommand) {
        answer.error = "no channel data is pending";  // this shell opens no channels
      } else {
        answer.error = "Command " + call.command + " not found";
      }
      break;
  }
  return answer;
}

std::string answer_json(const BridgeAnswer& answer) {
  if (answer.ok) {
    // An empty `value_json` is written as null so the answer stays valid JSON.
    return "{\"ok\":true,\"value\":" + (answer.value_json.empty() ? "null" : answer.value_json) +
           "}";
  }
  return "{\"ok\":false,\"error\":" + json_quote(answer.error) + "}";
}

}  // namespace shell
