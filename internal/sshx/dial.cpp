#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "sshkey/read.h"
#include "sshx/conn.h"
#include "sshx/sshx.h"
#include "sysx/base64.h"
#include "sysx/files.h"

namespace sshx {

const errs::Error ErrDialCanceled = errs::Error::Sentinel("dial canceled");

namespace {

constexpr int connectTimeoutMs = 15000;
// How long the SSH agent has to answer the check that it works.
constexpr int agentAnswerMs = 3000;
// Key exchange and authentication of a hop (not a host-key question, which
// runs outside libssh's wait) get this long, so that a host that accepts TCP
// and never answers cannot hang its caller.
std::atomic<long> handshakeTimeoutSec{60};

std::once_flag initFlag;
void initOnce() {
  std::call_once(initFlag, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ssh_init();
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

std::string homeDirOrEmpty() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  return "0.0.0.0:0";
}

// Shuts a socket down both ways once the dial is cancelled, which wakes
// whatever waits on it (a connect in progress, libssh's poll). It keeps a
// descriptor of its own, so that it never shuts another socket that took the
// number of one libssh has closed.
class CancelGuard {
 public:
  CancelGuard(const std::stop_token& cancel, int fd) {
    if (!cancel.stop_possible()) return;
    fd_.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (fd_) cut_.emplace(cancel, ShutBoth{fd_.Get()});
  }

 private:
  struct ShutBoth {
    int fd;
    void operator()() const { ::shutdown(fd, SHUT_RDWR); }
  };
  sysx::UniqueFd fd_;
  std::optional<std::stop_callback<ShutBoth>> cut_;  // goes before fd_
};

// Non-blocking TCP connect to host:port, trying each address until the 15 s
// budget is spent. Failure texts follow the platform's words ("connection
// refused", "no route to host", "i/o timeout").
errs::Result<sysx::UniqueFd> tcpConnect(const Target& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(t.Port);
  int gai = ::getaddrinfo(t.Address.c_str(), port.c_str(), &hints, &res);
  if (gai != 0)
    return errs::Fail(errs::Errorf("dial tcp: lookup {}: {}", t.Address,
                                   gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
  std::optional<errs::Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (t.Cancel.stop_requested()) return errs::Fail(ErrDialCanceled);
    const std::string where = fmt::format("dial tcp {}", sockaddrText(ai->ai_addr));
    sysx::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = errs::Error::FromErrno(errno, where + ": socket");
      continue;
    }
    // Keystrokes go out as they come, as OpenSSH's own client sends them.
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CancelGuard guard(t.Cancel, fd.Get());
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = errs::Error::FromErrno(errno, where + ": connect");
      continue;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errs::Fail(errs::Error(where + ": i/o timeout"));
      pollfd p{fd.Get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return errs::Fail(errs::Error(where + ": i/o timeout"));
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return fd;
    last = errs::Error::FromErrno(soerr, where + ": connect");
  }
  return errs::Fail(last ? *last : errs::Error("dial tcp: no address"));
}

PublicKey publicKeyOf(ssh_key k) {
  PublicKey pk;
  const char* name = ssh_key_type_to_char(ssh_key_type(k));
  pk.type = name ? name : "unknown";
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) == SSH_OK && b64) {
    if (auto blob = sysx::FromBase64(b64)) pk.blob = std::move(*blob);
    ssh_string_free_char(b64);
  }
  return pk;
}

// Everything a hop needs, built before any connection is made.
struct HopConfig {
  std::vector<AuthMethod> methods;
  HostKeyCheck check;
};

errs::Result<HopConfig> clientConfig(const Target& t) {
  auto methods = authMethods(t);
  if (!methods) return errs::Fail(methods.error());
  if (methods->empty()) return errs::Fail(errs::Errorf("no authentication method available for {}", t.Address));
  auto check = hostKeyCallback(t.HostKey);
  if (!check) return errs::Fail(check.error());
  return HopConfig{std::move(*methods), std::move(*check)};
}

const char* methodName(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::keyFile:
    case AuthMethod::Kind::agent: return "publickey";
    case AuthMethod::Kind::password: return "password";
    case AuthMethod::Kind::keyboardInteractive: return "keyboard-interactive";
  }
  return "";
}

int methodMask(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::keyFile:
    case AuthMethod::Kind::agent: return SSH_AUTH_METHOD_PUBLICKEY;
    case AuthMethod::Kind::password: return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::keyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

int authKeyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    if (round >= maxKeyboardInteractiveRounds) return SSH_AUTH_DENIED;
    int n = ssh_userauth_kbdint_getnprompts(s);
    std::vector<bool> echo;
    for (int i = 0; i < n; ++i) {
      char e = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &e);
      echo.push_back(e != 0);
    }
    auto answers = staticKeyboardInteractive(password, echo);
    for (int i = 0; i < n; ++i)
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0) return SSH_AUTH_ERROR;
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// Tries the methods in order; each method name at most once, skipping those
// the server does not offer.
errs::Result<> authenticate(ssh_session s, const std::vector<AuthMethod>& methods) {
  int rc = ssh_userauth_none(s, nullptr);
  std::vector<std::string> attempted = {"none"};
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return errs::Fail(sessionError(s));
  std::vector<std::string> triedNames;
  for (const auto& m : methods) {
    const std::string name = methodName(m.kind);
    if (std::find(triedNames.begin(), triedNames.end(), name) != triedNames.end()) continue;
    int offered = ssh_userauth_list(s, nullptr);
    if (!(offered & methodMask(m.kind))) continue;
    triedNames.push_back(name);
    attempted.push_back(name);
    switch (m.kind) {
      case AuthMethod::Kind::keyFile: rc = ssh_userauth_publickey(s, nullptr, m.key.get()); break;
      case AuthMethod::Kind::agent: rc = ssh_userauth_agent(s, nullptr); break;
      case AuthMethod::Kind::password: rc = ssh_userauth_password(s, nullptr, m.secret.c_str()); break;
      case AuthMethod::Kind::keyboardInteractive: rc = authKeyboardInteractive(s, m.secret); break;
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      if (!ssh_is_connected(s)) return errs::Fail(sessionError(s));
    }
    if (rc == SSH_AUTH_PARTIAL) triedNames.clear();  // a further method is asked for
  }
  std::string list;
  for (const auto& a : attempted) list += (list.empty() ? "" : " ") + a;
  return errs::Fail(errs::Errorf("ssh: unable to authenticate, attempted methods [{}], no supported methods remain", list));
}

