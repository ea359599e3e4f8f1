// The file toolkit every module writes and reads its own files through:
// folders, whole-file reads with a size cap and atomic replacement. Failures
// carry the errno of the step that failed, as "<step> <path>: <reason>".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sysx/fd.h"

namespace sysx {

// The folder part of a path: "." when it has none, "/" for a name in the root.
std::string ParentOf(const std::string& path);

// Creates dir and every missing folder above it with the given mode; folders
// that exist keep theirs. A failure names the folder that failed:
// "mkdir <folder>: <reason>" (ENOTDIR when a file stands in the way).
errs::Result<> MakeFolders(const std::string& dir, mode_t mode = 0700);

// Opens path for reading when it is a regular file. The open never waits for a
// FIFO's writer; anything but a regular file (a FIFO, a device, a folder, a
// socket) is refused as "open <path>: not a regular file (...)".
errs::Result<UniqueFd> OpenRegular(const std::string& path);

// The whole regular file at path (see openRegular), at most cap bytes: a
// larger file fails with EFBIG as "read <path>: larger than <cap> bytes".
errs::Result<std::string> ReadFile(const std::string& path, size_t cap);
errs::Result<std::vector<uint8_t>> ReadBytes(const std::string& path, size_t cap);

// Appends line and a line feed, in one write, to the file open at fd for
// reading and appending; when the file does not end with a line feed (its
// last line written by hand, or by another program), a line feed goes first,
// so that line is a line of its own and the last one stays whole. A write
// that fails or is cut short (a full disk) cuts the file back to its size
// before it, so no half line is left. path names the file in failures.
errs::Result<> AppendLine(int fd, const std::string& path, std::string_view line);

// The name of the temporary file that a replacement writes first, in the
// target's folder.
struct TempName {
  std::string prefix;
  std::string suffix;
  bool fixed = false;

  // prefix + a fresh random number + suffix, created exclusively (another try
  // with another number when the name is taken).
  static TempName Random(std::string prefix, std::string suffix) {
    return TempName{std::move(prefix), std::move(suffix), false};
  }
  // The target's own name + suffix ("vault.enc.tmp"): whatever stands there (a
  // file, a link) is removed before the name is created exclusively.
  static TempName TargetPlus(std::string suffix) { return TempName{{}, std::move(suffix), true}; }
};

// Replaces the file at path with data: the temporary file is created
// exclusively (never through a link), written in full, given the mode (0600
// unless another is asked for), forced to disk, closed and renamed over path,
// and then the folder is forced to disk too. Every failure is returned, and the temporary file is gone after any of
// them; the target is untouched unless the rename happened, which only the
// last step ("sync <folder>") can fail after. The folder must exist (see
// makeFolders).
errs::Result<> ReplaceFile(const std::string& path, std::span<const uint8_t> data, const TempName& temp,
                           mode_t mode = 0600);
errs::Result<> ReplaceFile(const std::string& path, std::string_view data, const TempName& temp,
                           mode_t mode = 0600);

// The system calls replaceFile goes through for its data, its flushes (file
// and folder) and its rename. Tests swap them to watch or fail one step, and
// put the saved set back.
struct FileOps {
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FileOps& PlatformFileOps();

}  // namespace sysx
