// Interactive shells on a PTY and one-off commands, each on a session channel
// of an authenticated client. Neither closes the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sshx/capped.h"
#include "sshx/sshx.h"

namespace sshx {

// "io: read/write on closed pipe": writing to a closed stream.
extern const errs::Error ErrClosedPipe;
// "run canceled": a Run whose stop token was triggered.
extern const errs::Error ErrRunCanceled;
// "shell channel write failed": the shell's input could not be written; the
// stream has ended.
extern const errs::Error ErrWriteFailed;

// Asks a shell to offer its held output again. Callable from any thread at any
// time, also after the stream was closed or destroyed (it then does nothing).
using ResumeFunc = std::function<void()>;

// Receives the shell's standard output and standard error, in the order they
// arrived, on the connection's thread. It must not block: it takes what it
// can from the front of chunk and returns how much it took. When it took less
// than all of chunk, the shell offers nothing more until resume (or
// Stream::Resume) is called, and then offers the rest again first; the sink
// arranges for that call once it has room, from whatever thread. Meanwhile
// the output waits in the SSH library's channel buffer and, once the channel's
// flow-control window is used up, the remote program waits for the sink: the
// connection's other channels go on.
using OutputFunc = std::function<size_t(std::string_view chunk, const ResumeFunc& resume)>;

// Told once how a shell ended (see Stream::Wait): no failure, or the one that
// ended it.
using EndFunc = std::function<void(const std::optional<errs::Error>& err)>;

// How much input Stream::Input lets wait before it asks its caller to hold
// back.
inline constexpr size_t inputLimit = 1 << 20;

struct ShellState;

// One interactive shell. Write, Resize and Close are serialised by the
// stream's lock; Input, PostResize, OnEnd, Wait and Resume take no lock and
// may run on any thread (Input from one thread at a time).
class Stream {
 public:
  Stream(std::shared_ptr<Conn> conn, std::shared_ptr<ShellState> st, bool pty);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes all of data to the shell's input, waiting for the flow-control
  // window when needed; Close aborts such a wait (ErrClosedPipe).
  errs::Result<size_t> Write(std::string_view data);
  // Queues data for the shell's input, behind what waits already, and returns
  // at once; the connection's thread writes it as the flow-control window
  // allows. True while less than inputLimit bytes of it wait; false once that
  // much waits: room is then called once, from the connection's thread, as
  // soon as less waits again or the stream has ended. Input after Close goes
  // nowhere. A write that fails ends the stream with ErrWriteFailed.
  bool Input(std::string data, ResumeFunc room);
  // Window change; nothing is sent for a closed stream, a stream without a PTY
  // or a size of 0 or less.
  errs::Result<> Resize(int rows, int cols);
  // The same without waiting for it to be sent; a failure is not reported.
  void PostResize(int rows, int cols);
  // Lends the connection's thread to w: from its next turn the thread waits
  // through w, until the connection's loop ends. So whatever w serves runs on
  // the thread that owns the shell (no hand-over between threads on the way
  // of a keystroke and its echo). False when the connection is gone.
  bool LendThread(std::shared_ptr<Waiter> w);
  // The sink has room again: the output it left is offered again (see
  // OutputFunc). Harmless at any time.
  void Resume();
  // Returns once the shell has ended, whatever its exit status, and the sink
  // has taken all of its output; or once the stream was closed. A failure only
  // when the connection was lost or an Input write failed.
  errs::Result<> Wait();
  // Calls fn once, when Wait would return, with Wait's failure if any: from
  // the connection's thread, a closing thread, or this one when the shell has
  // ended already. fn must not block. Replaces an earlier fn.
  void OnEnd(EndFunc fn);
  // Ends the input and closes the session channel (output not yet taken is
  // dropped); idempotent.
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
// when startup is not empty. out gets the output from its first byte on; a
// sink that queues for a WebSocket session is
//   [ws](std::string_view chunk, const ResumeFunc& resume) { return ws->offer(chunk, resume); }
// Failures: "open session: %w", "start shell: %w".
errs::Result<std::unique_ptr<Stream>> OpenShell(Client& client, OutputFunc out, int rows, int cols,
                                                const std::string& startup,
                                                const std::map<std::string, std::string>& env);

// The outcome of one command.
struct RunResult {
  // Standard output and standard error, in arrival order: all of it, or its
  // start when some was left out (see OutputLimit).
  std::string output;
  std::string outputEnd;  // the end of the output, when some was left out
  uint64_t leftOut = 0;   // bytes read between output and outputEnd and dropped
  std::optional<errs::Error> error;  // none for exit status 0
  std::optional<int> exitStatus;     // when the server sent one
};

// Runs command on a new session channel (no PTY, no environment) and collects
// its output, of which it keeps what limit says (by default all of it): the
// rest is read to the command's end and dropped, so a command that prints
// without end costs no more memory than the limit. A stop request closes the
// channel at once and ends the run with ErrRunCanceled (the output gathered
// so far is kept).
RunResult Run(Client& client, const std::string& command, std::stop_token stop = {}, OutputLimit limit = {});

}  // namespace sshx
