// The real mosh, end to end: a mosh tab to a host served by the sshd fixture
// (mosh-server runs there, on this machine), directly and through a jump
// host. An `ssh` first on PATH points ssh at a configuration of the test's own
// (its known_hosts and key), since ssh reads the real user's files otherwise.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "terminals/helpers.h"

namespace termtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Program;

const std::string exited = "\r\n\x1b[38;5;243m\u2014 mosh exited \u2014\x1b[0m\r\n";

// The processes that carry the marker in their environment (set by the
// fixture's sshd): the mosh-server started for this test and the login shell
// under it, with whatever that shell runs.
std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find(marker) != std::string::npos && testsupport::Running(static_cast<pid_t>(std::stoi(name))))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Lines of text, about `bytes` of them, each one different, as a paste.
std::string lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += fmt::format("{:06} {}\n", i, std::string(89, char('a' + i % 26)));
  return out;
}

// A shell command that writes body into file through a here-document, line
// by line, and renames it into place once all of it is there.
std::string hereDocument(const fs::path& file, const std::string& body) {
  return "cat <<'EOF' > " + file.string() + ".part\n" + body + "EOF\nmv " + file.string() + ".part " +
         file.string() + "\n";
}

// A host "direct" on an sshd of the test's own whose sessions carry a marker
// of this test, a host "viajump" on it through a second sshd "jh", and the
// program with an `ssh` that uses the test's key and known_hosts.
class MoshEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    key = std::make_unique<testsupport::KeyPair>(testsupport::KeyPair::Make(home.Path() / "id_e2e"));
    target = std::make_unique<testsupport::Sshd>(testsupport::SshdOptions{
        .authorized = {key->publicLine}, .extra = {"SetEnv " + marker + serverEnv}});
    jump = std::make_unique<testsupport::Sshd>(testsupport::SshdOptions{.authorized = {key->publicLine}});

    auto bin = home.Path() / "bin";
    fs::create_directories(bin);
    auto knownHosts = home.Path() / "known_hosts";
    std::string lines;
    for (const auto* s : {target.get(), jump.get()})
      for (const auto& l : s->KnownHostsLines()) lines += l + "\n";
    testsupport::WriteFile(knownHosts, lines);
    auto config = home.Path() / "ssh_config";
    testsupport::WriteFile(config, "Host *\n"
                                   "  UserKnownHostsFile " + knownHosts.string() + "\n"
                                   "  GlobalKnownHostsFile /dev/null\n"
                                   "  StrictHostKeyChecking yes\n"
                                   "  IdentityFile " + key->privatePath.string() + "\n"
                                   "  IdentitiesOnly yes\n"
                                   "  BatchMode yes\n"
                                   "  LogLevel ERROR\n");
    testsupport::WriteFile(bin / "ssh", sshScript(config));
    fs::permissions(bin / "ssh", fs::perms::owner_all);

    model::Vault v;
    v.Identities = {identity("root", "root", key->privatePath.string())};
    v.Hosts = {host("direct", "127.0.0.1", target->Port(), "root"), host("jh", "127.0.0.1", jump->Port(), "root"),
               host("viajump", "127.0.0.1", target->Port(), "root", "jh")};
    writeVault(home.Path(), v);
    program = std::make_unique<Program>(QUILLOT_APP, home.Path(), testsupport::ProgramOptions{.pathFirst = {bin}});
  }

  // The `ssh` that mosh runs: the real one, with the test's configuration.
  virtual std::string sshScript(const fs::path& config) {
    return "#!/bin/sh\nexec /usr/bin/ssh -F " + config.string() + " \"$@\"\n";
  }

  // Whatever of the test's sessions is still running on the host goes.
  void TearDown() override {
    for (pid_t pid : marked(marker)) ::kill(pid, SIGKILL);
  }

  // A mosh tab to the host whose session is up: mosh-client has taken the
  // screen over (keys typed before that would go to the ssh that starts the
  // server) and a command's output has come back. None when mosh did not
  // start.
  std::unique_ptr<TermClient> open(const std::string& id) {
    auto t = std::make_unique<TermClient>(*program, "/api/mosh/" + id + "?rows=24&cols=80&tab=e2e");
    auto out = t->WaitForAny({"\x1b[?1049h", exited}, 60s);
    if (out.find("\x1b[?1049h") == std::string::npos) {
      ADD_FAILURE() << out << "\n" << target->Log() << jump->Log();
      return nullptr;
    }
    std::string got;
    for (int i = 0; i < 20 && got.find("mosh-e2e-42") == std::string::npos; ++i) {
      t->Send("echo mosh-e2e-$((6*7))\r");
      got = t->WaitFor("mosh-e2e-42", 3s);
    }
    EXPECT_NE(got.find("mosh-e2e-42"), std::string::npos) << got;
    return t;
  }

  testsupport::TempDir home{"mosh-e2e"};
  const std::string marker = "QUILLOT_MOSH_E2E=" + std::to_string(std::random_device{}());
  // More of the sessions' environment: a mosh-server whose client has been
  // silent this long ends by itself.
  std::string serverEnv = " MOSH_SERVER_NETWORK_TMOUT=30";
  std::unique_ptr<testsupport::KeyPair> key;
  std::unique_ptr<testsupport::Sshd> target, jump;
  std::unique_ptr<Program> program;
};

