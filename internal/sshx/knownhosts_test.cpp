/*
 * Tests the known_hosts parser and matcher, the fingerprint and address helpers, the host-key
 * policy and the append against the real OpenSSH tools: wherever it can, a test asks `ssh-keygen`
 * for the answer and compares it with ours. The key pairs are made once and shared by every test
 * through keys(). The Policy fixture points HOME at a temporary folder and builds a new
 * HostKeyCheck on every check, so each check reads the file as it is at that moment.
 */
#include "sshx/knownhosts.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "support/sshd.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

// The output buffer is the size of the Base64 text, which is always at least as large as what it
// decodes to. EXPECT rather than ASSERT is used because the helper returns a value. Passing no end
// pointer makes any text that is not Base64 fail the expectation.
std::string decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// The key as a server would present it: its type name and the raw blob.
sshx::PublicKey keyOf(const ts::KeyPair& k) { return {k.typeName, decode(k.blobB64)}; }

// Line numbers that `ssh-keygen -F name` reports for the file.
std::set<int> oracle(const fs::path& file, const std::string& name) {
  // Each match is printed as a line starting "# Host " with " found: line N". The 13 skipped
  // characters are the length of " found: line ", and stoi stops at the end of the number. A name
  // with no match gives an empty set.
  auto r = ts::RunProgram({"ssh-keygen", "-F", name, "-f", file.string()});
  std::set<int> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) {
    auto p = l.find(" found: line ");
    if (l.rfind("# Host ", 0) == 0 && p != std::string::npos) lines.insert(std::stoi(l.substr(p + 13)));
  }
  return lines;
}

// ed and ed2 have the same type, so swapping one for the other counts as a changed key. ec is of
// another type.
struct Keys {
  ts::TempDir dir;
  ts::KeyPair ed = ts::KeyPair::Make(dir.Path() / "ed");
  ts::KeyPair ed2 = ts::KeyPair::Make(dir.Path() / "ed2");
  ts::KeyPair ec = ts::KeyPair::Make(dir.Path() / "ec", ts::KeyPair::Type::ecdsa);
};

// A function-local static, so the key pairs are generated only on first use and their folder lasts
// until the process exits.
Keys& keys() {
  static Keys k;
  return k;
}

// A line hashed by ssh-keygen -H.
std::string hashedLine(const std::string& name, const ts::KeyPair& k) {
  // ssh-keygen -H rewrites the one-line file in place. Only the text up to the first line feed is
  // returned.
  ts::TempDir d;
  ts::WriteFile(d.Path() / "kh", name + " " + k.typeName + " " + k.blobB64 + "\n");
  auto r = ts::RunProgram({"ssh-keygen", "-H", "-f", (d.Path() / "kh").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string text = ts::ReadFile(d.Path() / "kh");
  return text.substr(0, text.find('\n'));
}

TEST(KnownHosts, MatchingAgreesWithSshKeygen) {
  const auto& k = keys().ed;
  const std::string key = " " + k.typeName + " " + k.blobB64;
  std::vector<std::string> lines = {
      "# a comment",
      "",
      "example.com" + key + " comment here",
      "[example.com]:2222" + key,
      "*.wild.test" + key,
      "*.neg.test,!bad.neg.test" + key,
      "h?.q.test" + key,
      "@revoked revoked.test" + key,
      "@cert-authority *.ca.test" + key,
      hashedLine("hashed.test", k),
      hashedLine("[hashed.test]:2200", k),
      "Mixed.Case.Test" + key,
      "10.0.0.1,multi.test" + key,
      "[*.pw.test]:*" + key,
      "::1" + key,
      "\tspaced.test  " + k.typeName + "\t" + k.blobB64,
  };
  ts::TempDir d;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ts::WriteFile(d.Path() / "kh", text);
  // The same text that was written to disk is parsed here, so our line numbers and ssh-keygen's
  // can be compared directly.
  auto kh = sshx::KnownHosts::Parse(text, "kh");
  ASSERT_TRUE(kh) << kh.error().Text();

  // The names include near misses: a wrong port, the bare parent of a wildcard, a deeper
  // subdomain, two characters where ? stands for one, a different letter case, and an address that
  // is not listed. For each name, the lines that Lookup returns (any marker) must equal
  // ssh-keygen's.
  for (std::string name :
       {"example.com", "[example.com]:2222", "[example.com]:2200", "other.com", "a.wild.test", "wild.test",
        "x.y.wild.test", "x.neg.test", "bad.neg.test", "h1.q.test", "h12.q.test", "revoked.test", "x.ca.test",
        "hashed.test", "[hashed.test]:2200", "[hashed.test]:2201", "mixed.case.test", "multi.test", "10.0.0.1",
        "10.0.0.2", "[a.pw.test]:2222", "::1", "spaced.test"}) {
    std::set<int> ours;
    for (auto* e : kh->Lookup(name)) ours.insert(e->line);
    EXPECT_EQ(ours, oracle(d.Path() / "kh", name)) << name;
  }
}

TEST(KnownHosts, MalformedLinesNameFileAndLine) {
  const auto& k = keys().ed;
  struct Case {
    std::string line, want;
  } cases[] = {
      {"onlyhost", "kh:2: missing host pattern, key type or key"},
      {"h ssh-ed25519 !!notbase64", "kh:2: illegal base64 data in key"},
      {"h ssh-rsa " + k.blobB64, "kh:2: key type ssh-ed25519 does not match ssh-rsa"},
      {"@bogus h ssh-ed25519 " + k.blobB64, "kh:2: unknown marker \"@bogus\""},
      {"|1|xx|yy ssh-ed25519 " + k.blobB64, "kh:2: malformed hashed host name"},
  };
  for (const auto& c : cases) {
    auto r = sshx::KnownHosts::Parse("ok " + k.typeName + " " + k.blobB64 + "\n" + c.line + "\n", "kh");
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), "knownhosts: " + c.want);
  }
}

