// Real OpenSSH peers for tests: an sshd on a loopback port, an ssh-agent, key
// pairs made with ssh-keygen and a throw-away HOME with its own ~/.ssh.
//
// Everything lives in a temporary folder of its own that is removed when the
// fixture object goes away; processes are stopped by their id in destructors.
// Nothing touches the real ~/.ssh, /etc/ssh or the system's accounts.
//
// Typical use (tests run as root, in CI too):
//
//   testsupport::TempHome home;                  // HOME=<tmp>, .ssh/ exists
//   testsupport::KeyPair user = testsupport::KeyPair::Make(home.Dir() / "id");
//   testsupport::Sshd sshd({.authorized = {user.publicLine}});
//   home.TrustHost(sshd);                        // writes [127.0.0.1]:port lines
//   ... dial 127.0.0.1:sshd.Port() as user "root" with key user.privatePath ...
//
// Password and keyboard-interactive logins: sshd checks root's password against
// a copy of /etc/shadow that carries testsupport::rootPassword for root and is
// bind-mounted over /etc/shadow inside a private mount namespace that only this
// sshd sees (with a minimal PAM stack of its own). Root's real password is
// never changed. When mount namespaces are not available, Sshd::PasswordLogins()
// is false and such tests should GTEST_SKIP.
//
// Where mount namespaces are available, every sshd of the fixture also sees an
// empty folder of its own in place of the login user's home folder, so remote
// commands read none of the real start-up files and write nothing there.
//
// Several Sshd instances may run at once (jump chains): each picks a free port.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// The password that fixture servers accept for root when password or
// keyboard-interactive logins are switched on.
inline constexpr const char* rootPassword = "fixture-pass-7Q";

// A temporary folder removed (recursively) on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillot-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Result of running a program to its end.
struct ProcResult {
  int status = -1;     // exit status, or 128+signal
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched on PATH) with extra environment entries ("NAME=value")
// and the given standard input; waits for it.
ProcResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& input = {});

// Whether the process exists and has not ended (a zombie has ended).
bool Running(pid_t pid);
// Waits (up to 5 s) until the process has ended; returns whether it has.
bool WaitEnded(pid_t pid);

// Writes text to a file (mode 0600), replacing it. Throws on failure.
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string ReadFile(const std::filesystem::path& path);

// A user key pair made by ssh-keygen.
struct KeyPair {
  enum class Type { ed25519, rsa, ecdsa };
  std::filesystem::path privatePath;
  std::filesystem::path publicPath;  // privatePath + ".pub"
  std::string publicLine;            // "ssh-ed25519 AAAA... comment" without line feed
  std::string typeName;              // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"
  std::string blobB64;               // second field of the public line
  std::string fingerprint;           // "SHA256:..." as ssh-keygen -l prints it

  // Makes a new pair at path (parent folder must exist). An empty passphrase
  // leaves the private key unencrypted. format "" is OpenSSH's own; "PEM" or
  // "PKCS8" ask ssh-keygen for those encodings.
  static KeyPair Make(const std::filesystem::path& path, Type type = Type::ed25519,
                      const std::string& passphrase = {}, const std::string& format = {});
};

struct SshdOptions {
  std::vector<std::string> authorized{};  // authorized_keys lines
  bool password = false;                // PasswordAuthentication yes (root: rootPassword)
  bool kbdInteractive = false;         // KbdInteractiveAuthentication yes (root: rootPassword)
  bool pubkey = true;                   // PubkeyAuthentication
  bool permitTty = true;               // PermitTTY
  bool forwarding = true;              // AllowTcpForwarding
  // Host key types to generate and serve (ssh-keygen -t names).
  std::vector<std::string> hostKeyTypes = {"ed25519"};
  // Extra sshd_config lines, e.g. "GatewayPorts clientspecified".
  std::vector<std::string> extra{};
};

// One OpenSSH server on 127.0.0.1 at a free port, started in the constructor
// (which throws std::runtime_error when it cannot be started) and stopped in
// the destructor. Forwarding (TCP both ways) is allowed unless switched off; AcceptEnv admits
// LANG, LC_* and QUILLOT_*; the sftp subsystem is internal-sftp.
class Sshd {
 public:
  explicit Sshd(SshdOptions opts = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  // "[127.0.0.1]:port", the known_hosts name of this server.
  std::string KnownHostsName() const;
  // One known_hosts line per host key: "<name> <type> <base64>".
  std::vector<std::string> KnownHostsLines(const std::string& name = {}) const;
  // Host public keys as "type base64" (one per generated type), and fingerprints.
  const std::vector<std::string>& HostPublicKeys() const { return hostPub_; }
  std::vector<std::string> HostFingerprints() const;
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  // sshd's own log (it runs with -e).
  std::string Log() const;
  // Established TCP connections to this server right now (from /proc/net/tcp)
  // whose client is this test's process or one under it.
  int ConnectionCount() const;
  // Waits (up to 10 s) until ConnectionCount() is 0; returns whether it is.
  bool WaitNoConnections() const;
  // Ends every session the server holds, as an administrator's kill of its
  // per-connection processes does (SIGTERM to every process under the
  // listener); the server goes on listening. Returns how many were told.
  int EndSessions() const;
  // True when password/keyboard-interactive logins can be tested here.
  static bool PasswordLogins();

 private:
  void Start();
  SshdOptions opts_;
  TempDir dir_;
  std::vector<std::string> hostPub_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An ssh-agent on a socket in its own folder, holding the keys given to Add.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  const std::string& Socket() const { return sock_; }
  // ssh-add of an unencrypted private key file.
  void Add(const std::filesystem::path& key);

 private:
  TempDir dir_;
  std::string sock_;
  pid_t pid_ = -1;
};

// Two PTYs joined by socat, standing in for a serial adapter and the device
// on the other end of its cable: bytes written to one end come out of the
// other, unchanged (both ends raw, no echo). The ends are the links A() and
// B(); Stop() ends socat, which hangs both ends up.
class SocatPair {
 public:
  SocatPair();  // waits (up to 10 s) for both links; throws when they do not come
  ~SocatPair();
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;
  std::string A() const { return (dir_.Path() / "a").string(); }
  std::string B() const { return (dir_.Path() / "b").string(); }
  void Stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Reads n bytes from anything with Read(std::span<char>) giving the count
// read or a failure (a serial port, a PTY); fewer when it fails first.
template <class Reader>
std::string ReadExactly(Reader& from, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    auto got = from.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got) break;
    out.append(buf, *got);
  }
  return out;
}

// Sets an environment variable for the life of the object, restoring the old
// value afterwards (unset when it had none). Not thread-safe: use it before
// starting threads in a test.
class ScopedEnv {
 public:
  // value nullptr unsets the variable.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A temporary HOME with an empty .ssh folder (0700); HOME points at it for the
// life of the object, and SSH_AUTH_SOCK is unset unless an agent is given.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::filesystem::path SshDir() const { return Dir() / ".ssh"; }
  std::filesystem::path KnownHosts() const { return SshDir() / "known_hosts"; }
  // Replaces known_hosts with these lines (each followed by a line feed).
  void WriteKnownHosts(const std::vector<std::string>& lines) const;
  // Appends the server's known_hosts lines under its [127.0.0.1]:port name.
  void TrustHost(const Sshd& sshd) const;
  std::string ReadKnownHosts() const;
  void UseAgent(const Agent& agent);

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv agent_;
};

}  // namespace testsupport
