// Snippet runs through the running program: one command on several hosts,
// a row per host, over real SSH connections to loopback sshd servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"
#include "support/vaultfile.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using nlohmann::json;
using ts::Program;

json body(const ts::HttpReply& r) { return json::parse(r.body); }

std::string runBody(const std::string& command, const std::vector<std::string>& hosts) {
  return json{{"command", command}, {"hosts", hosts}}.dump();
}

// One trusted server with host "a" (labelled "Alpha"), one untrusted with
// host "stranger", and a target "t" behind the jump host "a".
class Run : public ::testing::Test {
 protected:
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  ts::Sshd other{{.authorized = {key.publicLine}}};
  ts::Sshd behind{{.authorized = {key.publicLine}}};
  std::optional<Program> p;

  void SetUp() override {
    home.TrustHost(sshd);
    home.TrustHost(behind);
    const std::string k = key.privatePath.string();
    const std::string wrong = ts::KeyPair::Make(home.Dir() / "not_authorized").privatePath.string();
    ts::WriteVault(home.Dir(), {{.id = "a", .port = sshd.Port(), .key = k, .label = "Alpha"},
                                {.id = "stranger", .port = other.Port(), .key = k},
                                {.id = "t", .port = behind.Port(), .key = k, .jump = "a"},
                                {.id = "refused", .port = sshd.Port(), .key = wrong},
                                {.id = "via-stranger", .port = behind.Port(), .key = k, .jump = "stranger"},
                                {.id = "via-refused", .port = behind.Port(), .key = k, .jump = "refused"},
                                {.id = "refusing-target", .port = behind.Port(), .key = wrong, .jump = "a"}});
    p.emplace(QUILLOT_APP, home.Dir());
  }
  json run(const std::string& command, const std::vector<std::string>& hosts) {
    auto r = p->Call("POST", "/api/run", runBody(command, hosts));
    EXPECT_EQ(r.code, 200) << r.body;
    return body(r)["results"];
  }
};

TEST_F(Run, RowsInRequestOrder) {
  auto rows = run("echo hi", {"a", "b", "Alpha"});
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[0]["host"], "a");
  EXPECT_EQ(rows[0]["title"], "Alpha");
  EXPECT_EQ(rows[0]["output"], "hi\n");
  EXPECT_FALSE(rows[0].contains("error"));
  EXPECT_GE(rows[0]["ms"].get<int64_t>(), 0);
  EXPECT_EQ(rows[1], json({{"host", "b"}, {"title", "b"}, {"output", ""}, {"error", R"(host "b": not found)"},
                           {"ms", rows[1]["ms"]}}));
  EXPECT_EQ(rows[2]["host"], "Alpha");
  EXPECT_EQ(rows[2]["output"], "hi\n");
  // A fresh connection per host, closed before the answer.
  EXPECT_TRUE(sshd.WaitNoConnections());
}

// A run whose client gave up ends: its SSH connection is closed, and the
// remote command, which keeps writing, dies with its output (OpenSSH grants
// no signal to root's sessions), long before the run's own time limits.
TEST_F(Run, AbandonedRunIsCancelled) {
  const auto pidFile = home.Dir() / "run.pid";
  const std::string command = "echo $$ > " + pidFile.string() + "; while :; do echo tick; sleep 0.05; done";
  const auto started = std::chrono::steady_clock::now();
  auto gaveUp = ts::RunProgram({"curl", "-sS", "--max-time", "2", "-H", "X-Quillot-Token: " + p->Token(), "-H",
                                "Content-Type: application/json", "--data-binary", runBody(command, {"a"}),
                                p->Base() + "/api/run"});
  EXPECT_EQ(gaveUp.status, 28) << gaveUp.output;  // curl's "operation timed out"
  ASSERT_TRUE(fs::exists(pidFile));
  const pid_t remote = std::stoi(ts::ReadFile(pidFile));
  EXPECT_TRUE(sshd.WaitNoConnections());
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
    stopped = ::kill(remote, 0) != 0 && errno == ESRCH;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped) << "the remote command still runs";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The program goes on serving runs.
  auto rows = run("echo after", {"a"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["output"], "after\n");
}

TEST_F(Run, SameHostTwiceGivesTwoIdenticalRows) {
  auto rows = run("echo twice", {"a", "a"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0]["output"], "twice\n");
}

TEST_F(Run, OutputAndExitFailureTogether) {
  auto rows = run("echo out; echo err >&2; printf '\\377!'; exit 1", {"a"});
  ASSERT_EQ(rows.size(), 1u);
  const std::string out = rows[0]["output"];
  EXPECT_NE(out.find("out\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\xEF\xBF\xBD!"), std::string::npos) << out;  // a byte that is not UTF-8 becomes U+FFFD
  EXPECT_EQ(rows[0]["error"], "process exited with status 1");
}

