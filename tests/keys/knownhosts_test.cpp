// known_hosts listed and edited through the program, checked against
// ssh-keyscan's and ssh-keygen's view of the same file.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "helpers.h"

namespace keystest {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The key lines ssh-keyscan prints for a server (its comments dropped).
std::vector<std::string> keyscan(const ts::Sshd& sshd) {
  auto r = ts::RunProgram({"ssh-keyscan", "-p", std::to_string(sshd.Port()), "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> keys;
  for (const auto& l : linesOf(r.output))
    if (l.starts_with("[127.0.0.1]:")) keys.push_back(l);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Replaces the host names of a line.
std::string renamed(const std::string& line, const std::string& names) { return names + line.substr(line.find(' ')); }

std::string urlEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(KnownHosts, ListedAndRemovedAsOpenSSHSeesThem) {
  ts::TempDir home("keys-knownhosts");
  ts::Sshd sshd({.hostKeyTypes = {"ed25519", "ecdsa", "rsa"}});
  const std::vector<std::string> scanned = keyscan(sshd);
  ASSERT_EQ(scanned.size(), 3u);
  const std::string name = sshd.KnownHostsName();
  const fs::path file = home.Path() / ".ssh" / "known_hosts";
  fs::create_directories(file.parent_path());

  // The same keys under another name, hashed by ssh-keygen -H.
  ts::WriteFile(home.Path() / "other", renamed(scanned[0], "other.example") + "\n" +
                                           renamed(scanned[1], "[other.example]:2222") + "\n");
  auto hashed = keygen(home.Path(), {"-H", "-f", (home.Path() / "other").string()});
  ASSERT_EQ(hashed.status, 0) << hashed.output;
  const std::vector<std::string> hashedLines = linesOf(ts::ReadFile(home.Path() / "other"));
  ASSERT_EQ(hashedLines.size(), 2u);
  ASSERT_TRUE(hashedLines[0].starts_with("|1|"));

  const std::string keyOf0 = scanned[0].substr(scanned[0].find(' ') + 1);
  const std::vector<std::string> lines = {
      "# written by hand",
      scanned[0],
      hashedLines[0],
      renamed(scanned[1], "web.example,192.0.2.7"),
      scanned[1],
      "",
      "@cert-authority *.example " + keyOf0,
      "@revoked " + name + " " + keyOf0,
      hashedLines[1],
      "bad.example ssh-ed25519 @@@not-base64@@@",
      scanned[2] + "\r",
      "  " + renamed(scanned[0], "[127.0.0.1]:1"),
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ts::WriteFile(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  ts::Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/known-hosts");
  ASSERT_EQ(r.code, 200);
  const json rows = body(r);

  // Our fingerprints are ssh-keygen's, line by line (it lists the named and
  // hashed entries and skips marker lines and broken keys).
  std::multiset<std::pair<std::string, std::string>> ours, theirs;
  for (const auto& row : rows)
    if (!row["fingerprint"].get<std::string>().empty())
      ours.emplace(row["host"].get<std::string>(), row["fingerprint"].get<std::string>());
  auto l = keygen(home.Path(), {"-l", "-f", file.string()});
  ASSERT_EQ(l.status, 0) << l.output;
  for (const auto& line : linesOf(l.output)) {
    const Listed shown = listed(line);
    theirs.emplace(shown.comment.starts_with("|1|") ? "(hashed)" : shown.comment, shown.fingerprint);
  }
  EXPECT_EQ(ours, theirs);

  // Sorted by host; markers and broken keys are rows without a fingerprint.
  std::vector<std::string> hosts;
  for (const auto& row : rows) hosts.push_back(row["host"]);
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  EXPECT_EQ(hosts.size(), 10u);
  const auto rowOf = [&](const std::string& host) {
    for (const auto& row : rows)
      if (row["host"] == host) return row;
    return json();
  };
  EXPECT_EQ(rowOf("@cert-authority"), (json{{"host", "@cert-authority"}, {"type", "*.example"}, {"fingerprint", ""}}));
  EXPECT_EQ(rowOf("@revoked"), (json{{"host", "@revoked"}, {"type", name}, {"fingerprint", ""}}));
  EXPECT_EQ(rowOf("bad.example"), (json{{"host", "bad.example"}, {"type", "ssh-ed25519"}, {"fingerprint", ""}}));

  // Marker lines and hashed entries cannot be removed from here.
  for (const std::string host : {"@revoked", "@cert-authority", "(hashed)", ""}) {
    auto refused = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(host));
    EXPECT_EQ(refused.code, 400) << host;
    EXPECT_EQ(errorOf(refused), "Pick a named entry to remove.") << host;
  }
  EXPECT_EQ(ts::ReadFile(file), text);

  // Removing the server's name: ssh-keygen finds it no more, every other
  // line stays byte for byte, the mode stays.
  r = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(name));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r), (json{{"removed", name}}));
  // Only the revocation naming it is left, as a marker line.
  auto found = keygen(home.Path(), {"-F", name, "-f", file.string()});
  std::vector<std::string> entries;
  for (const auto& line : linesOf(found.output))
    if (!line.starts_with("#")) entries.push_back(line);
  EXPECT_EQ(entries, std::vector<std::string>{"@revoked " + name + " " + keyOf0}) << found.output;
  std::string expected;
  for (const auto& line : lines)
    if (line != scanned[0] && line != scanned[1] && line != scanned[2] + "\r") expected += line + "\n";
  EXPECT_EQ(ts::ReadFile(file), expected);
  EXPECT_EQ(modeOf(file), 0644u);
  found = keygen(home.Path(), {"-F", "other.example", "-f", file.string()});
  EXPECT_NE(found.output.find("found: line"), std::string::npos) << found.output;

  // A removal through a name list needs the whole list; one that finds
  // nothing says so.
  r = p.Call("DELETE", "/api/known-hosts?host=web.example");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(errorOf(r), "known_hosts has no entry for web.example.");
  EXPECT_NE(ts::ReadFile(file).find("web.example,192.0.2.7 "), std::string::npos);
  EXPECT_EQ(p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded("web.example,192.0.2.7")).code, 200);
  EXPECT_EQ(ts::ReadFile(file).find("web.example"), std::string::npos);
}

// An entry whose name is not UTF-8 (written by another program in Latin-1)
// is listed with U+FFFD in its name, and that name removes it.
TEST(KnownHosts, NamesThatAreNotUTF8CanBeRemoved) {
  ts::TempDir home("keys-knownhosts-latin1");
  ts::Sshd sshd({.hostKeyTypes = {"ed25519"}});
  const std::vector<std::string> scanned = keyscan(sshd);
  ASSERT_EQ(scanned.size(), 1u);
  const fs::path file = home.Path() / ".ssh" / "known_hosts";
  fs::create_directories(file.parent_path());
  const std::string kept = renamed(scanned[0], "kept.example");
  ts::WriteFile(file, renamed(scanned[0], "j\xf6rg.example") + "\n" + kept + "\n");
  ts::Program p(QUILLOT_APP, home.Path());

  const json rows = body(p.Call("GET", "/api/known-hosts"));
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const std::string shown = rows[0]["host"];
  EXPECT_EQ(shown, "j\xef\xbf\xbdrg.example");
  auto r = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r), (json{{"removed", shown}}));
  EXPECT_EQ(ts::ReadFile(file), kept + "\n");
  auto found = keygen(home.Path(), {"-F", "kept.example", "-f", file.string()});
  EXPECT_NE(found.output.find("found: line 1"), std::string::npos) << found.output;

  r = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown));
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(errorOf(r), "known_hosts has no entry for " + shown + ".");
}

TEST(KnownHosts, WithoutTheFile) {
  ts::TempDir home("keys-knownhosts-none");
  ts::Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/known-hosts");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "[]\n");
  r = p.Call("DELETE", "/api/known-hosts?host=web");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(errorOf(r), "open " + (home.Path() / ".ssh" / "known_hosts").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / "known_hosts"));
}

}  // namespace
}  // namespace keystest
