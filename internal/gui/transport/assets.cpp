/*
 * Looks up the embedded page files by binary search, so the table must stay sorted by path. find
 * needs an exact match; isDir looks for the first path at or after the folder name plus a slash
 * and checks that it starts with that prefix.
 */
#include "gui/transport/assets.h"

#include <algorithm>
#include <string>

namespace gui::assets {

std::span<const File> all() { return {detail::files, detail::fileCount}; }

const File* find(std::string_view name) {
  auto files = all();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.path() < n; });
  if (it == files.end() || it->path() != name) return nullptr;
  return &*it;
}

bool isDir(std::string_view name) {
  // The empty name is the root, which counts as a folder without any search.
  if (name.empty()) return true;
  std::string prefix(name);
  prefix += '/';
  auto files = all();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const File& f, std::string_view n) { return f.path() < n; });
  return it != files.end() && it->path().starts_with(prefix);
}

}  // namespace gui::assets
