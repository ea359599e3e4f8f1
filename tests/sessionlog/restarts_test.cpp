// The session log and the command history of the running program across
// kills and restarts: the move into sealed form at unlock, cut short by
// SIGKILL at several points and then unlocked again; and a log altered while
// the program was stopped, run on with new sessions. The keychain is the
// stand-in `security` tool.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "journal/sessionlog.h"
#include "store/store.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/termclient.h"
#include "sysx/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Program;
using namespace std::chrono_literals;

constexpr const char* passphrase = "kill table";
constexpr const char* anchorReason = "the last record does not match the anchor held outside the file";

fs::path cfgOf(const fs::path& home) { return home / ".config" / "quillot"; }
std::string vaultOf(const fs::path& home) { return (cfgOf(home) / "vault.yaml").string(); }

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A sealed vault (vault.key and vault.enc, light key derivation) and no plain
// vault file.
void sealVault(const fs::path& home) {
  fs::create_directories(cfgOf(home));
  auto key = atrest::CreateKeyfileForTest(store::KeyPath(vaultOf(home)), passphrase, atrest::Params{8192, 1, 1, {}});
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_TRUE((*key)->SealToFile(store::EncPath(vaultOf(home)), atrest::labelVault, bytesOf("version: 1\n")));
}

atrest::KeyPtr vaultKey(const fs::path& home) {
  auto key = atrest::Open(store::KeyPath(vaultOf(home)), passphrase);
  EXPECT_TRUE(key) << key.error().Text();
  return key ? *key : nullptr;
}

// A record as the test tells it apart: its event, ID and time.
std::string nameOf(const json& r) {
  return fmt::format("{} {} {}", r["event"].get<std::string>(), r["id"].get<int64_t>(), r["at"].get<std::string>());
}

// A plain session log of that many sessions, an open and a close record
// each, chained as the program writes them. Returns the records' names and
// the digest of the last line.
std::pair<std::multiset<std::string>, std::string> writePlainLog(const fs::path& home, int sessions) {
  std::string text, prev;
  std::multiset<std::string> names;
  int64_t seq = 0;
  for (int i = 1; i <= sessions; ++i) {
    for (bool open : {true, false}) {
      nlohmann::ordered_json j;
      j["seq"] = ++seq;
      j["prev"] = prev;
      j["event"] = open ? "open" : "close";
      j["id"] = 2 * i - 1;
      j["at"] = fmt::format("2026-03-01T09:00:00.{:09}Z", seq);
      if (open) {
        j["host"] = fmt::format("host-{}", i);
        j["address"] = "/bin/bash";
        j["proto"] = "local";
      } else {
        j["status"] = "closed";
      }
      std::string line = j.dump();
      prev = journal::Digest(line);
      names.insert(nameOf(j));
      text += line + "\n";
    }
  }
  testsupport::WriteFile(cfgOf(home) / "sessions.jsonl", text);
  return {names, prev};
}

// A plain command history of that many entries, newest first.
void writePlainHistory(const fs::path& home, int entries) {
  json all = json::array();
  for (int i = entries; i >= 1; --i)
    all.push_back({{"command", fmt::format("cmd {}", i)}, {"host", ""}, {"at", "2026-03-01T09:00:00Z"}});
  testsupport::WriteFile(cfgOf(home) / "history.json", all.dump());
}

// The records of a sealed log, each line opened with the key; a line that
// does not open fails the test.
std::multiset<std::string> sealedRecords(const fs::path& file, const atrest::KeyPtr& key) {
  std::multiset<std::string> out;
  for (const auto& line : linesOf(testsupport::ReadFile(file))) {
    auto outer = json::parse(line, nullptr, false);
    if (outer.is_discarded() || !outer.contains("ct")) {
      ADD_FAILURE() << "not a sealed line: " << line.substr(0, 80);
      continue;
    }
    auto blob = sysx::FromBase64Bytes(outer["ct"].get<std::string>());
    auto pt = blob ? key->Open(atrest::labelSessionLog, *blob) : errs::Result<atrest::Bytes>(errs::Fail("no Base64"));
    if (!pt) {
      ADD_FAILURE() << "a sealed line does not open: " << line.substr(0, 80);
      continue;
    }
    out.insert(nameOf(json::parse(std::string(pt->begin(), pt->end()))));
  }
  return out;
}

