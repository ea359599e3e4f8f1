/*
 * Lists a directory on this machine in two passes: readdir collects names and d_type, the names
 * are sorted bytewise, then fstatat on the open directory fills each Entry. Working relative to
 * the directory's descriptor keeps every stat on the folder that was opened. Home reads HOME and
 * refuses it when it is unset or empty.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "fsx/fsx.h"

namespace fsx {

namespace {

Time toTime(const struct timespec& ts) {
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

errs::Result<std::string> Local::Home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errs::Fail(errs::Error("$HOME is not defined"));
  return std::string(home);
}

errs::Result<std::vector<Entry>> Local::ReadDir(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return errs::Fail(ok.error());
  // O_DIRECTORY makes a non-folder fail here with ENOTDIR; open follows a link to a folder, so
  // linkdir lists its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  // When fdopendir fails the descriptor is still ours to close; errno is saved first because close
  // may change it.
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return errs::Fail(errs::Error::FromErrno(e, "open", path));
  }

  struct Raw {
    std::string name;
    unsigned char type;
  };
  std::vector<Raw> raw;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared beforehand to tell
    // the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return errs::Fail(errs::Error::FromErrno(errno, "readdirent", path));
      break;
    }
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    raw.push_back(Raw{std::string(n), d->d_type});
  }
  std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.name < b.name; });

  std::vector<Entry> out;
  out.reserve(raw.size());
  const int dfd = ::dirfd(dir.get());
  for (const Raw& r : raw) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself; an entry deleted since readdir is left out.
    if (::fstatat(dfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Entry e;
    e.Name = r.name;
    e.Size = st.st_size;
    e.ModTime = toTime(st.st_mtim);
    e.Mode = modeString(st.st_mode);
    e.Link = S_ISLNK(st.st_mode);
    // A known d_type saves a stat of the type; DT_UNKNOWN falls back to the mode from fstatat.
    e.IsDir = r.type == DT_UNKNOWN ? S_ISDIR(st.st_mode) : r.type == DT_DIR;
    if (e.Link) {
      struct stat target {};
      // A second fstatat follows the link. When the target is missing, IsDir stays false, because
      // a link's own type is not a folder.
      if (::fstatat(dfd, r.name.c_str(), &target, 0) == 0) e.IsDir = S_ISDIR(target.st_mode);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace fsx