TEST(KnownHosts, FingerprintMatchesSshKeygen) {
  for (const auto* k : {&keys().ed, &keys().ec}) EXPECT_EQ(sshx::Fingerprint(keyOf(*k)), k->fingerprint);
  // 7 is the length of "SHA256:" and 43 is the unpadded Base64 length of a 32-byte digest (32 × 4
  // / 3, rounded up).
  EXPECT_EQ(sshx::Fingerprint(keyOf(keys().ed)).size(), 7u + 43u);
}

TEST(KnownHosts, NamesAndAddresses) {
  EXPECT_EQ(sshx::knownHostsName("host:22"), "host");
  EXPECT_EQ(sshx::knownHostsName("host:2222"), "[host]:2222");
  EXPECT_EQ(sshx::knownHostsName("[::1]:22"), "::1");
  EXPECT_EQ(sshx::knownHostsName("[::1]:2222"), "[::1]:2222");
  EXPECT_EQ(sshx::realAddr(std::nullopt), std::nullopt);
  EXPECT_EQ(sshx::realAddr("0.0.0.0:0"), std::nullopt);
  EXPECT_EQ(sshx::realAddr("[::]:22"), std::nullopt);
  EXPECT_EQ(sshx::realAddr("10.1.2.3:0"), std::nullopt);
  EXPECT_EQ(sshx::realAddr("10.1.2.3:22"), "10.1.2.3");
}

// The policy over a temporary HOME.
class Policy : public ::testing::Test {
 protected:
  ts::TempHome home;
  sshx::PublicKey ed = keyOf(keys().ed), ed2 = keyOf(keys().ed2), ec = keyOf(keys().ec);

  // A null prompt makes the check non-interactive. The callback is rebuilt on each call, so it
  // works from the file's current contents.
  errs::Result<> check(const std::string& host, const sshx::PublicKey& k, sshx::HostKeyPrompt p = nullptr,
                       std::optional<std::string> remote = std::nullopt) {
    auto c = sshx::hostKeyCallback(std::move(p));
    if (!c) return errs::Fail(c.error());
    return (*c)(host, remote, k);
  }
};