// Runs key exchange, the host-key check and authentication over fd. On
// success the session is returned; on failure it is freed (and the caller
// keeps or drops fd as told by `fdClosed`).
errs::Result<ssh_session> handshake(int fd, const Target& t, const HopConfig& cfg,
                                    const std::optional<std::string>& remote, bool& fdClosed) {
  fdClosed = false;
  ssh_session s = ssh_new();
  if (!s) return errs::Fail(errs::Error("ssh: out of memory"));
  int off = 0, verbosity = SSH_LOG_NOLOG;
  long timeout = handshakeTimeoutSec.load();
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The host's name is what libssh's own failures name ("Timeout connecting
  // to ..."); the user is set after it, so that no "user@" in an address
  // takes its place.
  ssh_options_set(s, SSH_OPTIONS_HOST, t.Address.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, t.Username.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  auto fail = [&](errs::Error e) -> errs::Result<ssh_session> {
    fdClosed = ssh_get_fd(s) == SSH_INVALID_SOCKET;
    ssh_disconnect(s);
    ssh_free(s);
    return errs::Fail(std::move(e));
  };
  if (ssh_connect(s) != SSH_OK) {
    const errs::Error why = sessionError(s, "connection lost");
    // A host that took the connection and never finished the key exchange in
    // time reads as the timeout it is.
    if (why.Text().starts_with("Timeout"))
      return fail(errs::Errorf("ssh: handshake failed: {}: i/o timeout", why));
    return fail(errs::Errorf("ssh: handshake failed: {}", why));
  }
  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s, &server) != SSH_OK) return fail(errs::Error("ssh: handshake failed: no host key"));
  PublicKey pk = publicKeyOf(server);
  ssh_key_free(server);
  t.report(StageVerify, Fingerprint(pk));
  if (auto r = cfg.check(t.addr(), remote, pk); !r) return fail(errs::Errorf("ssh: handshake failed: {}", r.error()));
  if (auto r = authenticate(s, cfg.methods); !r) return fail(r.error());
  return s;
}

errs::Result<std::shared_ptr<Conn>> dial(const Target& t);

