/*
 * File helpers over POSIX calls: capped reads of regular files, folder creation, line appends, and
 * whole-file replacement through a flushed temporary file and a rename. The write, fsync and
 * rename used in replacement go through one process-wide table that tests can overwrite; a swap
 * affects every later call until it is put back. ReplaceFile writes the temporary, sets its mode,
 * flushes and closes it, renames it over the target, and then flushes the folder. Any failure
 * after the temporary exists removes it before the target is touched. Errors carry the operation,
 * the path and, where there is one, the errno.
 */
#include "sysx/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace sysx {

FileOps& PlatformFileOps() {
  // Built once on first use; the returned reference is what tests assign into.
  static FileOps ops{::write, ::fsync, ::rename};
  return ops;
}

namespace {

uint32_t randomNumber() {
  // sodium_init runs once, and randombytes_random needs it first.
  static const bool ready = sodium_init() >= 0;
  if (!ready) abort();  // libsodium cannot work at all
  return randombytes_random();
}

// Wording for error messages about files that are not regular.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

template <class Buf>
errs::Result<Buf> readCapped(const std::string& path, size_t cap) {
  // Opening first refuses folders, FIFOs and devices before any size is trusted.
  auto fd = OpenRegular(path);
  if (!fd) return errs::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return errs::Fail(errs::Error::FromErrno(errno, "stat", path));
  const auto tooLarge = [&] {
    return errs::Fail(
        errs::Error::FromErrno(EFBIG, "read", path).Wrap(fmt::format("read {}: larger than {} bytes", path, cap)));
  };
  // A file already larger than cap fails without reading.
  if (static_cast<uint64_t>(st.st_size) > cap) return tooLarge();
  // Room for the whole file at once, so the buffer never moves (and leaves
  // copies of its bytes behind) while the file keeps its size.
  Buf out;
  // The extra byte shows growth. With cap 10 and a 4-byte file, the buffer is 5 and the read ends
  // at 4. If the file grew, got reaches 5, the buffer grows to min(11, 5+2+4096) = 11, and once
  // got passes 10 the read stops as too large.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  const auto wipe = [&] {
    // Bytes read so far are zeroed before the buffer is given up on failure.
    if (!out.empty()) sodium_memzero(out.data(), out.size());
  };
  for (;;) {
    if (got == out.size()) {
      if (got > cap) break;
      out.resize(std::min(cap + 1, got + got / 2 + 4096));
    }
    const ssize_t n = ::read(fd->Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // An interrupted read is retried without losing progress.
      if (errno == EINTR) continue;
      const int e = errno;
      wipe();
      return errs::Fail(errs::Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) {
    wipe();
    return tooLarge();
  }
  // Trims the spare capacity, so the result is exactly the bytes read.
  out.resize(got);
  return out;
}

// Writes all of data through the swappable write, retrying short writes and
// interruptions; 0 or the errno.
int writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Goes through the swappable write so tests can inject failures into ReplaceFile.
    const ssize_t n = PlatformFileOps().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: never spin
    data = data.subspan(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// Trailing slashes are dropped before and after the cut. "/a/b/" gives "/a", "/a" gives "/", "a"
// gives ".", "a//b" gives "a", and "//" gives "/".
std::string ParentOf(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  p = p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? "/" : std::string(p);
}

// Creates missing parents first, from the top down, each with the same mode as passed to mkdir. An
// existing folder succeeds; an existing file fails with ENOTDIR.
errs::Result<> MakeFolders(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::Fail(errs::Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  // Recursion stops at "." or "/", or when ParentOf can shorten no further.
  if (const std::string parent = ParentOf(dir); parent != dir && parent != "." && parent != "/")
    if (auto r = MakeFolders(parent, mode); !r) return r;
  // EEXIST is tolerated for a folder that appears between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return errs::Fail(errs::Error::FromErrno(errno, "mkdir", dir));
  return {};
}

errs::Result<UniqueFd> OpenRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; the type
  // check below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errs::Fail(errs::Error::FromErrno(errno, "stat", path));
  // Folders are reported with EISDIR so callers can test for it; other kinds get an error with no
  // errno.
  if (!S_ISREG(st.st_mode) && S_ISDIR(st.st_mode))  // still testable as EISDIR
    return errs::Fail(errs::Error::FromErrno(EISDIR, "read", path)
                          .Wrap(fmt::format("open {}: not a regular file ({})", path, kindOf(st.st_mode))));
  if (!S_ISREG(st.st_mode))
    return errs::Fail(errs::Error(fmt::format("open {}: not a regular file ({})", path, kindOf(st.st_mode))));
  return fd;
}

// Appends line plus a newline in one write, first adding a newline if the file's last byte is not
// one. An empty file, or one whose last byte cannot be read, gets no leading newline.
errs::Result<> AppendLine(int fd, const std::string& path, std::string_view line) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errs::Fail(errs::Error::FromErrno(errno, "stat", path));
  std::string buf;
  buf.reserve(line.size() + 2);
  if (char last = '\n'; st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    buf.push_back('\n');
  buf.append(line);
  buf.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(buf.size())) return {};
  // A short write counts as failure too, with its byte counts in the message.
  errs::Error err = n < 0 ? errs::Error::FromErrno(errno, "write", path)
                          : errs::Errorf("write {}: short write ({} of {} bytes)", path, n, buf.size());
  (void)!::ftruncate(fd, st.st_size);
  return errs::Fail(err);
}

errs::Result<std::string> ReadFile(const std::string& path, size_t cap) { return readCapped<std::string>(path, cap); }

errs::Result<std::vector<uint8_t>> ReadBytes(const std::string& path, size_t cap) {
  return readCapped<std::vector<uint8_t>>(path, cap);
}

// A fixed name is the target plus suffix, cleared beforehand. Otherwise the name is prefix, a
// random 32-bit number and suffix, tried up to 100 times while names collide.
errs::Result<> ReplaceFile(const std::string& path, std::span<const uint8_t> data, const TempName& temp, mode_t mode) {
  // The temporary file sits beside the target, named from the target's own
  // spelling of its folder.
  const size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string dir = ParentOf(path);

  std::string tmp;
  UniqueFd fd;
  // O_EXCL with O_NOFOLLOW means an existing file or symlink at the temporary name is never opened
  // or followed.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (temp.fixed) {
    tmp = path + temp.suffix;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      return errs::Fail(errs::Error::FromErrno(errno, "remove", tmp));
    fd.Reset(::open(tmp.c_str(), flags, 0600));
    if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "open", tmp));
  } else {
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
      tmp = fmt::format("{}{}{}{}", prefix, temp.prefix, randomNumber(), temp.suffix);
      fd.Reset(::open(tmp.c_str(), flags, 0600));
      // Only a name collision leads to another try; any other open error ends at once.
      if (!fd && errno != EEXIST) return errs::Fail(errs::Error::FromErrno(errno, "open", tmp));
    }
    if (!fd) return errs::Fail(errs::Error::FromErrno(EEXIST, "open", tmp));
  }

  // From here on every failure removes the temporary file.
  const auto abandon = [&](int e, const char* op) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return errs::Fail(errs::Error::FromErrno(e, op, tmp));
  };
  if (int e = writeAll(fd.Get(), data); e != 0) return abandon(e, "write");
  // Set on the descriptor: the mode asked of open() was narrowed by the umask.
  if (::fchmod(fd.Get(), mode) != 0) return abandon(errno, "chmod");
  // The data is on disk before the rename, so the target is only ever replaced by complete
  // content.
  if (PlatformFileOps().fsync(fd.Get()) != 0) return abandon(errno, "sync");
  if (::close(fd.Release()) != 0) return abandon(errno, "close");
  // If the rename fails, the temporary is removed and the target keeps its old content; the
  // message names both paths.
  if (PlatformFileOps().rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errs::Fail(errs::Error::FromErrno(e, "rename", tmp + " " + path));
  }

  // The rename itself reaches the disk with the folder. A file system that
  // cannot flush folders says so with EINVAL; there is nothing more to do.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // By this point the target is already replaced, so a failure here reports only that the rename
  // may not be durable yet.
  if (!d) return errs::Fail(errs::Error::FromErrno(errno, "open", dir));
  if (PlatformFileOps().fsync(d.Get()) != 0) {
    if (const int e = errno; e != EINVAL && e != ENOTSUP) return errs::Fail(errs::Error::FromErrno(e, "sync", dir));
  }
  return {};
}

errs::Result<> ReplaceFile(const std::string& path, std::string_view data, const TempName& temp, mode_t mode) {
  return ReplaceFile(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), temp, mode);
}

}  // namespace sysx
