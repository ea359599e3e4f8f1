// Tunnels through the running program: definitions added and deleted, runs
// started and stopped over real SSH connections to loopback sshd servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gate.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/vaultfile.h"
#include "tunnel/testkit.h"

namespace {

namespace ts = testsupport;
namespace kit = tunnel::testkit;
using nlohmann::json;
using ts::Program;

const std::string knownHostsSentence =
    "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
    "fingerprint.\r\n";

json body(const ts::HttpReply& r) { return json::parse(r.body); }
std::string errorOf(const ts::HttpReply& r) { return body(r).value("error", ""); }

// The state document's entry of a tunnel; null when there is none.
json tunnelIn(const json& state, const std::string& id) {
  for (const auto& t : state["tunnels"])
    if (t["id"] == id) return t;
  return nullptr;
}
json tunnelNow(const Program& p, const std::string& id) { return tunnelIn(body(p.Call("GET", "/api/state")), id); }

// Whether a fresh TCP socket can connect to (or else bind) the loopback port.
bool loopbackOp(int port, bool doConnect) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  bool ok = (doConnect ? ::connect(s, sa, sizeof a) : ::bind(s, sa, sizeof a)) == 0;
  ::close(s);
  return ok;
}

// Whether something accepts TCP connections on the loopback port.
bool listening(int port) { return loopbackOp(port, true); }

// What comes back of text sent through a fresh connection to the port.
std::string echoed(int port, const std::string& text) {
  auto c = kit::Dial(port);
  kit::WriteAll(c.Get(), text);
  return kit::ReadN(c.Get(), text.size());
}

// A free loopback port below the kernel's ephemeral range, for a tunnel to
// listen on: no port that bind(0) hands out elsewhere meanwhile (the servers
// of tests running beside this one) can be the same.
int quietPort() {
  int low = 32768, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(10000, low - 1);
  for (;;) {
    int port = in(pick);
    if (loopbackOp(port, false) && !listening(port)) return port;
  }
}

std::string localRule(const std::string& host, int localPort, int destPort, const std::string& name = "") {
  return json{{"name", name},
              {"host", host},
              {"kind", "local"},
              {"local_port", localPort},
              {"remote_host", "127.0.0.1"},
              {"remote_port", destPort}}
      .dump();
}

// A home whose key one sshd accepts.
struct World {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  ts::VaultHost host(const std::string& id, int port) const {
    return {.id = id, .port = port, .key = key.privatePath.string()};
  }
  // known_hosts lines of the fixture's server under the name of another port
  // (a gate in front of it).
  void trustAt(const ts::Sshd& server, int port) const {
    auto lines = server.KnownHostsLines("[127.0.0.1]:" + std::to_string(port));
    for (const auto& l : lines) ts::WriteFile(home.KnownHosts(), home.ReadKnownHosts() + l + "\n");
  }
};

