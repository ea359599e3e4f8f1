/*
 * Shared helpers for journal files on disk. They cover compact JSON text, the ".enc" name of a
 * sealed file, local and UTC time stamps, and removing a plain file once its sealed copy exists.
 * They also rename an unreadable file aside under a free name and split input into lines, from a
 * descriptor or from text in memory. Both line readers strip a trailing carriage return, refuse
 * lines longer than maxLine, and stop early when the callback returns false.
 */
#include "journal/files.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "model/time.h"
#include "sysx/files.h"

namespace journal {

std::string Compact(const nlohmann::ordered_json& j) {
  // An indent of -1 gives one line with no newlines; invalid UTF-8 is replaced rather than thrown
  // on.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string sealedPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "a.d/log" gives "a.d/log.enc", while
  // "dir/log.jsonl" gives "dir/log.enc".
  if (dot == std::string::npos || dot < base) return path + ".enc";
  return path.substr(0, dot) + ".enc";
}

std::string nowRFC3339() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  // tm_gmtoff is the local offset in seconds, so the stamp carries the local zone rather than UTC.
  return model::Time::FromUnix(ts.tv_sec, ts.tv_nsec, static_cast<int32_t>(tm.tm_gmtoff)).Format();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

errs::Result<> removeIfThere(const std::string& path) {
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errs::Fail(errs::Error::FromErrno(errno, "remove", path));
  return {};
}

// keep turns false only when seal ran and failed; the plain file is then left in place and the
// error returned.
errs::Result<> moveIntoSealed(const std::string& plain, bool missing, const std::function<errs::Result<>()>& seal,
                              bool& keep) {
  keep = true;
  if (missing) {
    if (auto r = seal(); !r) {
      keep = false;
      return r;
    }
  }
  return removeIfThere(plain);
}

std::string utcStamp() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

errs::Result<std::string> setAside(const std::string& path) {
  const std::string base = path + ".unreadable-" + utcStamp();
  auto taken = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::string target = base;
  // lstat counts even a dangling symlink as taken; names go base, base-2, base-3 until one is
  // free.
  for (int n = 2; taken(target); ++n) target = fmt::format("{}-{}", base, n);
  if (sysx::PlatformFileOps().rename(path.c_str(), target.c_str()) != 0)
    return errs::Fail(errs::Error::FromErrno(errno, "rename", path));
  return target;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

errs::Result<> forEachLine(int fd, const std::string& path, const std::function<bool(std::string_view)>& fn) {
  std::string buf;
  buf.reserve(64 * 1024);
  std::vector<char> chunk(64 * 1024);
  auto line = [](const char* p, size_t n) {
    if (n > 0 && p[n - 1] == '\r') --n;
    return std::string_view(p, n);
  };
  for (;;) {
    size_t start = 0;
    for (;;) {
      const char* base = buf.data() + start;
      auto* nl = static_cast<const char*>(memchr(base, '\n', buf.size() - start));
      if (nl == nullptr) break;
      size_t n = static_cast<size_t>(nl - base);
      // The newline counts towards maxLine.
      if (n + 1 > maxLine) return errs::Fail(errs::Error("line is longer than 1 MiB"));
      if (!fn(line(base, n))) return {};
      start += n + 1;
    }
    // Drops the lines already handed over, so a partial line moves to the front before the next
    // read.
    buf.erase(0, start);
    // A partial line this long can only grow, so it is refused before reading more.
    if (buf.size() >= maxLine) return errs::Fail(errs::Error("line is longer than 1 MiB"));
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) {
      // The last line may lack a newline; the callback's answer no longer matters here.
      if (!buf.empty()) fn(line(buf.data(), buf.size()));
      return {};
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
}

errs::Result<> forEachLineIn(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t n = nl == std::string_view::npos ? text.size() : nl;
    if (n + 1 > maxLine) return errs::Fail(errs::Error("line is longer than 1 MiB"));
    std::string_view line = text.substr(0, n);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After a final "\n" the text is empty, so no empty extra line is passed.
    if (!fn(line) || nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace journal