TEST_F(Run, UnknownHostKeyAndJumpChain) {
  auto rows = run("echo via", {"stranger", "t"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["error"],
            "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
            "fingerprint.\r\n");
  EXPECT_EQ(rows[0]["output"], "");
  EXPECT_EQ(home.ReadKnownHosts().find(std::to_string(other.Port())), std::string::npos);  // nothing trusted
  EXPECT_EQ(rows[1]["output"], "via\n");
  EXPECT_FALSE(rows[1].contains("error")) << rows[1];
  EXPECT_TRUE(sshd.WaitNoConnections());
  EXPECT_TRUE(behind.WaitNoConnections());
}

// A failure on a jump host names that hop; one on the host behind it reads
// as the host's own.
TEST_F(Run, AJumpHostsFailureNamesTheHop) {
  const std::string notKnown =
      "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
      "fingerprint.\r\n";
  const std::string auth = "Authentication failed. Check the user, key or password for this host.";
  auto rows = run("true", {"via-stranger", "via-refused", "refused", "refusing-target"});
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[0]["error"], "Jump host 127.0.0.1:" + std::to_string(other.Port()) + ": " + notKnown);
  EXPECT_EQ(rows[1]["error"], "Jump host 127.0.0.1:" + std::to_string(sshd.Port()) + ": " + auth);
  EXPECT_EQ(rows[2]["error"], auth);
  EXPECT_EQ(rows[3]["error"], auth);
}

// A command that prints without end (cut after 512 MiB here, so that the
// count is known): the run keeps the start and the end of its output, says
// how much it left out, and the program's memory does not grow with the
// output. Memory is read from the program's own /proc status; AddressSanitizer
// is told to keep no freed memory aside, which it would otherwise hold on to
// (256 MiB of it) to catch late uses.
TEST(RunMemory, EndlessOutputIsCutAndCostsNoMemory) {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  home.TrustHost(sshd);
  ts::WriteVault(home.Dir(), {{.id = "a", .port = sshd.Port(), .key = key.privatePath.string()}});
  const char* asan = std::getenv("ASAN_OPTIONS");
  Program p(QUILLOT_APP, home.Dir(),
            {.env = {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0"}});
  auto status = [&](const std::string& field) -> long {
    std::ifstream in("/proc/" + std::to_string(p.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
  };
  auto run = [&](const std::string& command) {
    auto r = p.Call("POST", "/api/run", runBody(command, {"a"}));
    EXPECT_EQ(r.code, 200) << r.body.substr(0, 300);
    auto rows = body(r)["results"];
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? json::object() : rows[0];
  };
  EXPECT_EQ(run("echo warm")["output"], "warm\n");
  const long before = status("VmRSS");
  ASSERT_GT(before, 0);
  constexpr uint64_t printed = 512ull << 20;
  auto row = run("yes | head -c " + std::to_string(printed) + "; echo the end");
  const long peak = status("VmHWM");
  EXPECT_LT(peak - before, 96L * 1024) << "resident memory grew from " << before << " KiB to a peak of " << peak
                                       << " KiB for " << (printed >> 20) << " MiB of output";
  EXPECT_FALSE(row.contains("error")) << row.dump().substr(0, 300);
  ASSERT_TRUE(row.contains("left_out")) << row.dump().substr(0, 300);
  const uint64_t leftOut = row["left_out"];
  const std::string start = row["output"], end = row["output_end"];
  // Whole lines on both sides of the cut, and every byte counted.
  EXPECT_TRUE(start.starts_with("y\ny\n")) << start.substr(0, 20);
  EXPECT_TRUE(start.ends_with("y\n"));
  EXPECT_TRUE(end.starts_with("y\n"));
  EXPECT_TRUE(end.ends_with("y\ny\nthe end\n")) << end.substr(end.size() > 40 ? end.size() - 40 : 0);
  EXPECT_EQ(start.size() + leftOut + end.size(), printed + 8);
  EXPECT_LE(start.size(), 16u * 1024);
  EXPECT_LE(end.size(), 48u * 1024);
  // The program goes on serving runs.
  EXPECT_EQ(run("echo after")["output"], "after\n");
}

TEST_F(Run, Refusals) {
  struct Case {
    std::string body, error;  // error empty: the decoder's
  };
  const std::vector<Case> cases = {
      {R"({"command":"","hosts":[]})", "Nothing to run."},
      {R"({"hosts":["a"]})", "Nothing to run."},
      {R"({"command":"uptime"})", "Pick at least one host."},
      {R"({"command":"uptime","hosts":null})", "Pick at least one host."},
      {R"({"command":"uptime","hosts":[]})", "Pick at least one host."},
      {R"({"command":"uptime","hosts":"a"})", ""},
      {R"({"command":"uptime",)", ""},
  };
  for (const auto& c : cases) {
    auto r = p->Call("POST", "/api/run", c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    const std::string error = body(r).value("error", "");
    if (c.error.empty())
      EXPECT_FALSE(error.empty()) << c.body;
    else
      EXPECT_EQ(error, c.error) << c.body;
  }
  // Blanks are a command like any other.
  auto blanks = run("  ", {"a"});
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_FALSE(blanks[0].contains("error")) << blanks[0];
}

}  // namespace
