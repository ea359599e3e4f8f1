// The history's and the session log's routes, run through the server's route
// table on a throw-away vault folder.
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/gui.h"
#include "journal/testutil.h"

namespace gui {
namespace {

using journal::testutil::readFile;
using journal::testutil::writeFile;
using nlohmann::json;

// A server over a vault in the folder, as the program makes it.
std::unique_ptr<Backend> newServer(const std::string& dir) {
  // New builds the backend over vault.yaml and secrets.age inside the test's folder; on failure
  // the error text is recorded as a test failure and nullptr comes back, so every caller must
  // ASSERT_TRUE the result before dereferencing it.
  auto made = New(dir + "/vault.yaml", dir + "/secrets.age");
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return nullptr;
  }
  return std::move(*made);
}

// Runs one request through the server's route table, as the server would
// after the token check.
Reply call(Backend& b, http::verb method, const std::string& target, const std::string& body = {}) {
  // The route table matches on the path alone, so the query is cut off here; the full target still
  // goes into the request so a handler can read parameters such as ?host=web.
  auto path = target.substr(0, target.find('?'));
  auto m = b.http().handler().match(method, path);
  Reply w;
  // With no matching route, the answer is 405 with an empty body and no handler runs.
  if (m.route == nullptr) {
    w.status(405);
    return w;
  }
  // The 11 means HTTP/1.1; prepare_payload sets Content-Length from the body, so the handler reads
  // the body with its length set.
  http::request<http::string_body> msg{method, target, 11};
  msg.body() = body;
  msg.prepare_payload();
  Request r(std::move(msg), m.params);
  // The handler runs directly on this thread, with the route's path parameters and no token check.
  m.route->handler(w, r);
  return w;
}

using HistoryRoutes = journal::testutil::TempFolderTest;

// Adds the session log's path, set only after the base SetUp has made dir.
class SessionRoutes : public journal::testutil::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The verify route's answer names this path, and the test appends to it to break the chain.
    path = dir + "/sessions.jsonl";
  }
  std::string path;
};

TEST_F(HistoryRoutes, ListRecordAndClear) {
  auto server = newServer(dir);
  ASSERT_TRUE(server);
  Backend& s = *server;
  using http::verb;

  auto empty = call(s, verb::get, "/api/history");
  EXPECT_EQ(empty.statusCode(), 200u);
  EXPECT_EQ(empty.body(), "[]\n");

  // All four are answered 204, but only two are listed later: the blank command and the export
  // line are accepted without being kept, and the first is trimmed with its unknown member
  // ignored.
  for (auto body : {R"({"command":"  ls -la ","host":"web","extra":true})", R"({"command":"uptime"})",
                    R"({"command":"export TOKEN=abc","host":"web"})", R"({"command":"   "})"}) {
    auto w = call(s, verb::post, "/api/history", body);
    EXPECT_EQ(w.statusCode(), 204u) << body;
    EXPECT_EQ(w.body(), "");
  }
  auto bad = call(s, verb::post, "/api/history", R"({"command":)");
  EXPECT_EQ(bad.statusCode(), 400u);
  EXPECT_THAT(bad.body(), ::testing::StartsWith("{\"error\":"));
  EXPECT_EQ(call(s, verb::post, "/api/history", R"({"command":5})").statusCode(), 400u);

  // The listing puts the later post first: "uptime" before "ls -la", and an entry posted without a
  // host reads "".
  auto all = nlohmann::json::parse(call(s, verb::get, "/api/history").body());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["command"], "uptime");
  EXPECT_EQ(all[0]["host"], "");
  EXPECT_EQ(all[1]["command"], "ls -la");
  auto web = nlohmann::json::parse(call(s, verb::get, "/api/history?host=web").body());
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0]["host"], "web");
  EXPECT_TRUE(std::filesystem::exists(dir + "/history.json"));

  auto cleared = call(s, verb::delete_, "/api/history");
  EXPECT_EQ(cleared.statusCode(), 204u);
  EXPECT_EQ(cleared.body(), "");
  // Clearing leaves the file holding "null", which the next listing reads as an empty array.
  EXPECT_EQ(readFile(dir + "/history.json"), "null");
  EXPECT_EQ(call(s, verb::get, "/api/history").body(), "[]\n");
}