// The whole ~/.ssh folder is removed first, so preparing the check must create both the folder and
// the file, with the modes tested below.
TEST_F(Policy, CreatesFolderAndFile) {
  fs::remove_all(home.SshDir());
  ASSERT_TRUE(sshx::hostKeyCallback(nullptr));
  struct stat st;
  ASSERT_EQ(::stat(home.SshDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.KnownHosts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// Despite its name, "rsaonly" is listed with the ECDSA key, so dialling it with the Ed25519 key
// finds the name but not that key type. The prompt records being asked: it must not be consulted
// for a matching key or for a changed one.
TEST_F(Policy, TrustedUnknownChangedOtherType) {
  const auto& K = keys();
  home.WriteKnownHosts({"[srv]:2222 " + K.ed.typeName + " " + K.ed.blobB64,
                        "rsaonly " + K.ec.typeName + " " + K.ec.blobB64});
  bool asked = false;
  auto never = [&](const std::string&, const std::string&, const std::string&) -> errs::Result<bool> {
    asked = true;
    return true;
  };
  // "srv:2222" is looked up as "[srv]:2222".
  EXPECT_TRUE(check("srv:2222", ed, never));

  auto changed = check("srv:2222", ed2, never);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errs::Is(changed.error(), sshx::ErrHostKeyChanged));
  EXPECT_EQ(changed.error().Text(), "host key has changed for srv:2222\n  known:  " + K.ed.fingerprint +
                                        "\n  now:    " + K.ed2.fingerprint +
                                        "\n  If the server was rebuilt, remove its line from " +
                                        home.KnownHosts().string());
  EXPECT_FALSE(asked);

  // Known only with another key type: unknown.
  auto other = check("rsaonly:22", ed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "host rsaonly:22 is not in " + home.KnownHosts().string() + " (key " +
                                      K.ed.fingerprint + "); connect interactively once to trust it");
  const std::string before = home.ReadKnownHosts();
  // With a prompt that accepts, the unknown key is appended as "rsaonly", without brackets because
  // the port is 22, and the earlier contents are kept byte for byte.
  EXPECT_TRUE(check("rsaonly:22", ed, never));
  EXPECT_TRUE(asked);
  EXPECT_EQ(home.ReadKnownHosts(), before + "rsaonly " + K.ed.typeName + " " + K.ed.blobB64 + "\n");
}

TEST_F(Policy, PromptAnswers) {
  std::vector<std::string> seen;
  auto no = [&](const std::string& h, const std::string& t, const std::string& fp) -> errs::Result<bool> {
    seen = {h, t, fp};
    return false;
  };
  // The prompt receives the dial's host text exactly as given (bracketed), together with the key
  // type and fingerprint. A refusal writes nothing to the file.
  auto r = check("[::1]:22", ed, no);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "host key for [::1]:22 was not accepted");
  EXPECT_EQ(seen, (std::vector<std::string>{"[::1]:22", "ssh-ed25519", keys().ed.fingerprint}));
  EXPECT_EQ(home.ReadKnownHosts(), "");

  const errs::Error gone("socket closed");
  auto failing = [&](const std::string&, const std::string&, const std::string&) -> errs::Result<bool> {
    return errs::Fail(gone);
  };
  auto f = check("h:22", ed, failing);
  ASSERT_FALSE(f);
  // The prompt's own failure comes back unchanged, so errs::Is still recognises it.
  EXPECT_TRUE(errs::Is(f.error(), gone));

  // Trusted, then the key is accepted silently by a fresh check.
  auto yes = [&](const std::string&, const std::string&, const std::string&) -> errs::Result<bool> { return true; };
  // The accepted key is written under "::1", because port 22 drops the brackets. The next check,
  // which has no prompt, then succeeds.
  EXPECT_TRUE(check("[::1]:22", ed, yes));
  EXPECT_EQ(home.ReadKnownHosts(), "::1 ssh-ed25519 " + keys().ed.blobB64 + "\n");
  EXPECT_TRUE(check("[::1]:22", ed));
}

TEST_F(Policy, KnownHostsDeletedBeforeAppend) {
  // The file is removed after the check has taken its snapshot. The append must then fail with
  // ENOENT and must not create the file again.
  auto c = sshx::hostKeyCallback([](auto&, auto&, auto&) -> errs::Result<bool> { return true; });
  ASSERT_TRUE(c);
  fs::remove(home.KnownHosts());
  auto r = (*c)("h:22", std::nullopt, ed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(home.KnownHosts()));
}

TEST_F(Policy, RevokedAndMalformed) {
  // The revoked line names another host, yet the check for "h" is expected to fail mentioning
  // revocation: a revoked key is rejected whatever name it is listed under.
  home.WriteKnownHosts({"@revoked elsewhere " + keys().ed.typeName + " " + keys().ed.blobB64,
                        "h " + keys().ed.typeName + " " + keys().ed.blobB64});
  auto r = check("h:22", ed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("revoked"), std::string::npos);

  // One unparseable line fails the whole check, and the message names the file's full path and the
  // line.
  home.WriteKnownHosts({"h " + keys().ed.typeName + " " + keys().ed.blobB64, "garbage"});
  auto m = check("h:22", ed);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "knownhosts: " + home.KnownHosts().string() + ":2: missing host pattern, key type or key");
}

