// The session-log and history routes of the running program, driven with
// curl: the program runs with -serve on a vault folder of its own, with HOME
// and the keychain tool pointed at the test's folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets its own temporary folder with the program's config under `cfg`. `program` is
// declared last, so it is destroyed first and the program stops before the folder is removed.
class RoutesTest : public ::testing::Test {
 protected:
  // Starts the program; with a keychain, a stand-in `security` holding the
  // session log's head `head` comes first on PATH.
  void start(bool keychain = false, const std::string& head = {}) {
    // The folder must exist before start, because the vault and secrets variables point into it.
    fs::create_directories(cfg);
    testsupport::ProgramOptions opts{.env = {"QUILLOT_VAULT=" + (cfg / "vault.yaml").string(),
                                             "QUILLOT_SECRETS=" + (cfg / "secrets.age").string()},
                                     .keychain = keychain};
    // An empty `head` puts no session-log item in the keychain, so the log starts with no anchor.
    if (!head.empty()) opts.keychainItems["session-log-head"] = head;
    program.emplace(QUILLOT_APP, dir.Path(), std::move(opts));
  }

  testsupport::HttpReply curl(const std::string& method, const std::string& route, const std::string& body = {},
                              bool auth = true) {
    // With `auth` false the request goes out without the program's credentials; the guard tests
    // use this to get 403.
    return program->Call(method, route, body, auth);
  }

  testsupport::TempDir dir{"sessionlog-routes"};
  fs::path cfg = dir.Path() / "cfg";
  std::optional<testsupport::Program> program;
};

TEST_F(RoutesTest, EmptyLogAndGuard) {
  start();
  // Every session and history route refuses an unauthenticated call with 403 and the body
  // "forbidden\n".
  auto forbidden = curl("GET", "/api/sessions", {}, false);
  EXPECT_EQ(forbidden.code, 403);
  EXPECT_EQ(forbidden.body, "forbidden\n");
  EXPECT_EQ(curl("GET", "/api/sessions/verify", {}, false).code, 403);
  EXPECT_EQ(curl("GET", "/api/history", {}, false).code, 403);

  auto rows = curl("GET", "/api/sessions");
  EXPECT_EQ(rows.code, 200);
  EXPECT_EQ(rows.body, "[]\n");
  // With no log file yet, verify still reports the path it would use, zero records and no anchor.
  auto audit = curl("GET", "/api/sessions/verify");
  EXPECT_EQ(audit.code, 200);
  EXPECT_EQ(json::parse(audit.body),
            json::parse(fmt::format(R"({{"ok":true,"records":0,"path":"{}","anchored":false}})",
                                    (cfg / "sessions.jsonl").string())));
}

TEST_F(RoutesTest, RowsAndChainOfAnExistingLog) {
  fs::create_directories(cfg);
  fs::copy_file(QUILLOT_SOURCE_DIR "/internal/journal/testdata/sessions-vector.jsonl", cfg / "sessions.jsonl");
  auto digests = readFile(QUILLOT_SOURCE_DIR "/internal/journal/testdata/sessions-vector.digests");
  // Each digest line is 64 hex characters plus a newline, so offset 65 starts the second line.
  // That is the digest of the log's second and last record, stored as the keychain anchor.
  std::string last = digests.substr(65, 64);
  start(true, last);

  auto rows = curl("GET", "/api/sessions");
  EXPECT_EQ(rows.code, 200);
  // The open and close records of session 1 come back merged into one row.
  EXPECT_EQ(rows.body,
            R"([{"id":1,"host":"web-1","address":"10.0.0.5","kind":"ssh","started":"2026-03-01T09:30:00.5Z",)"
            R"("ended":"2026-03-01T10:00:00+01:00","status":"closed","user":"ada","client":"studio","tab":"t1",)"
            R"("host_id":"web-1"}])"
            "\n");
  auto audit = json::parse(curl("GET", "/api/sessions/verify").body);
  EXPECT_EQ(audit["ok"], true);
  EXPECT_EQ(audit["records"], 2);
  EXPECT_EQ(audit["anchored"], true);

  // Cutting the last line shows against the anchor.
  auto text = readFile(cfg / "sessions.jsonl");
  // Keeps only the text up to and including the first newline. The one remaining record still
  // chains correctly, but its digest is not the anchored one, so verify breaks at record 1.
  std::ofstream(cfg / "sessions.jsonl", std::ios::trunc) << text.substr(0, text.find('\n') + 1);
  auto cut = curl("GET", "/api/sessions/verify");
  EXPECT_EQ(cut.code, 200);
  EXPECT_EQ(json::parse(cut.body),
            json::parse(fmt::format(R"({{"ok":false,"records":1,"path":"{}","broken_at":1,)"
                                    R"("reason":"the last record does not match the anchor held outside the file",)"
                                    R"("anchored":true}})",
                                    (cfg / "sessions.jsonl").string())));
}

TEST_F(RoutesTest, History) {
  start();
  // All four posts answer 204, yet only two entries are listed afterwards: the whitespace-only and
  // `--Password` commands are absent, `ls -la` is trimmed, and the extra field is ignored.
  for (auto body : {R"({"command":"  ls -la ","host":"web","extra":1})", R"({"command":"uptime"})",
                    R"({"command":"mysql --Password=x","host":"web"})", R"({"command":"\t "})"}) {
    auto r = curl("POST", "/api/history", body);
    EXPECT_EQ(r.code, 204) << body;
    EXPECT_EQ(r.body, "");
  }
  auto bad = curl("POST", "/api/history", R"({"command":)");
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(json::parse(bad.body).contains("error"));

  // Entries list newest first, so `uptime` precedes `ls -la`.
  auto all = json::parse(curl("GET", "/api/history").body);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["command"], "uptime");
  EXPECT_EQ(all[1]["command"], "ls -la");
  EXPECT_EQ(all[1]["host"], "web");
  auto web = json::parse(curl("GET", "/api/history?host=web").body);
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(curl("GET", "/api/history?host=nobody").body, "[]\n");
  struct stat st;
  // The history file is written readable and writable by its owner only.
  ASSERT_EQ(stat((cfg / "history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto cleared = curl("DELETE", "/api/history");
  EXPECT_EQ(cleared.code, 204);
  EXPECT_EQ(cleared.body, "");
  // Clearing leaves the file holding JSON `null`, which reads back as an empty list.
  EXPECT_EQ(readFile(cfg / "history.json"), "null");
  EXPECT_EQ(curl("GET", "/api/history").body, "[]\n");
}

}  // namespace