TEST_F(HistoryRoutes, ListAtMost200) {
  auto server = newServer(dir);
  ASSERT_TRUE(server);
  // 300 entries go straight into the file; the listing keeps the first 200 in file order, so "cmd
  // 0" leads.
  nlohmann::ordered_json full = nlohmann::ordered_json::array();
  for (int i = 0; i < 300; ++i)
    full.push_back(toJSON(journal::HistoryEntry{fmt::format("cmd {}", i), "", "2026-01-01T00:00:00Z"}));
  writeFile(dir + "/history.json", full.dump());
  auto list = nlohmann::json::parse(call(*server, http::verb::get, "/api/history").body());
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["command"], "cmd 0");
}

// A history file that does not read is kept aside; the status route says
// where, and the next line starts a new file.
TEST_F(HistoryRoutes, StatusNamesAnUnreadableFileKeptAside) {
  auto server = newServer(dir);
  ASSERT_TRUE(server);
  Backend& s = *server;
  EXPECT_EQ(call(s, http::verb::get, "/api/history/status").body(), "{}\n");
  // The truncated JSON is written after the first server has loaded, so only a second server over
  // the same folder meets it.
  writeFile(dir + "/history.json", "[{\"command\":\"ls\"},");
  auto fresh = newServer(dir);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(call(*fresh, http::verb::get, "/api/history").body(), "[]\n");
  auto status = call(*fresh, http::verb::get, "/api/history/status");
  EXPECT_EQ(status.statusCode(), 200u);
  auto j = json::parse(status.body());
  EXPECT_EQ(j["unreadable"], dir + "/history.json");
  ASSERT_TRUE(j.contains("set_aside"));
  auto keptAs = j["set_aside"].get<std::string>();
  EXPECT_THAT(keptAs, ::testing::StartsWith(dir + "/history.json.unreadable-"));
  EXPECT_EQ(readFile(keptAs), "[{\"command\":\"ls\"},");
  // A new post starts a fresh file and leaves the set-aside copy byte for byte as it was.
  EXPECT_EQ(call(*fresh, http::verb::post, "/api/history", R"({"command":"pwd"})").statusCode(), 204u);
  EXPECT_EQ(json::parse(call(*fresh, http::verb::get, "/api/history").body()).size(), 1u);
  EXPECT_EQ(readFile(keptAs), "[{\"command\":\"ls\"},");
}

TEST_F(SessionRoutes, ListAndVerify) {
  auto server = newServer(dir);
  ASSERT_TRUE(server);
  Backend& s = *server;
  using http::verb;

  auto none = call(s, verb::get, "/api/sessions");
  EXPECT_EQ(none.statusCode(), 200u);
  EXPECT_EQ(none.body(), "[]\n");
  auto audit = call(s, verb::get, "/api/sessions/verify");
  EXPECT_EQ(audit.statusCode(), 200u);
  // An empty log verifies as ok with zero records and is not anchored.
  EXPECT_EQ(audit.body(), fmt::format(R"({{"ok":true,"records":0,"path":"{}","anchored":false}})"
                                      "\n",
                                      path));

  // Opening one session appends one record to sessions.jsonl, which makes the appended line below
  // record 2.
  s.app().sessions().Open("web", "10.0.0.1", "ssh", "t1", "web");
  auto rows = json::parse(call(s, verb::get, "/api/sessions").body());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host"], "web");
  EXPECT_EQ(rows[0]["status"], "connected");
  EXPECT_EQ(rows[0]["kind"], "ssh");

  // A broken chain is still answered 200.
  writeFile(path, readFile(path) + "not json\n");
  auto broken = json::parse(call(s, verb::get, "/api/sessions/verify").body());
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["broken_at"], 2);
  EXPECT_EQ(broken["reason"], "record is not readable");
}

}  // namespace
}  // namespace gui
