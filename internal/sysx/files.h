// File helpers shared by the modules that write files of their own. Each
// returns 0 or the errno of the step that failed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace sysx {

// Creates dir and every missing folder above it with the given mode; folders
// that exist keep theirs. On failure *failed names the folder that failed.
inline int mkdir_all(const std::string& dir, mode_t mode, std::string* failed = nullptr) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (failed) *failed = dir;
    return ENOTDIR;
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (int e = mkdir_all(parent.substr(0, slash), mode, failed); e != 0) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    if (failed) *failed = dir;
    return errno;
  }
  return 0;
}

// Writes all of data, retrying short writes and interruptions.
inline int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads the whole file at path into out (any container of bytes or chars).
// On failure *op names the step ("open" or "read").
template <class Buf>
int read_file(const std::string& path, Buf& out, const char** op = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (op) *op = "open";
    return errno;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      if (op) *op = "read";
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return 0;
}

}  // namespace sysx
