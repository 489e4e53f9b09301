// Where a download is saved: the name a page suggests, made safe as one file name, and the first
// form of it that no file in the folder has yet.
//
// Thread safety: plain functions without state; safe on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

// The suggested name as a single file name: only what follows its last '/' or '\', with control
// bytes dropped and leading dots kept only where something else remains. An empty result, "." or
// ".." becomes "download", so a page can never name a path outside the folder.
std::string safe_download_name(std::string_view suggested);

// `name` itself when `taken(name)` is false, else "stem (1).ext", "stem (2).ext", ... with the
// number before the last extension ("notes (1)" for a name without one, ".profile (1)" for a
// name that only starts with a dot): the first that is not taken.
std::string free_download_name(const std::string& name,
                               const std::function<bool(const std::string&)>& taken);

}  // namespace shell