errs::Result<std::shared_ptr<Conn>> dialDirect(const Target& t, const HopConfig& cfg) {
  t.report(StageConnect, t.addr());
  auto fd = tcpConnect(t);
  if (!fd) return errs::Fail(errs::Errorf("dial {}: {}", t.addr(), fd.error()));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::optional<std::string> remote;
  if (::getpeername(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    remote = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  bool closed = false;
  std::optional<CancelGuard> guard(std::in_place, t.Cancel, fd->Get());
  auto s = handshake(fd->Get(), t, cfg, remote, closed);
  guard.reset();
  if (!s) {
    if (closed) (void)fd->Release();
    return errs::Fail(errs::Errorf("dial {}: {}", t.addr(), s.error()));
  }
  auto c = std::make_shared<Conn>(*s, std::move(*fd), nullptr);
  c->start();
  t.report(StageAuth, t.Username);
  return c;
}

errs::Result<std::shared_ptr<Conn>> dialJump(const Target& t, const HopConfig& cfg) {
  Target j = *t.Jump;
  if (!j.HostKey) j.HostKey = t.HostKey;
  if (!j.Cancel.stop_possible()) j.Cancel = t.Cancel;
  j.Progress = t.Progress;
  t.report(StageJump, j.addr());
  auto outer = dial(j);
  if (!outer) return errs::Fail(errs::Errorf("jump host: {}", outer.error()));
  std::shared_ptr<Conn> jc = *outer;
  // Cancelling closes the jump connection: that ends a channel open still
  // waiting for its answer, and the relay under the handshake below.
  std::optional<std::stop_callback<std::function<void()>>> cut;
  if (t.Cancel.stop_possible()) cut.emplace(t.Cancel, std::function<void()>([jc] { jc->close(); }));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    auto e = errs::Error::FromErrno(errno, "socketpair");
    jc->close();
    return errs::Fail(errs::Errorf("tunnel to {}: {}", t.addr(), e));
  }
  sysx::UniqueFd inner(sv[0]);
  auto far = std::make_shared<sysx::UniqueFd>(sv[1]);
  ssh_channel ch = nullptr;
  const std::string host = t.Address;
  const int port = t.Port;
  Conn* jcp = jc.get();
  auto opened = jc->await<bool>([&ch, far, host, port, jcp](ssh_session s) -> std::optional<errs::Result<bool>> {
    if (!ch) ch = ssh_channel_new(s);
    if (!ch) return errs::Result<bool>(errs::Fail(sessionError(s)));
    int rc = ssh_channel_open_forward(ch, host.c_str(), port, "0.0.0.0", 0);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto refused = channelRefusal(s);
      auto e = refused ? *refused : sessionError(s, "channel open failed");
      ssh_channel_free(ch);
      ch = nullptr;
      return errs::Result<bool>(errs::Fail(e));
    }
    // The relay owns the channel from here on.
    ssh_channel open = ch;
    ch = nullptr;
    jcp->add(makeRelay(open, std::move(*far), {}));
    return errs::Result<bool>(true);
  });
  if (!opened) {
    jc->close();
    return errs::Fail(errs::Errorf("tunnel to {}: {}", t.addr(), opened.error()));
  }
  t.report(StageConnect, t.addr());
  bool closed = false;
  auto s = handshake(inner.Get(), t, cfg, std::nullopt, closed);
  if (!s) {
    if (closed) (void)inner.Release();
    inner.Reset();
    jc->close();
    return errs::Fail(errs::Errorf("handshake with {}: {}", t.addr(), s.error()));
  }
  cut.reset();
  auto c = std::make_shared<Conn>(*s, std::move(inner), std::move(jc));
  c->start();
  t.report(StageAuth, t.Username);
  return c;
}

errs::Result<std::shared_ptr<Conn>> dial(const Target& t) {
  auto cfg = clientConfig(t);
  if (!cfg) return errs::Fail(cfg.error());
  if (t.Jump) return dialJump(t, *cfg);
  return dialDirect(t, *cfg);
}

}  // namespace

std::string Target::addr() const {
  if (Address.find(':') != std::string::npos) return fmt::format("[{}]:{}", Address, Port);
  return fmt::format("{}:{}", Address, Port);
}

void Target::report(Stage stage, const std::string& detail) const {
  if (Progress) Progress(stage, detail);
}

void SetHandshakeTimeoutForTesting(long seconds) { handshakeTimeoutSec = seconds; }

errs::Result<std::string> ExpandPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home = homeDirOrEmpty();
  if (home.empty()) return errs::Fail(errs::Error("$HOME is not defined"));
  std::filesystem::path p = std::filesystem::path(home) / ("./" + path.substr(1));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