TEST(TunnelToggle, LocalRuleRelaysCountsStopsAndRestarts) {
  World w;
  w.home.TrustHost(w.sshd);
  auto web = w.host("web", w.sshd.Port());
  web.label = "Web Server";
  ts::WriteVault(w.home.Dir(), {web});
  Program p(QUILLOT_APP, w.home.Dir());
  kit::Server echo(kit::Echo);
  const int lp = quietPort();

  // Through the host's label, without a name.
  auto added = p.Call("POST", "/api/tunnels", localRule("Web Server", lp, echo.Port()));
  ASSERT_EQ(added.code, 200) << added.body;
  const std::string id = "web-server-" + std::to_string(lp);
  auto t = tunnelIn(body(added), id);
  ASSERT_FALSE(t.is_null()) << added.body;
  EXPECT_EQ(t["name"], "");
  EXPECT_EQ(t["host"], "Web Server");
  EXPECT_FALSE(t["running"].get<bool>());
  const std::string saved = ts::ReadFile(p.VaultFile());

  auto on = p.Call("POST", "/api/tunnels/" + id + "/toggle");
  ASSERT_EQ(on.code, 200) << on.body;
  EXPECT_TRUE(tunnelIn(body(on), id)["running"].get<bool>());
  EXPECT_EQ(w.sshd.ConnectionCount(), 1);
  {
    auto c = kit::Dial(lp);
    kit::WriteAll(c.Get(), "hello");
    EXPECT_EQ(kit::ReadN(c.Get(), 5), "hello");
    EXPECT_TRUE(kit::Eventually([&] {
      auto now = tunnelNow(p, id);
      return now["active"] == 1 && now["total"] == 1 && now["in"] == 5 && now["out"] == 5;
    })) << tunnelNow(p, id);
  }
  EXPECT_TRUE(kit::Eventually([&] { return tunnelNow(p, id)["active"] == 0; }));
  EXPECT_EQ(tunnelNow(p, id)["total"], 1);

  auto off = p.Call("POST", "/api/tunnels/" + id + "/toggle");
  ASSERT_EQ(off.code, 200) << off.body;
  auto stopped = tunnelIn(body(off), id);
  EXPECT_FALSE(stopped["running"].get<bool>());
  EXPECT_EQ(stopped["total"], 0);
  EXPECT_EQ(stopped["out"], 0);
  EXPECT_TRUE(w.sshd.WaitNoConnections());
  EXPECT_FALSE(listening(lp));

  // Again: a new SSH connection, counters from zero.
  auto again = p.Call("POST", "/api/tunnels/" + id + "/toggle");
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_TRUE(tunnelIn(body(again), id)["running"].get<bool>());
  EXPECT_EQ(tunnelIn(body(again), id)["total"], 0);
  EXPECT_EQ(w.sshd.ConnectionCount(), 1);
  EXPECT_TRUE(listening(lp));

  // Toggles never write the vault.
  EXPECT_EQ(ts::ReadFile(p.VaultFile()), saved);

  // Deleting the running tunnel stops it.
  auto gone = p.Call("DELETE", "/api/tunnels/" + id);
  ASSERT_EQ(gone.code, 200) << gone.body;
  EXPECT_TRUE(body(gone)["tunnels"].empty());
  EXPECT_TRUE(w.sshd.WaitNoConnections());
  EXPECT_FALSE(listening(lp));
}

TEST(TunnelToggle, StartFailuresAnswer502AndLeaveNothingRunning) {
  World w;  // the server's key is not in known_hosts yet
  ts::WriteVault(w.home.Dir(), {w.host("web", w.sshd.Port())});
  Program p(QUILLOT_APP, w.home.Dir());
  kit::Server echo(kit::Echo);
  ASSERT_EQ(p.Call("POST", "/api/tunnels", localRule("web", quietPort(), echo.Port(), "db")).code, 200);
  const std::string saved = ts::ReadFile(p.VaultFile());

  for (int i = 0; i < 2; ++i) {  // nothing stays registered: the same answer again
    auto r = p.Call("POST", "/api/tunnels/db/toggle");
    EXPECT_EQ(r.code, 502);
    EXPECT_EQ(errorOf(r), knownHostsSentence);
    EXPECT_FALSE(tunnelNow(p, "db")["running"].get<bool>());
  }
  EXPECT_EQ(w.home.ReadKnownHosts(), "");  // no prompt, nothing trusted

  w.home.TrustHost(w.sshd);
  // A kind the manager does not know: the connection made for it is closed.
  ASSERT_EQ(p.Call("POST", "/api/tunnels",
                   json{{"name", "odd"}, {"host", "web"}, {"kind", "socks"}, {"local_port", quietPort()},
                        {"remote_host", "127.0.0.1"}, {"remote_port", 22}}
                       .dump())
                .code,
            200);
  auto odd = p.Call("POST", "/api/tunnels/odd/toggle");
  EXPECT_EQ(odd.code, 502);
  EXPECT_EQ(errorOf(odd), "unknown tunnel kind \"socks\"");
  EXPECT_TRUE(w.sshd.WaitNoConnections());

  // A local port already taken.
  ASSERT_EQ(p.Call("POST", "/api/tunnels", localRule("web", echo.Port(), echo.Port(), "taken")).code, 200);
  auto taken = p.Call("POST", "/api/tunnels/taken/toggle");
  EXPECT_EQ(taken.code, 502);
  EXPECT_EQ(errorOf(taken).rfind("listen: ", 0), 0u) << taken.body;
  EXPECT_FALSE(tunnelNow(p, "taken")["running"].get<bool>());
  EXPECT_TRUE(w.sshd.WaitNoConnections());

  auto none = p.Call("POST", "/api/tunnels/nothing/toggle");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(errorOf(none), "No such tunnel.");
}

