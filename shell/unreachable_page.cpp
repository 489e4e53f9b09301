/*
 * Builds the fixed HTML page that a window shows while its address does not answer, and the
 * growing wait between the shell's own attempts to reach it. The address is escaped once and put
 * into the page twice: as visible text and as the href of the retry link.
 */
#include "shell/unreachable_page.h"

#include <algorithm>

namespace shell {

namespace {

// Escapes the five characters that could end element text or a quoted attribute value, so one
// escaped string serves both the code element and the double-quoted href; every other byte, UTF-8
// sequences included, is copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string unreachable_page(std::string_view address) {
  const std::string shown = html_escape(address);
  // No script: the page must work with the link alone, and the shell retries by itself.
  return R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Service unreachable</title>
<style>
body { font-family: sans-serif; background: #f4f6f9; color: #222; margin: 0; }
main { max-width: 560px; margin: 120px auto; background: #fff; padding: 32px 40px;
       border-radius: 8px; box-shadow: 0 2px 12px rgba(0, 0, 0, 0.1); }
h1 { font-size: 22px; margin-top: 0; }
code { word-break: break-all; background: #eef1f5; padding: 2px 6px; border-radius: 4px; }
a.retry { display: inline-block; margin-top: 16px; padding: 10px 22px; background: #2563eb;
          color: #fff; text-decoration: none; border-radius: 6px; font-weight: 600; }
.note { color: #666; font-size: 14px; }
</style></head>
<body><main>
<h1>The service cannot be reached</h1>
<p>Nothing answers at <code>)HTML" +
         shown + R"HTML(</code>.</p>
<p class="note">Check the network connection. This window tries again by itself and opens the
application as soon as the service answers.</p>
<a class="retry" href=")HTML" +
         shown + R"HTML(">Try again</a>
</main></body></html>
)HTML";
}

unsigned next_retry_delay(unsigned previous) {
  // Starting from 0 the waits run 1, 2, 4, 8, 16, then 32 is cut to 30, and every later call with
  // 30 returns 30 again.
  if (previous == 0) return 1;
  return std::min(previous * 2, kMaxRetryDelaySeconds);
}

}  // namespace shell
