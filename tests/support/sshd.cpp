/*
 * Fixtures for the tests: temporary folders and homes, commands run to completion or kept in the
 * background, generated key pairs, a throw-away sshd on a free loopback port, a socat PTY pair, an
 * ssh-agent and scoped environment variables. Background processes get process groups of their
 * own, so stopGroup ends them with their group's children. Sshd writes keys and config into its
 * TempDir and starts sshd, inside a private mount namespace when PasswordLogins holds. It then
 * waits for its own log line and a banner. ConnectionCount and EndSessions read /proc to tell
 * which connections and processes belong to this server and this test process.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {
namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("testsupport: " + what); }

// The pointers point into v's strings, so v must outlive the result and stay unchanged; the
// trailing null ends the array for exec.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The current environment with `extra` entries overriding same-named ones.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  // Current entries are kept unless extra names them; extra entries go at the end, so each extra
  // wins.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string cur = *e;
    std::string name = cur.substr(0, cur.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) overridden = true;
    if (!overridden) env.push_back(cur);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Starts a program in its own process group with stdin from /dev/null and
// stdout/stderr to log (or /dev/null when log is empty).
pid_t spawnBg(std::vector<std::string> argv, const std::string& log, const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps every attempt's output in one log; Start searches it for the current attempt's
  // port only.
  posix_spawn_file_actions_addopen(&fa, 1, log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Process group 0 makes the child lead a group with its own pid, so kill(-pid) reaches it and
  // what it spawns into that group.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  auto args = cstrs(argv);
  auto envs = mergedEnv(env);
  auto envp = cstrs(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &at, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Stops a process group we started and reaps its leader.
void stopGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Polls for up to 2 s (200 × 10 ms), then kills the group with SIGKILL and waits without limit.
  for (int i = 0; i < 200; ++i) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (i == 199) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);  // per-connection children left in the group
}

// Binding port 0 lets the kernel pick a free port. The socket closes again, so the port may be
// taken before use; Start retries in that case.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True when something on port answers with an SSH banner.
bool answersSsh(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{s, POLLIN, 0};
    char buf[8] = {};
    // Waits up to 5 s for the first 4 bytes, which must be "SSH-".
    if (::poll(&p, 1, 5000) == 1 && ::recv(s, buf, 4, 0) == 4) ok = std::string(buf, 4) == "SSH-";
  }
  ::close(s);
  return ok;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::string fingerprintOf(const fs::path& pub) {
  // ssh-keygen -l prints the size, the fingerprint, the comment and the type; the second field is
  // the fingerprint.
  ProcResult r = RunProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", pub.string()});
  if (r.status != 0) die("ssh-keygen -l: " + r.output);
  auto f = fields(r.output);
  if (f.size() < 2) die("ssh-keygen -l output: " + r.output);
  return f[1];
}

// Sockets whose local port is `port`, by TCP state ("01" established),
// or in any state when state is empty.
int socketsOn(int port, const std::string& state) {
  // /proc/net/tcp lists IPv4 sockets only; a local address like "0100007F:1F90" carries the port
  // in hex, 0x1F90 = 8080.
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // header
  int n = 0;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 4) continue;
    auto colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    int lport = static_cast<int>(std::stoul(f[1].substr(colon + 1), nullptr, 16));
    if (lport == port && (state.empty() || f[3] == state)) ++n;
  }
  return n;
}

// A file under /proc, or nothing once its process has ended.
std::string procText(const fs::path& p) {
  // A plain open and read; when the process has ended, the file is gone and the result is empty.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Every process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procText(e.path() / "stat");
    // The name in parentheses may contain spaces or ")", so parsing starts after the last ")":
    // state, then parent pid.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) parent[std::stoi(name)] = static_cast<pid_t>(ppid);
  }
  return parent;
}

// True when pid descends from root (at any depth), by the parent table.
bool descendsFrom(const std::map<pid_t, pid_t>& parent, pid_t pid, pid_t root) {
  // Follows parents up to 32 levels and stops at pid 1. root itself is not its own descendant, so
  // callers check it apart.
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    auto it = parent.find(pid);
    if (it == parent.end()) return false;
    pid = it->second;
    if (pid == root) return true;
  }
  return false;
}

// The inodes of the sockets held by this process and every process under
// it: the program under test, its helpers, the servers the test started.
std::set<unsigned long> ownSockets() {
  std::set<unsigned long> out;
  const pid_t self = ::getpid();
  const auto parent = parents();
  for (const auto& [pid, ppid] : parent) {
    if (pid != self && !descendsFrom(parent, pid, self)) continue;
    // A process may end while it is read: what is gone holds nothing.
    std::error_code ec;
    // The error_code overloads end the loop for a process that vanished mid-scan instead of
    // throwing.
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
      std::error_code lec;
      const std::string link = fs::read_symlink(fd->path(), lec).string();
      // A link "socket:[12345]" gives "12345]" after 8 characters; stoul stops at "]" and yields
      // 12345.
      if (!lec && link.starts_with("socket:[")) out.insert(std::stoul(link.substr(8)));
    }
  }
  return out;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in tmpl in place with a unique folder it creates.
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(path_, ec);
}

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) S ...": the state follows the last ")".
  auto close = line.rfind(')');
  // Skipping ") " reaches the state letter. A zombie (Z) has ended and only awaits reaping, so it
  // counts as not running.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool WaitEnded(pid_t pid) {
  // Waits at most 5 s (500 × 10 ms).
  for (int i = 0; i < 500 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Running(pid);
}

ProcResult RunProgram(const std::vector<std::string>& argvIn, const std::vector<std::string>& env,
                      const std::string& input) {
  int out[2], in[2];
  // Both pipes are close-on-exec; the dup2 copies onto 0, 1 and 2 are the only ones the child
  // keeps.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> argv = argvIn;
  auto args = cstrs(argv);
  auto envs = mergedEnv(env);
  auto envp = cstrs(envs);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    die("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  // Input is fed on its own thread, so a child that writes a lot before reading cannot deadlock
  // against this reader.
  std::thread writer([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ProcResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A signal death is reported as 128 plus the signal, so SIGTERM (15) gives 143.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) die("write " + path.string());
  f << text;
  f.close();
  ::chmod(path.c_str(), 0600);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

KeyPair KeyPair::Make(const fs::path& path, Type type, const std::string& passphrase, const std::string& format) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", passphrase, "-C", "fixture", "-f", path.string()};
  switch (type) {
    case Type::ed25519: argv.insert(argv.end(), {"-t", "ed25519"}); break;
    case Type::rsa: argv.insert(argv.end(), {"-t", "rsa", "-b", "2048"}); break;
    case Type::ecdsa: argv.insert(argv.end(), {"-t", "ecdsa", "-b", "256"}); break;
  }
  if (!format.empty()) argv.insert(argv.end(), {"-m", format});
  std::error_code ec;
  // Removes old files first, so ssh-keygen does not find existing ones and ask about overwriting.
  fs::remove(path, ec);
  fs::remove(path.string() + ".pub", ec);
  ProcResult r = RunProgram(argv);
  if (r.status != 0) die("ssh-keygen: " + r.output);
  KeyPair k;
  k.privatePath = path;
  k.publicPath = path.string() + ".pub";
  // The public line is "type blob comment"; typeName and blobB64 are its first two fields.
  k.publicLine = trim(ReadFile(k.publicPath));
  auto f = fields(k.publicLine);
  if (f.size() < 2) die("bad public key " + k.publicLine);
  k.typeName = f[0];
  k.blobB64 = f[1];
  k.fingerprint = fingerprintOf(k.publicPath);
  return k;
}

namespace {
// The home folder of the user that the fixture's sshd logs in.
std::string loginHome() {
  const passwd* pw = ::getpwuid(::geteuid());
  // Falls back to "/root" when the account has no home entry.
  return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/root";
}
}  // namespace

bool Sshd::PasswordLogins() {
  // Worked out once per process: password logins need root and a working unshare -m, the private
  // mount namespace Start relies on.
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    ProcResult r = RunProgram({"unshare", "-m", "--propagation", "private", "true"});
    return r.status == 0;
  }();
  return ok;
}

Sshd::Sshd(SshdOptions opts) : opts_(std::move(opts)), dir_("quillot-sshd") {
  if ((opts_.password || opts_.kbdInteractive) && !PasswordLogins())
    die("password logins need root and mount namespaces");
  ::mkdir("/run/sshd", 0755);  // privilege separation folder
  const fs::path d = dir_.Path();
  std::string hostKeys;
  for (const auto& t : opts_.hostKeyTypes) {
    fs::path key = d / ("host_" + t);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-t", t, "-f", key.string()};
    if (t == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    ProcResult r = RunProgram(argv);
    if (r.status != 0) die("ssh-keygen host key: " + r.output);
    auto f = fields(ReadFile(key.string() + ".pub"));
    // Keeps "type blob" without the comment, ready to follow a host name in known_hosts lines.
    hostPub_.push_back(f.at(0) + " " + f.at(1));
    hostKeys += "HostKey " + key.string() + "\n";
  }
  fs::create_directory(d / "home");
  fs::permissions(d / "home", fs::perms::owner_all, fs::perm_options::replace);
  std::string auth;
  for (const auto& l : opts_.authorized) auth += l + "\n";
  WriteFile(d / "authorized_keys", auth);
  const bool pam = opts_.password || opts_.kbdInteractive;
  if (pam) {
    // A shadow file whose root entry carries the fixture password, and a PAM
    // stack that checks only that.
    ProcResult h = RunProgram({"openssl", "passwd", "-6", "-stdin"}, {}, std::string(rootPassword) + "\n");
    if (h.status != 0) die("openssl passwd: " + h.output);
    std::string shadow;
    std::istringstream in(ReadFile("/etc/shadow"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("root:", 0) == 0) {
        auto rest = line.substr(5);
        // In "root:OLD:rest…", rest begins at the ':' after the old hash, so only the password
        // field is replaced.
        rest = rest.substr(rest.find(':'));
        line = "root:" + trim(h.output) + rest;
      }
      shadow += line + "\n";
    }
    WriteFile(d / "shadow", shadow);
    WriteFile(d / "pam",
              "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n"
              "password required pam_deny.so\n");
  }
  Start();
}

void Sshd::Start() {
  const fs::path d = dir_.Path();
  const bool pam = opts_.password || opts_.kbdInteractive;
  // Up to 10 attempts, each on a fresh port. Each attempt waits up to 10 s (500 × 20 ms) for the
  // log line before stopping the server.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A port that still carries connections of an earlier server (its
    // sessions outlive it) would confuse ConnectionCount: take another.
    do {
      // Ports with sockets in any state, even lingering ones, are skipped.
      port_ = freePort();
    } while (socketsOn(port_, "") > 0);
    std::string cfg;
    cfg += "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
    for (const auto& t : opts_.hostKeyTypes) cfg += "HostKey " + (d / ("host_" + t)).string() + "\n";
    cfg += "PidFile none\nAuthorizedKeysFile " + (d / "authorized_keys").string() + "\n";
    cfg += "PermitRootLogin yes\nStrictModes no\n";
    cfg += std::string("UsePAM ") + (pam ? "yes" : "no") + "\n";
    cfg += std::string("PasswordAuthentication ") + (opts_.password ? "yes" : "no") + "\n";
    cfg += std::string("KbdInteractiveAuthentication ") + (opts_.kbdInteractive ? "yes" : "no") + "\n";
    cfg += std::string("PubkeyAuthentication ") + (opts_.pubkey ? "yes" : "no") + "\n";
    cfg += std::string("PermitTTY ") + (opts_.permitTty ? "yes" : "no") + "\n";
    cfg += "PermitEmptyPasswords no\nAllowAgentForwarding yes\n";
    cfg += std::string("AllowTcpForwarding ") + (opts_.forwarding ? "yes" : "no") + "\n";
    cfg += "AcceptEnv LANG LC_* QUILLOT_*\nSubsystem sftp internal-sftp\nPrintMotd no\nPrintLastLog no\n";
    cfg += "MaxStartups 200\nMaxSessions 100\nLogLevel VERBOSE\n";
    for (const auto& l : opts_.extra) cfg += l + "\n";
    WriteFile(d / "sshd_config", cfg);
    std::vector<std::string> argv;
    std::string sshdCmd = "/usr/sbin/sshd -D -e -f " + (d / "sshd_config").string();
    if (PasswordLogins()) {
      // sshd runs in a mount namespace of its own where the login user's home
      // folder is an empty one of the fixture's: sessions read none of the
      // real start-up files and write nothing into the real home.
      std::string script = "mount --bind " + (d / "home").string() + " " + loginHome() + " && ";
      if (pam)
        script += "mount --bind " + (d / "shadow").string() + " /etc/shadow && mount --bind " +
                  (d / "pam").string() + " /etc/pam.d/sshd && ";
      script += "exec " + sshdCmd;
      argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script};
    } else {
      argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
    }
    pid_ = spawnBg(argv, (d / "sshd.log").string());
    for (int i = 0; i < 500; ++i) {
      int st;
      // The server exited: the attempt is dropped and another port tried.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // most likely the port was taken meanwhile: try another
      }
      // Another test's server may have taken the port meanwhile and answer
      // there: only our own server's word that it listens counts.
      if (Log().find("Server listening on 127.0.0.1 port " + std::to_string(port_) + ".") != std::string::npos &&
          answersSsh(port_))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopGroup(pid_);
    pid_ = -1;
  }
  die("sshd did not start; log:\n" + Log());
}

Sshd::~Sshd() { stopGroup(pid_); }

// Brackets with the port are the known_hosts form for a non-standard port.
std::string Sshd::KnownHostsName() const { return "[127.0.0.1]:" + std::to_string(port_); }

std::vector<std::string> Sshd::KnownHostsLines(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& k : hostPub_) out.push_back((name.empty() ? KnownHostsName() : name) + " " + k);
  return out;
}

std::vector<std::string> Sshd::HostFingerprints() const {
  std::vector<std::string> out;
  for (const auto& t : opts_.hostKeyTypes) out.push_back(fingerprintOf(dir_.Path() / ("host_" + t + ".pub")));
  return out;
}

std::string Sshd::Log() const { return ReadFile(dir_.Path() / "sshd.log"); }

int Sshd::ConnectionCount() const {
  // Only connections whose client this test started count: tests running
  // beside this one may still dial a port they once used (a server they
  // stopped, a port they know to be closed) that this server now has.
  struct Row {
    int local, remote;
    std::string state;
    unsigned long inode;
  };
  std::vector<Row> rows;
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // header
  auto portOf = [](const std::string& addr) {
    auto colon = addr.find(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(addr.substr(colon + 1), nullptr, 16));
  };
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    // Column 9 of /proc/net/tcp is the socket's inode; 0 means no process holds it.
    rows.push_back({portOf(f[1]), portOf(f[2]), f[3], std::stoul(f[9])});
  }
  std::optional<std::set<unsigned long>> own;
  int n = 0;
  for (const auto& server : rows) {
    // Each established socket on the server's port is one connection; its client row is the one
    // whose ports are the same pair swapped.
    if (server.local != port_ || server.state != "01") continue;
    auto client = std::find_if(rows.begin(), rows.end(),
                               [&](const Row& r) { return r.local == server.remote && r.remote == port_; });
    // A client end that cannot be seen counts, as before; one that no
    // process holds any more (inode 0) was closed, and its end is on its way.
    if (client == rows.end()) {
      ++n;
      continue;
    }
    if (client->inode == 0) continue;
    // ownSockets walks all of /proc, so it runs at most once per call, and only when a client row
    // needs it.
    if (!own) own = ownSockets();
    if (own->contains(client->inode)) ++n;
  }
  return n;
}

int Sshd::EndSessions() const {
  // The per-connection processes descend from the listener (each leads a
  // session of its own, so its process group is no guide).
  const auto parent = parents();
  int told = 0;
  for (const auto& [pid, ppid] : parent)
    if (descendsFrom(parent, pid, pid_) && ::kill(pid, SIGTERM) == 0) ++told;
  return told;
}

bool Sshd::WaitNoConnections() const {
  // Polls for up to 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (ConnectionCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

SocatPair::SocatPair() : dir_("quillot-socat") {
  // socat links the two PTYs to each other; the links at A() and B() appear once it has set them
  // up.
  pid_ = spawnBg({"socat", "pty,raw,echo=0,link=" + A(), "pty,raw,echo=0,link=" + B()},
                 (dir_.Path() / "socat.log").string());
  // Waits up to 10 s for both links to exist.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(A()) && fs::exists(B())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  die("socat made no PTY pair: " + ReadFile(dir_.Path() / "socat.log"));
}

SocatPair::~SocatPair() { Stop(); }

void SocatPair::Stop() {
  stopGroup(pid_);
  pid_ = -1;
}

Agent::Agent() : dir_("quillot-agent") {
  sock_ = (dir_.Path() / "agent.sock").string();
  // -D keeps the agent in the foreground, so its pid is the group stopGroup later ends.
  pid_ = spawnBg({"ssh-agent", "-D", "-a", sock_}, (dir_.Path() / "agent.log").string());
  // The socket's file comes with bind, a moment before the agent listens:
  // wait until it takes a connection.
  auto listening = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf bounds the path to sun_path, so a longer one is cut short.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // Tries for up to 5 s before giving up.
  for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!listening()) die("ssh-agent did not start");
}

Agent::~Agent() { stopGroup(pid_); }

void Agent::Add(const fs::path& key) {
  ProcResult r = RunProgram({"ssh-add", key.string()}, {"SSH_AUTH_SOCK=" + sock_});
  if (r.status != 0) die("ssh-add: " + r.output);
}

// Remembers whether the variable was set and its old value, so the destructor can restore or unset
// it; a null value unsets it for the scope.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Members are built in declaration order: dir_ exists before HOME points at it, and SSH_AUTH_SOCK
// is unset until the home is destroyed.
TempHome::TempHome() : dir_("quillot-home"), home_("HOME", dir_.Path().c_str()), agent_("SSH_AUTH_SOCK", nullptr) {
  fs::create_directories(SshDir());
  fs::permissions(SshDir(), fs::perms::owner_all);
}

void TempHome::WriteKnownHosts(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  WriteFile(KnownHosts(), text);
}

// Adds the server's lines to what known_hosts already holds, so several servers can be trusted at
// once.
void TempHome::TrustHost(const Sshd& sshd) const {
  std::string text = ReadKnownHosts();
  for (const auto& l : sshd.KnownHostsLines()) text += l + "\n";
  WriteFile(KnownHosts(), text);
}

std::string TempHome::ReadKnownHosts() const { return ReadFile(KnownHosts()); }

// Sets SSH_AUTH_SOCK directly; the agent_ ScopedEnv, which left it unset, clears it again when the
// home is destroyed.
void TempHome::UseAgent(const Agent& agent) { ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1); }

}  // namespace testsupport
