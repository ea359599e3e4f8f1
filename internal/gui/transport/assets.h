// The page's files, built into the executable by the embedding step of this
// folder's CMakeLists.txt (a generated table of byte arrays).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace gui::assets {

struct File {
  const char* name;  // path under the page folder, e.g. "index.html", "vendor/xterm.js"
  const unsigned char* data;
  std::size_t size;

  std::string_view path() const { return name; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every file, sorted by name.
std::span<const File> all();
// The file of that name, or null.
const File* find(std::string_view name);
// True when some file lies under the folder `name` ("" is the root).
bool isDir(std::string_view name);

namespace detail {
extern const File files[];
extern const std::size_t fileCount;
}  // namespace detail

}  // namespace gui::assets