TEST_F(Policy, HashedEntryTrusts) {
  // A hashed name that includes a port is matched, and a different key under it counts as changed.
  home.WriteKnownHosts({hashedLine("[srv]:2222", keys().ed)});
  EXPECT_TRUE(check("srv:2222", ed));
  auto r = check("srv:2222", ed2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), sshx::ErrHostKeyChanged));
}

TEST_F(Policy, AppendedLineForms) {
  struct Case {
    std::string host;
    std::optional<std::string> remote;
    std::string names;
  } cases[] = {
      {"n:22", "10.0.0.5:22", "n,10.0.0.5"},
      {"n:2222", "10.0.0.5:2222", "[n]:2222,[10.0.0.5]:2222"},
      {"10.0.0.5:22", "10.0.0.5:22", "10.0.0.5"},
      {"n:2222", "0.0.0.0:0", "[n]:2222"},
      {"n:2222", std::nullopt, "[n]:2222"},
      {"[::1]:22", "[::1]:22", "::1"},
  };
  for (const auto& c : cases) {
    home.WriteKnownHosts({});
    ASSERT_TRUE(sshx::appendKnownHost(home.KnownHosts().string(), c.host, c.remote, ed));
    EXPECT_EQ(home.ReadKnownHosts(), c.names + " ssh-ed25519 " + keys().ed.blobB64 + "\n") << c.host;
  }
}

// A trusted key goes on a line of its own, whatever the file ends with, as
// OpenSSH adds it: every byte before it stays, and OpenSSH finds both the
// file's last entry and the new one.
TEST_F(Policy, AppendStartsALineOfItsOwn) {
  const auto& K = keys();
  const std::string old = "build.example " + K.ec.typeName + " " + K.ec.blobB64;
  const std::string added = "[n]:2222 ssh-ed25519 " + K.ed.blobB64 + "\n";
  struct Case {
    std::string name;
    std::string before;
    std::string after;     // before what is added
    int oldLine, newLine;  // as ssh-keygen -F numbers them; 0: none
  } cases[] = {
      {"empty", "", "", 0, 1},
      {"ends with a line feed", old + "\n", old + "\n", 1, 2},
      {"no final line feed", "a " + K.ed2.typeName + " " + K.ed2.blobB64 + "\n" + old,
       "a " + K.ed2.typeName + " " + K.ed2.blobB64 + "\n" + old + "\n", 2, 3},
      {"CRLF line ends", old + "\r\n", old + "\r\n", 1, 2},
      {"CRLF without the last line feed", old + "\r", old + "\r\n", 1, 2},
      {"a comment last, no line feed", old + "\n# kept", old + "\n# kept\n", 1, 3},
      {"a blank line last", old + "\n\n", old + "\n\n", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::WriteFile(home.KnownHosts(), c.before);
    ASSERT_TRUE(sshx::appendKnownHost(home.KnownHosts().string(), "n:2222", std::nullopt, ed));
    EXPECT_EQ(home.ReadKnownHosts(), c.after + added);
    // ssh-keygen must find the new entry on exactly one line, which shows it was not glued onto
    // the previous line.
    EXPECT_EQ(oracle(home.KnownHosts(), "[n]:2222"), std::set<int>{c.newLine});
    if (c.oldLine != 0) {
      EXPECT_EQ(oracle(home.KnownHosts(), "build.example"), std::set<int>{c.oldLine});
    }
    EXPECT_TRUE(check("n:2222", ed)) << "the dial reads the file";
  }
}

}  // namespace