TEST(TunnelEdit, RefusalsInOrderAndIDs) {
  ts::TempHome home;
  ts::WriteVault(home.Dir(), {{.id = "web", .port = 22}});
  Program p(QUILLOT_APP, home.Dir());
  const std::string before = ts::ReadFile(p.VaultFile());

  const std::string portText = "Local port must be between 1 and 65535.";
  const std::string destText = "A local or remote tunnel needs a destination host and port.";
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> refused = {
      {"the host is looked up first", R"({"host":"nope","kind":"local","local_port":0})", R"(host "nope": not found)"},
      {"no host at all", R"({"kind":"dynamic","local_port":1080})", R"(host "": not found)"},
      {"local port 0", R"({"host":"web","kind":"local","local_port":0,"remote_host":"db","remote_port":1})", portText},
      {"local port 65536", R"({"host":"web","kind":"dynamic","local_port":65536})", portText},
      {"the port before the destination", R"({"host":"web","kind":"local","local_port":-1})", portText},
      {"local without a remote port", R"({"host":"web","kind":"local","local_port":8080,"remote_host":"db"})",
       destText},
      {"local with remote port 0",
       R"({"host":"web","kind":"local","local_port":8080,"remote_host":"db","remote_port":0})", destText},
      {"remote without a remote host", R"({"host":"web","kind":"remote","local_port":8080,"remote_port":5432})",
       destText},
      {"an empty kind needs a destination", R"({"host":"web","local_port":8080})", destText},
  };
  for (const auto& c : refused) {
    auto r = p.Call("POST", "/api/tunnels", c.body);
    EXPECT_EQ(r.code, 400) << c.name;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
  for (const std::string bad : {"{", R"({"local_port":"80"})", R"({"host":["web"]})"}) {
    auto r = p.Call("POST", "/api/tunnels", bad);
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_FALSE(errorOf(r).empty()) << bad;
  }
  EXPECT_EQ(ts::ReadFile(p.VaultFile()), before);

  // Accepted ones, appended in order.
  const std::vector<std::string> accepted = {
      R"({"host":"web","kind":"dynamic","local_port":1080})",
      R"({"host":"web","kind":"dynamic","local_port":1080})",
      R"({"name":"DB Tunnel","host":"127.0.0.1","kind":"local","local_port":5432,"remote_host":"db","remote_port":70000})",
      R"({"name":"DB Tunnel","host":"web","kind":"socks","local_port":1,"remote_host":"x","remote_port":1})",
  };
  json last;
  for (const auto& b : accepted) {
    auto r = p.Call("POST", "/api/tunnels", b);
    ASSERT_EQ(r.code, 200) << b << r.body;
    last = body(r);
  }
  std::vector<std::string> ids;
  for (const auto& t : last["tunnels"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"web-1080", "web-1080-2", "db-tunnel", "db-tunnel-2"}));
  EXPECT_EQ(last["tunnels"][0]["name"], "");
  EXPECT_EQ(last["tunnels"][2]["host"], "127.0.0.1");  // as sent, not the host's ID
  EXPECT_EQ(last["tunnels"][2]["remote_port"], 70000);
  EXPECT_EQ(last["tunnels"][3]["kind"], "socks");

  // Deleting what is not there answers the same state.
  auto same = p.Call("DELETE", "/api/tunnels/nothing");
  EXPECT_EQ(same.code, 200);
  EXPECT_EQ(body(same)["tunnels"], last["tunnels"]);
  auto one = p.Call("DELETE", "/api/tunnels/web-1080");
  EXPECT_EQ(body(one)["tunnels"].size(), 3u);
}

// The program with one host, "mute", that accepts TCP and never speaks SSH.
struct MuteHost {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Gate silent;  // never opened
  Program p = [this] {
    ts::WriteVault(home.Dir(), {{.id = "mute", .port = silent.Port(), .key = key.privatePath.string()}});
    return Program(QUILLOT_APP, home.Dir());
  }();
};

