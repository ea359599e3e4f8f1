// Interactive shells on a PTY and one-off commands, each on a session channel
// of an authenticated client. Neither closes the client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "sshx/sshx.h"

namespace sshx {

// "io: read/write on closed pipe": writing to a closed stream.
extern const errs::Error ErrClosedPipe;
// "run canceled": a Run whose stop token was triggered.
extern const errs::Error ErrRunCanceled;

// Receives the shell's standard output and standard error, chunk by chunk, on
// the connection's thread. It may block (that holds back the whole connection).
using OutputFunc = std::function<void(std::string_view chunk)>;

struct ShellState;

// One interactive shell. Write, Resize and Close are serialised by the
// stream's lock; Wait takes no lock and may run on a thread of its own.
class Stream {
 public:
  Stream(std::shared_ptr<Conn> conn, std::shared_ptr<ShellState> st, bool pty);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes all of data to the shell's input, waiting for the flow-control
  // window when needed; Close aborts such a wait (ErrClosedPipe).
  errs::Result<size_t> Write(std::string_view data);
  // Window change; nothing is sent for a closed stream, a stream without a PTY
  // or a size of 0 or less.
  errs::Result<> Resize(int rows, int cols);
  // Returns once the shell has ended, whatever its exit status; a failure only
  // when the connection was lost.
  errs::Result<> Wait();
  // Ends the input and closes the session channel; idempotent.
  errs::Result<> Close();
  bool HasPTY() const { return pty_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ShellState> st_;
  const bool pty_;
  std::mutex mu_;
  bool closed_ = false;
};

// The terminal asked for every shell: type, and size when rows or cols <= 0.
inline constexpr const char* termType = "xterm-256color";
inline constexpr int defaultRows = 24;
inline constexpr int defaultCols = 80;

// Opens a session, sends env (refusals ignored), asks for a PTY (a refusal is
// not a failure: HasPTY is false), starts the shell and types startup + "\n"
// when startup is not empty. Failures: "open session: %w", "start shell: %w".
errs::Result<std::unique_ptr<Stream>> OpenShell(Client& client, OutputFunc out, int rows, int cols,
                                                const std::string& startup,
                                                const std::map<std::string, std::string>& env);

// The outcome of one command.
struct RunResult {
  std::string output;          // standard output and standard error, in arrival order
  std::optional<errs::Error> error;  // none for exit status 0
  std::optional<int> exitStatus;     // when the server sent one
};

// Runs command on a new session channel (no PTY, no environment) and collects
// its output. A stop request closes the channel at once and ends the run with
// ErrRunCanceled (the output gathered so far is kept).
RunResult Run(Client& client, const std::string& command, std::stop_token stop = {});

}  // namespace sshx
