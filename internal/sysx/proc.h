// Child processes and the descriptors they talk through.
//
// Every child started here gets exactly the descriptors it is given as its
// standard input, output and error: all others of this process (listening
// sockets, other tabs' sockets and PTYs, files) are closed in the child before
// it runs the program. A program that cannot be started (no such file, not
// executable, a working folder that cannot be entered) is reported by the
// start itself: the child sends the failure back through a close-on-exec pipe
// before it exits, so nothing that could not start ever looks as if it ran.
//
// A Pty runs one program on a new pseudo-terminal, in a session of its own
// with the terminal as its controlling terminal. Its output is read, its input
// written and its window size set through the PTY's master side; End() stops
// the whole process group. An InterruptibleFd is the descriptor reading and
// writing that a PTY and a serial port share: a read or write blocked in one
// thread can be woken from another, so a descriptor is closed only once
// nobody uses it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sysx/fd.h"

namespace sysx {

// A read or write that Interrupt() woke: "interrupted".
extern const errs::Error errInterrupted;
// The other side is gone: the program and everything holding its terminal
// ended, or the device hung up: "end of input".
extern const errs::Error errEndOfInput;

// Hands the free pages the allocator keeps for itself back to the system,
// where the C library can (glibc); elsewhere it does nothing.
void ReturnFreeMemory();

// The first absolute PATH entry holding an executable regular file `name`;
// empty and relative entries are skipped.
std::optional<std::string> LookPath(std::string_view name);

// This process's environment ("NAME=value" entries) with extra appended; an
// extra entry replaces an inherited one of the same name.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// What to run.
struct Command {
  std::string path;               // the program: a path, or a name looked up on PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is path as given
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working folder; empty: this process's
};

// A descriptor whose blocking reads and writes can be woken from another
// thread. The descriptor is switched to non-blocking mode; reads and writes
// wait in poll, together with a wake-up pipe.
class InterruptibleFd {
 public:
  // Takes fd over. Fails when the wake-up pipe cannot be made.
  static errs::Result<InterruptibleFd> Make(UniqueFd fd);
  InterruptibleFd();
  InterruptibleFd(InterruptibleFd&&) noexcept;
  InterruptibleFd& operator=(InterruptibleFd&&) noexcept;
  ~InterruptibleFd();

  int Fd() const { return fd_.Get(); }
  // Waits for input and reads what there is (at least one byte). Fails with
  // errEndOfInput at the end of input (EOF, EIO, a hang-up once what was
  // buffered has been read), errInterrupted once interrupted, or the read's
  // own failure.
  errs::Result<std::size_t> Read(std::span<char> buf);
  // Writes all of bytes, waiting for room as needed; fails like read, and
  // with errEndOfInput when the other side hangs up while bytes still wait.
  errs::Result<> Write(std::string_view bytes);
  // Writes what fits now without waiting and returns how much that was (0
  // when the device is full); fails like Write.
  errs::Result<std::size_t> TryWrite(std::string_view bytes);
  // Makes every read and write, the ones waiting now and all later ones, fail
  // with errInterrupted. Safe from any thread, any number of times.
  void Interrupt();
  // Closes the descriptor. Only once no other thread reads or writes it.
  void Close();

 private:
  struct Wake;
  UniqueFd fd_;
  std::unique_ptr<Wake> wake_;
};

// A terminal's size in character cells.
struct WinSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

// One program on a pseudo-terminal of its own.
class Pty {
 public:
  // Starts cmd on a new PTY of the given size: the terminal side is its
  // standard input, output and error and, in a new session, its controlling
  // terminal. Fails, with nothing left running, when the PTY cannot be made or
  // the program cannot be started: "fork/exec <path>: <reason>", "chdir
  // <dir>: <reason>", or `exec: "<name>": executable file not found in $PATH`.
  static errs::Result<std::unique_ptr<Pty>> Start(const Command& cmd, WinSize size);
  ~Pty();  // End() with hangupGrace
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The program's process ID, which is also its session and process group.
  pid_t Pid() const { return pid_; }
  // The program that runs (after the PATH look-up).
  const std::string& Program() const { return program_; }

  // The program's output (see InterruptibleFd::Read); errEndOfInput once the
  // program and everything else holding its terminal have ended.
  errs::Result<std::size_t> Read(std::span<char> buf) { return io_.Read(buf); }
  // Input for the program, written whole.
  errs::Result<> Write(std::string_view bytes) { return io_.Write(bytes); }
  // As much input as fits now, without waiting (see InterruptibleFd).
  errs::Result<std::size_t> TryWrite(std::string_view bytes) { return io_.TryWrite(bytes); }
  // Sets the window size (the program gets SIGWINCH).
  errs::Result<> Resize(WinSize size);
  // Wakes a read or write that waits; both fail from then on.
  void Interrupt() { io_.Interrupt(); }

  // Ends the session: interrupts, closes the PTY (the program reads no more
  // of its input, not even what it had not read yet), sends SIGHUP to the
  // program's process group, gives the program up to grace to end by
  // itself, then sends SIGKILL to the group and reaps the program. Call it
  // once no other thread reads or writes (join the reader first); idempotent.
  void End(std::chrono::milliseconds grace = hangupGrace);

  // How long End() waits between SIGHUP and SIGKILL unless told otherwise.
  static constexpr std::chrono::milliseconds hangupGrace{1000};

 private:
  Pty() = default;
  InterruptibleFd io_;
  pid_t pid_ = -1;
  std::string program_;
};

// What a program printed and how it ended.
struct RunOutput {
  int exitStatus = -1;  // the exit status; -1 when a signal ended it
  std::string output;   // standard output and standard error together
};

// Runs cmd with standard input from /dev/null and standard output and error
// into one pipe, in a process group of its own. When it has not ended within
// limit, its process group is killed and the run fails with "<path>: timed
// out after <n> ms". A start failure is returned as Pty::Start words it.
errs::Result<RunOutput> RunForOutput(const Command& cmd, std::chrono::milliseconds limit);

}  // namespace sysx