// While a toggle waits on a host that accepts TCP and never speaks SSH, the
// server mutex is free: the state and every edit answer at once.
TEST(TunnelToggle, DialingHostHoldsUpNoOtherRequest) {
  MuteHost m;
  const Program& p = m.p;
  ts::Gate& silent = m.silent;
  const int lp = quietPort();
  ASSERT_EQ(p.Call("POST", "/api/tunnels", json{{"host", "mute"}, {"kind", "dynamic"}, {"local_port", lp}}.dump()).code,
            200);
  const std::string id = "mute-" + std::to_string(lp);

  auto toggle = std::async(std::launch::async, [&] { return p.Call("POST", "/api/tunnels/" + id + "/toggle"); });
  ASSERT_TRUE(kit::Eventually([&] { return silent.Accepted() == 1; }));

  struct Req {
    std::string method, route, body;
  };
  const std::vector<Req> others = {
      {"GET", "/api/state", ""},
      {"POST", "/api/snippets", R"({"name":"n","command":"uptime"})"},
      {"POST", "/api/theme", R"({"theme":"nord"})"},
      {"POST", "/api/tunnels", R"({"name":"other","host":"mute","kind":"dynamic","local_port":1081})"},
      {"DELETE", "/api/snippets/n", ""},
      {"DELETE", "/api/tunnels/other", ""},
      {"POST", "/api/tunnels/other/toggle", ""},  // 404: deleted
      {"GET", "/api/state", ""},
  };
  for (const auto& q : others) {
    auto r = p.Call(q.method, q.route, q.body);
    EXPECT_LT(r.code, 500) << q.method << " " << q.route << ": " << r.body;
    EXPECT_EQ(toggle.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << q.method << " " << q.route << " was answered only once the toggle had ended";
  }

  silent.Cut();
  auto r = toggle.get();
  EXPECT_EQ(r.code, 502);
  EXPECT_FALSE(errorOf(r).empty());
  EXPECT_FALSE(tunnelNow(p, id)["running"].get<bool>());
  EXPECT_FALSE(listening(lp));
}

// A local tunnel "slow" to an echo server, through a host behind a gate that
// holds its answer until the test opens it.
struct SlowTunnel : ::testing::Test {
  World w;
  ts::Gate gate{w.sshd.Port()};
  std::optional<Program> program;
  kit::Server echo{kit::Echo};
  const int lp = quietPort();
  void SetUp() override {
    w.trustAt(w.sshd, gate.Port());
    ts::WriteVault(w.home.Dir(), {w.host("slow", gate.Port())});
    program.emplace(QUILLOT_APP, w.home.Dir());
    ASSERT_EQ(program->Call("POST", "/api/tunnels", localRule("slow", lp, echo.Port(), "slow")).code, 200);
  }
};

// A tunnel deleted while its toggle dials: once the dial completes, what was
// started is stopped again and the toggle answers that the tunnel is gone.
TEST_F(SlowTunnel, DeletedWhileDialingIsNotLeftRunning) {
  const Program& p = *program;
  auto toggle = std::async(std::launch::async, [&] { return p.Call("POST", "/api/tunnels/slow/toggle"); });
  ASSERT_TRUE(kit::Eventually([&] { return gate.Accepted() == 1; }));
  auto del = p.Call("DELETE", "/api/tunnels/slow");
  ASSERT_EQ(del.code, 200) << del.body;
  EXPECT_TRUE(body(del)["tunnels"].empty());
  gate.Open();

  auto r = toggle.get();
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(errorOf(r), "No such tunnel.");
  EXPECT_TRUE(w.sshd.WaitNoConnections());
  EXPECT_FALSE(listening(lp));
}

// A second toggle while the first still dials its slow host waits for it:
// one login, one tunnel, and both answer that it runs.
TEST_F(SlowTunnel, SecondToggleWhileDialingAnswersTheFirstOnesOutcome) {
  const Program& p = *program;
  auto toggle = [&] { return p.Call("POST", "/api/tunnels/slow/toggle"); };
  auto first = std::async(std::launch::async, toggle);
  ASSERT_TRUE(kit::Eventually([&] { return gate.Accepted() == 1; }));
  auto second = std::async(std::launch::async, toggle);
  // Time for the second toggle to reach the server and, were it to, dial.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(gate.Accepted(), 1);
  gate.Open();

  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(tunnelIn(body(r), "slow")["running"].get<bool>()) << r.body;
  }
  EXPECT_EQ(gate.Accepted(), 1);
  EXPECT_EQ(w.sshd.ConnectionCount(), 1);
  auto c = kit::Dial(lp);
  kit::WriteAll(c.Get(), "ping");
  EXPECT_EQ(kit::ReadN(c.Get(), 4), "ping");
}

