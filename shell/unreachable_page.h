// What a window shows while the address it loads does not answer: a page that names the address
// and offers to try again, and the delays between the shell's own attempts.
//
// Thread safety: plain functions without state; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The longest wait between two attempts, in seconds.
inline constexpr unsigned kMaxRetryDelaySeconds = 30;

// The page, a complete HTML document. The address is escaped wherever it appears, so no address
// can add markup; "Try again" is a link to the address itself.
std::string unreachable_page(std::string_view address);

// The wait before the next attempt after a wait of `previous` seconds (0 before the first): 1 s,
// then twice the last, up to kMaxRetryDelaySeconds.
unsigned next_retry_delay(unsigned previous);

}  // namespace shell
