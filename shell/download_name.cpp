/*
 * Turns a page's suggested name into one bare file name, then picks the first numbered form of it
 * that the caller's `taken` test does not reject.
 */
#include "shell/download_name.h"

namespace shell {

std::string safe_download_name(std::string_view suggested) {
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string free_download_name(const std::string& name,
                               const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  std::size_t dot = name.rfind('.');
  // A leading dot or no dot puts the number at the end, so ".profile" gives ".profile (1)".
  // "report.pdf" splits into "report" and ".pdf" and gives "report (1).pdf".
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot);
  for (unsigned n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace shell
