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

// ssh-keygen -F with a name given in shell words (a listed $'...' form
// among them), as bash reads them: whether OpenSSH finds the name.
bool openSSHFinds(const fs::path& home, const fs::path& file, const std::string& words) {
  auto r = ts::RunProgram({"bash", "-c", "exec ssh-keygen -F " + words + " -f \"$1\"", "bash", file.string()},
                          {"HOME=" + home.string()});
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output;
  return r.status == 0;
}

// Entries whose names are not UTF-8 (written by another program in Latin-1)
// are listed apart from each other and from a genuine U+FFFD, each in a form
// that the shell reads back to its name; that form removes exactly its
// lines, as ssh-keygen sees them.
TEST(KnownHosts, NamesThatAreNotUTF8CanBeRemoved) {
  ts::TempDir home("keys-knownhosts-latin1");
  ts::Sshd sshd({.hostKeyTypes = {"ed25519"}});
  const std::vector<std::string> scanned = keyscan(sshd);
  ASSERT_EQ(scanned.size(), 1u);
  const fs::path file = home.Path() / ".ssh" / "known_hosts";
  fs::create_directories(file.parent_path());
  const std::string kept = renamed(scanned[0], "kept.example");
  const std::vector<std::string> names = {"caf\xe9.example", "caf\xe8.example", "caf\xef\xbf\xbd.example"};
  std::string text;
  for (const auto& n : names) text += renamed(scanned[0], n) + "\n";
  ts::WriteFile(file, text + kept + "\n");
  ts::Program p(QUILLOT_APP, home.Path());

  const json rows = body(p.Call("GET", "/api/known-hosts"));
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  std::vector<std::string> shown;
  for (const auto& row : rows) shown.push_back(row["host"]);
  // In byte order of the forms: "$" before "c".
  EXPECT_EQ(shown, (std::vector<std::string>{"$'caf\\xe8.example'", "$'caf\\xe9.example'",
                                             "caf\xef\xbf\xbd.example", "kept.example"}));
  // Each quoted form is, to the shell, the name as written in the file.
  EXPECT_TRUE(openSSHFinds(home.Path(), file, shown[0]));
  EXPECT_TRUE(openSSHFinds(home.Path(), file, shown[1]));
  EXPECT_FALSE(openSSHFinds(home.Path(), file, "$'caf\\xe7.example'"));

  auto r = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown[1]));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r), (json{{"removed", shown[1]}}));
  EXPECT_EQ(ts::ReadFile(file), renamed(scanned[0], names[1]) + "\n" + renamed(scanned[0], names[2]) + "\n" + kept + "\n");
  EXPECT_FALSE(openSSHFinds(home.Path(), file, shown[1]));
  EXPECT_TRUE(openSSHFinds(home.Path(), file, shown[0]));
  r = p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown[1]));
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(errorOf(r), "known_hosts has no entry for " + shown[1] + ".");

  ASSERT_EQ(p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown[2])).code, 200);
  ASSERT_EQ(p.Call("DELETE", "/api/known-hosts?host=" + urlEncoded(shown[0])).code, 200);
  EXPECT_EQ(ts::ReadFile(file), kept + "\n");
  auto found = keygen(home.Path(), {"-F", "kept.example", "-f", file.string()});
  EXPECT_NE(found.output.find("found: line 1"), std::string::npos) << found.output;
}

// Fields are split at blanks and tabs only, as OpenSSH splits them: a name
// holding another kind of white space is a name of its own, listed with its
// key and left alone when "web" goes. A removal takes exactly the named
// host's lines and keeps every other byte (line ends, a comment last, a last
// line without a line feed); ssh-keygen reads the file as the page shows it.
TEST(KnownHosts, FieldsAndBytesAsOpenSSHHasThem) {
  ts::TempDir home("keys-knownhosts-bytes");
  const ts::KeyPair k1 = ts::KeyPair::Make(home.Path() / "k1");
  const ts::KeyPair k2 = ts::KeyPair::Make(home.Path() / "k2");
  const std::string key1 = k1.typeName + " " + k1.blobB64, key2 = k2.typeName + " " + k2.blobB64;
  const fs::path file = home.Path() / ".ssh" / "known_hosts";
  fs::create_directories(file.parent_path());
  ts::Program p(QUILLOT_APP, home.Path());

  struct Case {
    std::string name;
    std::string before;  // the file; "web" is removed from it
    std::string after;
    std::string other;  // the name on k1's line, which stays
    int line;           // where ssh-keygen finds it afterwards
  } cases[] = {
      {"no final line feed", "db " + key1 + "\nweb " + key2, "db " + key1, "db", 1},
      {"CRLF line ends", "web " + key2 + "\r\ndb " + key1 + "\r\n", "db " + key1 + "\r\n", "db", 1},
      {"a comment last", "web " + key2 + "\ndb " + key1 + "\n# the end", "db " + key1 + "\n# the end", "db", 1},
      {"tabs between fields", "db " + key1 + "\n\t web\t" + k2.typeName + "\t" + k2.blobB64 + "\n",
       "db " + key1 + "\n", "db", 1},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& [kind, space] : std::vector<std::pair<std::string, std::string>>{
           {"U+00A0", "\u00a0"}, {"U+3000", "\u3000"}, {"U+2028", "\u2028"}, {"U+0085", "\u0085"},
           {"form feed", "\f"}, {"vertical tab", "\v"}}) {
    const std::string other = "web" + space + "old";
    all.push_back({kind + " inside a name", other + " " + key1 + "\nweb " + key2 + "\n", other + " " + key1 + "\n",
                   other, 1});
  }

  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    ts::WriteFile(file, c.before);
    const json rows = body(p.Call("GET", "/api/known-hosts"));
    std::multiset<std::pair<std::string, std::string>> shown;
    for (const auto& row : rows) shown.emplace(row["host"], row["fingerprint"]);
    EXPECT_EQ(shown, (std::multiset<std::pair<std::string, std::string>>{{c.other, k1.fingerprint},
                                                                         {"web", k2.fingerprint}}))
        << rows.dump();

    auto r = p.Call("DELETE", "/api/known-hosts?host=web");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(ts::ReadFile(file), c.after);
    auto web = keygen(home.Path(), {"-F", "web", "-f", file.string()});
    EXPECT_EQ(web.output.find("found"), std::string::npos) << web.output;
    auto kept = keygen(home.Path(), {"-F", c.other, "-f", file.string()});
    EXPECT_NE(kept.output.find(fmt::format("found: line {} ", c.line)), std::string::npos) << kept.output;
  }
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