// The entries of the sealed history.
size_t sealedHistory(const fs::path& home, const atrest::KeyPtr& key) {
  auto pt = key->OpenFile((cfgOf(home) / "history.enc").string(), atrest::labelHistory);
  EXPECT_TRUE(pt) << pt.error().Text();
  if (!pt) return 0;
  auto j = json::parse(std::string(pt->begin(), pt->end()), nullptr, false);
  EXPECT_TRUE(j.is_array());
  return j.is_array() ? j.size() : 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string unlockBody() { return json{{"passphrase", passphrase}, {"remember", false}}.dump(); }

json verify(const Program& p) {
  auto r = p.Call("GET", "/api/sessions/verify");
  EXPECT_EQ(r.code, 200) << r.body;
  return json::parse(r.body);
}

// One local terminal session, opened and closed as a tab would; returns when
// its close record is written.
void oneSession(const Program& p, const std::string& tab) {
  {
    testsupport::TermClient c(p, "/api/local-terminal?tab=" + tab);
    c.Send("echo RE''ADY\r");
    c.WaitFor("READY\r\n");
  }
  EXPECT_TRUE(waitUntil([&] {
    auto rows = json::parse(p.Call("GET", "/api/sessions").body);
    return !rows.empty() && rows[0]["tab"] == tab && rows[0]["status"] == "closed";
  })) << tab;
}

// The unlock moves the plain history and session log into sealed form. A
// kill at any point of it leaves either no sealed log or a whole one, and the
// next unlock has every record and every history entry, once, with the
// chain ending at the anchor in the keychain.
TEST(SealingUnderKills, TheNextUnlockHasEveryRecord) {
  constexpr int sessions = 2500, entries = 1500;
  struct Case {
    const char* name;
    // Waits for the point to kill at; the holder of the keychain write is
    // set before the unlock is asked when `hold`.
    std::function<void(const fs::path& cfg)> wait;
    bool hold = false;
    bool lockedSession = false;  // a session in the locked run after the kill
  };
  auto appears = [](std::vector<std::string> names) {
    return [names](const fs::path& cfg) {
      EXPECT_TRUE(waitUntil([&] {
        for (const auto& n : names)
          if (fs::exists(cfg / n)) return true;
        return false;
      }));
    };
  };
  auto after = [](std::chrono::milliseconds d) { return [d](const fs::path&) { std::this_thread::sleep_for(d); }; };
  std::vector<Case> cases = {
      {"as the sealed history appears", appears({"history.enc"})},
      {"as the sealed log or its temporary file appears", appears({"sessions.enc", "sessions.enc.tmp"})},
      {"while the new end is stored in the keychain", nullptr, true},
      {"0.3 s after the unlock was asked", after(300ms)},
      {"0.8 s after the unlock was asked", after(800ms)},
      {"while the new end is stored, then a session while locked", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("seal-kill");
    sealVault(home.Path());
    auto [names, end] = writePlainLog(home.Path(), sessions);
    writePlainHistory(home.Path(), entries);
    const fs::path cfg = cfgOf(home.Path());
    const fs::path bin = home.Path() / "keychain-bin";
    {
      Program p(QUILLOT_APP, home.Path(), {.keychain = true, .keychainItems = {{"session-log-head", end}}});
      if (c.hold) testsupport::WriteFile(bin / "hold", "session-log-head");
      std::thread unlock([&] {
        try {
          p.Call("POST", "/api/unlock", unlockBody());
        } catch (const std::exception&) {
          // The program was killed under the request.
        }
      });
      if (c.hold)
        EXPECT_TRUE(waitUntil([&] { return fs::exists(bin / "held"); }));
      else
        c.wait(cfg);
      ASSERT_EQ(::kill(p.Pid(), SIGKILL), 0);
      unlock.join();
      p.Stop();
    }
    fs::remove(bin / "hold");
    fs::remove(bin / "held");
    auto key = vaultKey(home.Path());
    ASSERT_TRUE(key);
    // What the kill left: a sealed log is whole or not there at all.
    if (fs::exists(cfg / "sessions.enc")) {
      EXPECT_EQ(sealedRecords(cfg / "sessions.enc", key), names);
    }

    Program p(QUILLOT_APP, home.Path(), {.keychain = true});
    if (c.lockedSession) {
      oneSession(p, "while-locked");
      auto rows = json::parse(p.Call("GET", "/api/sessions").body);
      ASSERT_FALSE(rows.empty());
      names.insert(fmt::format("open {} {}", rows[0]["id"].get<int64_t>(), rows[0]["started"].get<std::string>()));
      names.insert(fmt::format("close {} {}", rows[0]["id"].get<int64_t>(), rows[0]["ended"].get<std::string>()));
    }
    auto r = p.Call("POST", "/api/unlock", unlockBody());
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_FALSE(fs::exists(cfg / "sessions.jsonl"));
    EXPECT_FALSE(fs::exists(cfg / "history.json"));
    EXPECT_EQ(sealedRecords(cfg / "sessions.enc", key), names);
    EXPECT_EQ(sealedHistory(home.Path(), key), static_cast<size_t>(entries));
    auto a = verify(p);
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["anchored"], true);
    EXPECT_EQ(a["records"], names.size());
    EXPECT_EQ(json::parse(p.Call("GET", "/api/history").body).size(), 200u);
  }
}

// A log altered while the program was stopped: the next run reports it, and
// goes on reporting it after a new session and after another restart, since
// the anchor is not moved over the altered end. The same steps on a log that
// nobody altered, with no anchor yet, or with a keychain that fails, end
// with a log that checks.
TEST(SessionLogAcrossRestarts, AlteredWhileStoppedStaysReported) {
  auto rechain = [](std::vector<std::string>& l) {
    std::string prev;
    for (auto& line : l) {
      auto j = nlohmann::ordered_json::parse(line);
      j["prev"] = prev;
      line = j.dump();
      prev = journal::Digest(line);
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, const fs::path& bin)> alter;
    bool ok, anchoredAfter;
  };
  std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, true, true},
      {"last line cut", [](auto& l, auto&) { l.pop_back(); }, false, true},
      {"first half kept", [](auto& l, auto&) { l.resize(l.size() / 2); }, false, true},
      {"a record rewritten, the rest chained again",
       [&](auto& l, auto&) {
         auto j = nlohmann::ordered_json::parse(l[0]);
         j["host"] = "somewhere else";
         l[0] = j.dump();
         rechain(l);
       },
       false, true},
      {"a forged record appended",
       [&](auto& l, auto&) {
         auto j = nlohmann::ordered_json::parse(l[0]);
         j["seq"] = static_cast<int64_t>(l.size()) + 1;
         j["id"] = static_cast<int64_t>(l.size()) + 1;
         j["host"] = "forged";
         l.push_back(j.dump());
         rechain(l);
       },
       false, true},
      {"no anchor yet", [](auto&, auto& bin) { fs::remove_all(bin / "items"); }, true, true},
      {"a keychain that fails", [](auto&, auto& bin) { testsupport::WriteFile(bin / "fail", "keychain locked\n"); },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("log-altered");
    const fs::path log = cfgOf(home.Path()) / "sessions.jsonl";
    const fs::path bin = home.Path() / "keychain-bin";
    {
      Program p(QUILLOT_APP, home.Path(), {.keychain = true});
      oneSession(p, "first");
      oneSession(p, "second");
      EXPECT_EQ(verify(p)["ok"], true);
    }
    auto lines = linesOf(testsupport::ReadFile(log));
    ASSERT_EQ(lines.size(), 4u);
    c.alter(lines, bin);
    testsupport::WriteFile(log, joinLines(lines));
    fs::create_directories(bin / "items");

    auto check = [&](const Program& p, const char* when) {
      SCOPED_TRACE(when);
      auto a = verify(p);
      EXPECT_EQ(a["ok"], c.ok) << a.dump();
      EXPECT_EQ(a.value("reason", ""), c.ok ? "" : anchorReason);
      return a;
    };
    {
      Program p(QUILLOT_APP, home.Path(), {.keychain = true});
      check(p, "at the next start");
      oneSession(p, "after");
      auto a = check(p, "after a new session");
      EXPECT_EQ(a["anchored"], c.anchoredAfter);
    }
    Program p(QUILLOT_APP, home.Path(), {.keychain = true});
    check(p, "after another restart");
  }
}

}  // namespace