TEST_F(MoshEndToEnd, DirectAndThroughAJumpHost) {
  for (std::string id : {"direct", "viajump"}) {
    SCOPED_TRACE(id);
    auto t = open(id);
    ASSERT_TRUE(t);
    t->Send("exit\r");
    auto out = t->WaitFor(exited, 30s);
    EXPECT_NE(out.find(exited), std::string::npos) << out;
    auto rows = sessions(*program);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["kind"], "mosh");
    EXPECT_EQ(rows[0]["host_id"], id);
    t->Close();
    EXPECT_EQ(waitStatus(*program, "closed")[0]["status"], "closed");
  }
}

// A paste of 200 KB at the shell's prompt reaches the shell whole and in
// order: bracketed, as the page sends it to a shell that asks for that, and
// plain, as to one that does not, where the shell echoes every line as it
// reads it (mosh-server handed it all at once wedges then: it writes the
// paste to the shell and reads none of the echo meanwhile). While the paste
// is on its way, a resize of the page reaches the terminal at once and
// another tab answers; then the shell runs a command, and closing the tab
// leaves nothing on the host.
TEST_F(MoshEndToEnd, APasteReachesTheShellWholeWhileTheTabAnswers) {
  const std::string body = lines(200000);
  for (bool bracketed : {true, false}) {
    SCOPED_TRACE(bracketed ? "bracketed" : "plain");
    auto file = home.Path() / (bracketed ? "bracketed" : "plain");
    auto t = open("direct");
    ASSERT_TRUE(t);
    auto clients = childrenOf(program->Pid());
    ASSERT_EQ(clients.size(), 1u);  // mosh-client, on the tab's terminal
    const std::string tty = fs::read_symlink("/proc/" + std::to_string(clients[0]) + "/fd/0").string();

    std::string paste = hereDocument(file, body);
    if (bracketed) paste = "\x1b[200~" + paste + "\x1b[201~";
    t->Send(paste);
    t->Send("\r");  // runs the bracketed lines; an empty line after the plain ones

    t->SendText(R"({"rows":30,"cols":100})");
    std::string size;
    for (int i = 0; i < 20 && size != "30 100\n"; ++i) {
      std::this_thread::sleep_for(50ms);
      size = testsupport::RunProgram({"stty", "-F", tty, "size"}).output;
    }
    EXPECT_EQ(size, "30 100\n");
    EXPECT_FALSE(fs::exists(file)) << "the paste was no longer on its way";
    TermClient other(*program, "/api/local-terminal?rows=24&cols=80&tab=other");
    other.Send("echo other-$((6*7))\r");
    EXPECT_NE(other.WaitFor("other-42", 5s).find("other-42"), std::string::npos);

    for (int i = 0; i < 600 && !fs::exists(file); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(file)) << t->Output().substr(0, 2000);
    EXPECT_TRUE(testsupport::ReadFile(file) == body);
    std::string got;
    for (int i = 0; i < 10 && got.find("after-paste-42") == std::string::npos; ++i) {
      t->Send("echo after-paste-$((6*7))\r");
      got = t->WaitFor("after-paste-42", 3s);
    }
    EXPECT_NE(got.find("after-paste-42"), std::string::npos);

    t->Close();
    std::vector<pid_t> left;
    for (int i = 0; i < 100 && !(left = marked(marker)).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(left.empty()) << "left running on the host: " << ::testing::PrintToString(left);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// A slow and lossy network between a mosh client and its server, on
// loopback: the client is pointed at this relay, which passes the client's
// datagrams on at once (unless told to lose the next few) and the server's
// after a delay, so that the client reckons with a long round trip and
// spaces its tries out as it would over such a network.
class SlowLink {
 public:
  // dir: where the relay writes its port ("relay-port") and finds the
  // server's ("server-port"), written by the `ssh` stand-in.
  SlowLink(fs::path dir, std::chrono::milliseconds delay) : dir_(std::move(dir)), delay_(delay) {
    fs::remove(dir_ / "server-port");
    testsupport::WriteFile(dir_ / "relay-port", std::to_string(portOf(clientSide_.fd)));
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  // The next n datagrams from the client are lost.
  void loseNext(int n) { lose_ = n; }

 private:
  struct Socket {
    int fd = -1;
    Socket() {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("relay: cannot bind a UDP socket");
    }
    ~Socket() { ::close(fd); }
  };

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void run(const std::stop_token& stop) {
    using clock = std::chrono::steady_clock;
    std::optional<sockaddr_in> client, server;
    std::deque<std::pair<clock::time_point, std::string>> late;  // the server's, in order
    char buf[65536];
    while (!stop.stop_requested()) {
      if (!server && fs::exists(dir_ / "server-port")) {
        auto text = testsupport::ReadFile(dir_ / "server-port");
        if (!text.empty() && text.back() == '\n') server = loopback(static_cast<uint16_t>(std::stoi(text)));
      }
      for (auto now = clock::now(); client && !late.empty() && late.front().first <= now; late.pop_front())
        ::sendto(clientSide_.fd, late.front().second.data(), late.front().second.size(), 0,
                 reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
      pollfd fds[2] = {{clientSide_.fd, POLLIN, 0}, {serverSide_.fd, POLLIN, 0}};
      ::poll(fds, 2, 5);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = ::recvfrom(clientSide_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0;
           len = sizeof from) {
        client = from;
        if (lose_ > 0) {
          --lose_;
          continue;
        }
        if (server)
          ::sendto(serverSide_.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*server),
                   sizeof *server);
      }
      for (ssize_t n; (n = ::recv(serverSide_.fd, buf, sizeof buf, 0)) >= 0;)
        late.emplace_back(clock::now() + delay_, std::string(buf, static_cast<std::size_t>(n)));
    }
  }

  const fs::path dir_;
  const std::chrono::milliseconds delay_;
  Socket clientSide_, serverSide_;
  std::atomic<int> lose_{0};
  std::jthread thread_;
};

// Closing a mosh tab ends its session on the host: mosh-client, whose
// terminal has gone, tells its server to end (which takes the login shell
// with it) and tries again until the server answers, and is given the time
// for that before it is killed. Over a slow network whose first datagrams
// after the close are lost, with pasted input still on its way to a shell
// that reads nothing for now, and when the program itself ends.
class MoshClose : public MoshEndToEnd {
 protected:
  // No time limit of the server's own: only its client's word ends it.
  MoshClose() { serverEnv.clear(); }

  // ssh, with the server's "MOSH CONNECT <port> <key>" line pointing mosh at
  // the relay, whose port it reads from "relay-port"; the server's own port
  // goes to "server-port".
  std::string sshScript(const fs::path& config) override {
    const std::string dir = home.Path().string();
    return "#!/bin/sh\n"
           "/usr/bin/ssh -F " + config.string() + " \"$@\" | while IFS= read -r line; do\n"
           "  case \"$line\" in\n"
           "    \"MOSH CONNECT \"*) set -- $line; echo \"$3\" > " + dir + "/server-port.tmp; mv " + dir +
           "/server-port.tmp " + dir + "/server-port\n"
           "      printf 'MOSH CONNECT %s %s\\n' \"$(cat " + dir + "/relay-port)\" \"$4\" ;;\n"
           "    *) printf '%s\\n' \"$line\" ;;\n"
           "  esac\n"
           "done\n";
  }
};

TEST_F(MoshClose, LeavesNoServerNorShellOnTheHost) {
  struct Case {
    std::string name;
    int lost;                  // datagrams of the client lost from the close on
    std::string paste;         // run in the shell before pasting 3,000,000 bytes; none: no paste
    bool programEnds = false;  // the program ends (last) instead of the tab
    std::string atPrompt = {};  // pasted at the prompt, still on its way at the close
  } cases[] = {
      {"nothing lost, nothing waits", 0, ""},
      {"the first eight datagrams lost", 8, ""},
      {"pasted input waits, the first eight datagrams lost", 8, "stty raw -echo; echo RA''W; sleep 5; cat >/dev/null\r"},
      {"a paste at the prompt on its way, the first eight datagrams lost", 8, "", false,
       hereDocument(home.Path() / "pasted", lines(1000000))},
      {"the program ends, the first eight datagrams lost", 8, "", true},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round trip of 400 ms: mosh-client's tries come about 200 ms apart.
    SlowLink link(home.Path(), 400ms);
    auto t = open("direct");
    ASSERT_TRUE(t);
    ASSERT_GE(marked(marker).size(), 2u);  // mosh-server and the login shell
    ++records;
    if (!c.paste.empty()) {
      t->Send(c.paste);
      t->WaitFor("RAW");
      for (int i = 0; i < 3; ++i) t->Send(std::string(1000000, 'x'));
      std::this_thread::sleep_for(300ms);  // the paste is under way at the close
    }
    if (!c.atPrompt.empty()) {
      t->Send(c.atPrompt);
      std::this_thread::sleep_for(1s);
    }
    link.loseNext(c.lost);
    if (c.programEnds) {
      program->Stop();
    } else {
      const auto closing = std::chrono::steady_clock::now();
      t->Abort();
      auto rows = waitStatus(*program, "closed");
      ASSERT_EQ(rows.size(), records);
      EXPECT_EQ(rows[0]["status"], "closed");
      // The session ends without waiting for what is still to be written.
      EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    }

    std::vector<pid_t> left;
    for (int i = 0; i < 600 && !(left = marked(marker)).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(left.empty()) << "left running on the host: " << ::testing::PrintToString(left);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace termtest