// A host whose sshd carries no forwarded connection: the forward starts (the
// server says no only to each connection), and the row says why nothing
// goes through, until something does.
TEST(TunnelRow, HostRefusingForwardsShowsTheRefusal) {
  World w;
  ts::Sshd closed{{.authorized = {w.key.publicLine}, .forwarding = false}};
  w.home.TrustHost(closed);
  ts::WriteVault(w.home.Dir(), {w.host("closed", closed.Port())});
  Program p(QUILLOT_APP, w.home.Dir());
  kit::Server echo(kit::Echo);
  const int lp = quietPort(), socksPort = quietPort();
  ASSERT_EQ(p.Call("POST", "/api/tunnels", localRule("closed", lp, echo.Port(), "db")).code, 200);
  ASSERT_EQ(p.Call("POST", "/api/tunnels", json{{"name", "socks"}, {"host", "closed"}, {"kind", "dynamic"},
                                                  {"local_port", socksPort}}.dump())
                .code,
            200);
  for (const std::string id : {"db", "socks"}) {
    auto on = p.Call("POST", "/api/tunnels/" + id + "/toggle");
    ASSERT_EQ(on.code, 200) << on.body;
    auto row = tunnelIn(body(on), id);
    EXPECT_TRUE(row["running"].get<bool>());
    EXPECT_FALSE(row.contains("problem")) << row;
  }

  auto c = kit::Dial(lp);
  kit::WriteAll(c.Get(), "hello");
  EXPECT_TRUE(kit::ClosedByPeer(c.Get()));
  ASSERT_TRUE(kit::Eventually([&] { return tunnelNow(p, "db").contains("problem"); })) << tunnelNow(p, "db");
  auto row = tunnelNow(p, "db");
  EXPECT_TRUE(row["running"].get<bool>());
  const std::string problem = row["problem"];
  // In RFC 4254's words for the server's reason, with the server's own.
  EXPECT_TRUE(problem.starts_with("Refused by the host: administratively prohibited (")) << problem;
  EXPECT_FALSE(tunnelNow(p, "socks").contains("problem"));

  // Through the SOCKS front: the client hears the refusal, the row shows it.
  auto s = kit::SocksExchange(socksPort, kit::Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + kit::PortBytes(echo.Port()));
  EXPECT_EQ(s, kit::Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(kit::Eventually([&] { return tunnelNow(p, "socks").contains("problem"); }));

  // Stopped, it has nothing more to say.
  ASSERT_EQ(p.Call("POST", "/api/tunnels/db/toggle").code, 200);
  EXPECT_FALSE(tunnelNow(p, "db").contains("problem"));
}

// A forward whose SSH connection is gone carries nothing: it shows as not
// running, with why, no longer listens, and Start connects again.
TEST(TunnelRow, ConnectionGoneIsNotRunningAndStartReconnects) {
  struct Case {
    std::string name;
    std::function<void(World&, ts::Gate&)> end;
  };
  const std::vector<Case> cases = {
      {"the host's sshd ended the session", [](World& w, ts::Gate&) { EXPECT_GT(w.sshd.EndSessions(), 0); }},
      {"the host went away", [](World&, ts::Gate& g) { g.Cut(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ts::Gate gate(w.sshd.Port());
    gate.Open();
    w.trustAt(w.sshd, gate.Port());
    ts::WriteVault(w.home.Dir(), {w.host("web", gate.Port())});
    Program p(QUILLOT_APP, w.home.Dir());
    kit::Server echo(kit::Echo);
    const int lp = quietPort();
    ASSERT_EQ(p.Call("POST", "/api/tunnels", localRule("web", lp, echo.Port(), "db")).code, 200);
    ASSERT_EQ(p.Call("POST", "/api/tunnels/db/toggle").code, 200);
    EXPECT_EQ(echoed(lp, "before"), "before");

    c.end(w, gate);
    ASSERT_TRUE(kit::Eventually([&] { return !tunnelNow(p, "db")["running"].get<bool>(); })) << tunnelNow(p, "db");
    auto row = tunnelNow(p, "db");
    EXPECT_TRUE(row["problem"].get<std::string>().starts_with("SSH connection lost: ")) << row;
    EXPECT_FALSE(row.contains("starting")) << row;
    EXPECT_TRUE(kit::Eventually([&] { return !listening(lp); }));
    EXPECT_TRUE(w.sshd.WaitNoConnections());

    auto again = p.Call("POST", "/api/tunnels/db/toggle");
    ASSERT_EQ(again.code, 200) << again.body;
    row = tunnelIn(body(again), "db");
    EXPECT_TRUE(row["running"].get<bool>());
    EXPECT_FALSE(row.contains("problem")) << row;
    EXPECT_EQ(w.sshd.ConnectionCount(), 1);
    EXPECT_EQ(echoed(lp, "after"), "after");
  }
}

// While a start waits on a host that does not answer, the state says so.
TEST(TunnelRow, StartingWhileTheHostDoesNotAnswer) {
  MuteHost m;
  const Program& p = m.p;
  ts::Gate& silent = m.silent;
  ASSERT_EQ(p.Call("POST", "/api/tunnels", json{{"name", "m"}, {"host", "mute"}, {"kind", "dynamic"},
                                                  {"local_port", quietPort()}}.dump())
                .code,
            200);
  EXPECT_FALSE(tunnelNow(p, "m").contains("starting"));
  auto toggle = std::async(std::launch::async, [&] { return p.Call("POST", "/api/tunnels/m/toggle"); });
  ASSERT_TRUE(kit::Eventually([&] { return silent.Accepted() == 1; }));
  for (int i = 0; i < 3; ++i) {  // as the page's refresh reads it, again and again
    auto row = tunnelNow(p, "m");
    EXPECT_TRUE(row["starting"].get<bool>()) << row;
    EXPECT_FALSE(row["running"].get<bool>()) << row;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  silent.Cut();
  EXPECT_EQ(toggle.get().code, 502);
  auto row = tunnelNow(p, "m");
  EXPECT_FALSE(row.contains("starting")) << row;
  EXPECT_FALSE(row["running"].get<bool>()) << row;
}

// A remote tunnel through a jump host whose own SSH connection drops: the run
// turns failed while the jump host's connection under it stays open. Toggling
// starts it afresh; deleting it closes what the failed run still held.
TEST(TunnelDelete, FailedRunIsStoppedWithItsConnections) {
  World w;
  ts::Sshd target{{.authorized = {w.key.publicLine}}};
  ts::Gate gate(target.Port());  // between the jump host and the target
  gate.Open();
  w.home.TrustHost(w.sshd);
  w.trustAt(target, gate.Port());
  auto inner = w.host("inner", gate.Port());
  inner.jump = "jump";
  ts::WriteVault(w.home.Dir(), {w.host("jump", w.sshd.Port()), inner});
  Program p(QUILLOT_APP, w.home.Dir());
  kit::Server echo(kit::Echo);
  const int farPort = quietPort();  // where the target's sshd listens for us
  ASSERT_EQ(p.Call("POST", "/api/tunnels",
                   json{{"name", "back"}, {"host", "inner"}, {"kind", "remote"}, {"local_port", farPort},
                        {"remote_host", "127.0.0.1"}, {"remote_port", echo.Port()}}
                       .dump())
                .code,
            200);

  for (int round = 0; round < 2; ++round) {
    auto on = p.Call("POST", "/api/tunnels/back/toggle");
    ASSERT_EQ(on.code, 200) << on.body;
    ASSERT_TRUE(tunnelIn(body(on), "back")["running"].get<bool>());
    {
      auto c = kit::Dial(farPort);
      kit::WriteAll(c.Get(), "ping");
      EXPECT_EQ(kit::ReadN(c.Get(), 4), "ping");
    }
    EXPECT_EQ(w.sshd.ConnectionCount(), 1);

    gate.Cut();
    EXPECT_TRUE(kit::Eventually([&] { return !tunnelNow(p, "back")["running"].get<bool>(); }));
    // Only the target's connection went; the jump host's is still open.
    EXPECT_EQ(w.sshd.ConnectionCount(), 1);
    // The target's sshd has given the forwarded port up before it is asked
    // for it again.
    EXPECT_TRUE(target.WaitNoConnections());
    EXPECT_TRUE(kit::Eventually([&] { return !listening(farPort); }));
  }

  auto del = p.Call("DELETE", "/api/tunnels/back");
  ASSERT_EQ(del.code, 200) << del.body;
  EXPECT_TRUE(w.sshd.WaitNoConnections());
  EXPECT_TRUE(target.WaitNoConnections());
}

}  // namespace