errs::Result<std::shared_ptr<ssh_key_struct>> loadKey(const Target& t) {
  initOnce();
  auto path = ExpandPath(t.KeyPath);
  if (!path) return errs::Fail(path.error());
  // OpenSSH refuses key files over 1 MiB too.
  auto read = sysx::ReadFile(*path, 1 << 20);
  if (!read) return errs::Fail(errs::Errorf("read key: {}", read.error()));
  const std::string text = std::move(*read);
  // Whether the key needs a passphrase is learnt from its armour: nothing is
  // derived before one is at hand.
  auto found = sshkey::FindPrivate(text);
  if (!found) return errs::Fail(errs::Errorf("parse key {}: {}", *path, errs::Error("ssh: no key found")));
  if (!found->encrypted) return found->key;
  // libssh crashes decrypting a key under an AEAD cipher, and would spend
  // minutes on a huge number of KDF rounds: such keys are refused before a
  // passphrase is asked for.
  if (found->refusal) return errs::Fail(errs::Errorf("unlock key {}: {}", *path, *found->refusal));
  std::string pass = t.KeyPassphrase;
  if (pass.empty()) {
    if (!t.AskKeyPassphrase)
      return errs::Fail(errs::Errorf("key {} is encrypted and no passphrase is available", *path));
    auto asked = t.AskKeyPassphrase(*path);
    if (!asked) return errs::Fail(asked.error());
    pass = std::move(*asked);
  }
  auto key = sshkey::Unlock(*found, pass);
  if (key) return std::move(*key);
  return errs::Fail(errs::Errorf("unlock key {}: {}", *path, errs::Error("decryption failed: wrong passphrase or corrupt key")));
}

errs::Result<> dialAgent() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (!sock || !*sock) return errs::Fail(errs::Error("no ssh agent"));
  // Non-blocking: an agent that hangs with its queue full refuses at once
  // instead of holding the dial.
  sysx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errs::Fail(errs::Error::FromErrno(errno, "dial unix", sock));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(sock) >= sizeof a.sun_path) return errs::Fail(errs::Error::FromErrno(ENAMETOOLONG, "dial unix", sock));
  std::strcpy(a.sun_path, sock);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return errs::Fail(errs::Error::FromErrno(errno, "dial unix", sock));
  // The library later talks to the agent with no time limit, so one that
  // takes the connection and never answers would hold the dial for good:
  // it must answer a request for its identities within a few seconds.
  static constexpr char request[] = {0, 0, 0, 1, 11};  // SSH_AGENTC_REQUEST_IDENTITIES
  if (::send(fd.Get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
    return errs::Fail(errs::Error::FromErrno(errno, "write unix", sock));
  pollfd p{fd.Get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, agentAnswerMs)) < 0 && errno == EINTR) {
  }
  char reply[5];
  if (n <= 0 || ::recv(fd.Get(), reply, sizeof reply, 0) <= 0)
    return errs::Fail(errs::Errorf("ssh agent at {} does not answer", sock));
  return {};
}

std::vector<std::string> staticKeyboardInteractive(const std::string& password, const std::vector<bool>& echo) {
  std::vector<std::string> out;
  for (bool e : echo) out.push_back(e ? "" : password);
  return out;
}

errs::Result<std::vector<AuthMethod>> authMethods(const Target& t) {
  std::vector<AuthMethod> m;
  if (!t.KeyPath.empty()) {
    auto k = loadKey(t);
    if (!k) return errs::Fail(k.error());
    m.push_back({AuthMethod::Kind::keyFile, std::move(*k), {}});
  }
  if (dialAgent()) m.push_back({AuthMethod::Kind::agent, nullptr, {}});
  if (!t.Password.empty()) {
    m.push_back({AuthMethod::Kind::password, nullptr, t.Password});
    m.push_back({AuthMethod::Kind::keyboardInteractive, nullptr, t.Password});
  }
  return m;
}

errs::Result<std::shared_ptr<Client>> Dial(const Target& t) {
  initOnce();
  auto c = dial(t);
  // Cancelled: whatever the dial ran into was the cut, and a connection that
  // came up meanwhile may already be shut.
  if (t.Cancel.stop_requested()) {
    if (c) (*c)->close();
    return errs::Fail(ErrDialCanceled);
  }
  if (!c) return errs::Fail(c.error());
  return std::make_shared<Client>(std::move(*c));
}

}  // namespace sshx
