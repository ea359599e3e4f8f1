// SSH connections: dialling a host directly or through a chain of jump hosts,
// with the host-key policy of knownhosts.h and public-key (file or agent),
// password and keyboard-interactive authentication.
//
// A dial runs on the caller's thread. The Client it returns owns its session
// through one connection thread, the only caller of libssh for that session;
// everything else (shells, command runs, tunnels, SFTP) hands its work to that
// thread. Closing a client closes every channel on it and then every jump-host
// connection under it.
#pragma once

#include <libssh/libssh.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sshx/knownhosts.h"
#include "tunnel/transport.h"

namespace sshx {

// Connection stages reported through Target::Progress.
using Stage = std::string_view;
inline constexpr Stage StageJump = "jump";        // before a jump host is dialled; detail: its host:port
inline constexpr Stage StageConnect = "connect";  // before the hop's connection; detail: host:port
inline constexpr Stage StageVerify = "verify";    // host key presented; detail: its fingerprint
inline constexpr Stage StageAuth = "auth";        // authenticated; detail: the user name
inline constexpr Stage StageSession = "session";  // reported by the terminal, not here

using ProgressFunc = std::function<void(Stage stage, const std::string& detail)>;
// Answers the passphrase of a key file (given its expanded path).
using PassphraseFunc = std::function<errs::Result<std::string>(const std::string& path)>;

// "dial canceled": a dial abandoned through Target::Cancel.
extern const errs::Error ErrDialCanceled;

struct Target {
  std::string Address;  // host name or IP literal (IPv6 without brackets)
  int Port = 22;
  std::string Username;
  std::string KeyPath;  // may begin with "~"; empty: no key file
  std::string Password;
  std::string KeyPassphrase;
  PassphraseFunc AskKeyPassphrase;
  bool AgentForwarding = false;  // carried only; never requested
  HostKeyPrompt HostKey;
  std::shared_ptr<const Target> Jump;
  ProgressFunc Progress;
  // A stop request abandons the dial at whatever stage it is (TCP connect,
  // key exchange, authentication, a jump hop or its channel): every
  // connection it has made is shut at once and Dial fails with
  // ErrDialCanceled. Jump hosts dialled for this target share it.
  std::stop_token Cancel;

  // "host:port", the host in brackets when it contains ':'.
  std::string addr() const;
  void report(Stage stage, const std::string& detail) const;
};

// A leading "~" replaced by the home folder, the result normalised.
errs::Result<std::string> ExpandPath(const std::string& path);

// What a connection's thread waits through instead of poll(2) (see
// Stream::LendThread): an event loop of the caller's that the thread serves
// while it waits for its own descriptors.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // As poll(fds, size, -1): returns once one of fds is ready (revents set),
  // with their number, or -1 and errno.
  virtual int wait(std::vector<pollfd>& fds) = 0;
  // The thread waits through this no more (its loop has ended); on the
  // thread, once.
  virtual void released() = 0;
};

class Conn;

// One authenticated connection. Also the transport of tunnels. Its connection
// thread stays inside this module: shells, runs and SFTP (shell.h, sftp.h)
// are the ways to use it.
class Client final : public tunnel::Transport, public tunnel::Closer {
 public:
  explicit Client(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  ~Client() override;

  // Closes the connection and, after it, the jump-host connections under it.
  void Close() override;
  // False once the connection has ended or was closed.
  bool Alive() const;

  // tunnel::Transport: a "direct-tcpip" channel to addr relayed with local;
  // a "tcpip-forward" listener at addr.
  errs::Result<> Dial(const std::string& network, const std::string& addr, sysx::UniqueFd local,
                      tunnel::RelayHooks hooks) override;
  errs::Result<std::unique_ptr<tunnel::Listener>> Listen(const std::string& network,
                                                         const std::string& addr) override;
  void OnEnd(std::function<void(const errs::Error&)> fn) override;

 private:
  friend const std::shared_ptr<Conn>& connOf(const Client& c);
  std::shared_ptr<Conn> conn_;
  std::mutex fwdMu_;
  std::shared_ptr<void> fwd_;  // the listeners of remote forwards
};

// Dials the target (through its jump chain). See the stage order in the
// comment of Target; failures: "dial %s: ...", "jump host: ...",
// "tunnel to %s: ...", "handshake with %s: ...".
errs::Result<std::shared_ptr<Client>> Dial(const Target& t);

// ---- pieces of the dial, exposed for tests ----

// One authentication method in the order they are tried.
struct AuthMethod {
  enum class Kind { keyFile, agent, password, keyboardInteractive };
  Kind kind;
  std::shared_ptr<struct ssh_key_struct> key;  // keyFile
  std::string secret;                          // password, keyboardInteractive
};
errs::Result<std::vector<AuthMethod>> authMethods(const Target& t);
errs::Result<std::shared_ptr<struct ssh_key_struct>> loadKey(const Target& t);
// Checks that SSH_AUTH_SOCK names an agent that accepts a connection and
// answers a request for its identities within 3 seconds.
errs::Result<> dialAgent();
// Answers for one keyboard-interactive round: the password for every hidden
// prompt, "" for every echoed one.
std::vector<std::string> staticKeyboardInteractive(const std::string& password, const std::vector<bool>& echo);
// Key exchange and authentication of each hop are bounded (60 s); tests
// shorten the bound with this.
void SetHandshakeTimeoutForTesting(long seconds);
// Keyboard-interactive rounds answered before giving up.
inline constexpr int maxKeyboardInteractiveRounds = 8;

}  // namespace sshx
