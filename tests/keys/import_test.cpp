// Keys filed into ~/.ssh through "POST /api/keys/import", and the listing of
// "GET /api/keys", over every kind of key file ssh-keygen writes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "helpers.h"
#include "sshkey/openssh.h"
#include "sshkey/testkeys.h"

namespace keystest {
namespace {

// A key made by ssh-keygen outside ~/.ssh, with its name as its comment.
struct Made {
  fs::path path;
  std::string text;
  std::string line;  // "<type> <Base64>" of its .pub file
  Listed shown;      // ssh-keygen -l of its .pub file
};

Made make(const fs::path& home, const std::string& name, const std::string& pass, std::vector<std::string> args) {
  const fs::path dir = home / "made";
  fs::create_directories(dir);
  Made m{dir / name, {}, {}, {}};
  std::vector<std::string> argv = {"-q", "-f", m.path.string(), "-N", pass, "-C", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = keygen(home, argv);
  EXPECT_EQ(r.status, 0) << r.output;
  m.text = ts::ReadFile(m.path);
  const std::string pub = ts::ReadFile(m.path.string() + ".pub");
  m.line = pub.substr(0, pub.rfind(' '));
  m.shown = listed(keygen(home, {"-l", "-f", m.path.string() + ".pub"}).output);
  return m;
}

json rowNamed(const ts::Program& p, const std::string& name) {
  const json keys = body(p.Call("GET", "/api/keys"))["keys"];
  for (const auto& row : keys)
    if (row["name"] == name) return row;
  return nullptr;
}

std::string typeShown(const std::string& sshType) {
  return sshType == "ED25519" ? "Ed25519" : sshType;  // "ECDSA" and "RSA" are the same
}

// We read every kind of key ssh-keygen writes: OpenSSH's format, PEM and
// PKCS#8, plain and protected, and under aes256-cbc.
TEST(Import, EveryKeySshKeygenWrites) {
  ts::TempDir home("keys-import");
  ts::Program p(QUILLOT_APP, home.Path());
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"ed25519", {"-t", "ed25519"}},
      {"ecdsa", {"-t", "ecdsa"}},
      {"rsa", {"-t", "rsa", "-b", "3072"}},
      {"ecdsa-pem", {"-t", "ecdsa", "-b", "521", "-m", "PEM"}},
      {"rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
      {"ecdsa-pkcs8", {"-t", "ecdsa", "-b", "384", "-m", "PKCS8"}},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}},
      {"ed25519-cbc", {"-t", "ed25519", "-Z", "aes256-cbc"}},
  };
  for (const auto& c : cases) {
    for (const std::string pass : {"", "pass phrase"}) {
      const std::string name = c.name + (pass.empty() ? "" : "-sealed");
      SCOPED_TRACE(name);
      const Made m = make(home.Path(), name, pass, c.args);
      auto r = p.Call("POST", "/api/keys/import",
                      json{{"label", name}, {"from", m.path.string()}, {"passphrase", pass}}.dump());
      ASSERT_EQ(r.code, 200) << r.body;
      const fs::path stored = home.Path() / ".ssh" / name;
      EXPECT_EQ(body(r), (json{{"path", stored.string()}, {"public", m.line + " " + name}, {"encrypted", !pass.empty()}}));
      EXPECT_EQ(ts::ReadFile(stored), m.text);  // stored as it came, still protected
      EXPECT_EQ(ts::ReadFile(stored.string() + ".pub"), m.line + " " + name + "\n");
      EXPECT_EQ(modeOf(stored), 0600u);
      EXPECT_EQ(modeOf(stored.string() + ".pub"), 0644u);

      const json row = rowNamed(p, name);
      ASSERT_TRUE(row.is_object());
      EXPECT_EQ(row["type"], typeShown(m.shown.type));
      EXPECT_EQ(row["bits"], std::stoi(m.shown.bits));
      EXPECT_EQ(row["public"], m.line);
      EXPECT_EQ(row["comment"], name);
      EXPECT_EQ(row["encrypted"], !pass.empty());

      if (pass.empty()) continue;
      // Without its passphrase a protected key is filed unchecked, with no
      // public half, and listed as "encrypted".
      r = p.Call("POST", "/api/keys/import", json{{"label", name + " unopened"}, {"from", m.path.string()}}.dump());
      ASSERT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(body(r)["public"], "");
      EXPECT_EQ(body(r)["encrypted"], true);
      EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / (name + "-unopened.pub")));
      const json unopened = rowNamed(p, name + "-unopened");
      EXPECT_EQ(unopened["type"], "encrypted");
      EXPECT_EQ(unopened["bits"], 0);
      EXPECT_EQ(unopened["public"], "");
    }
  }
}

// libssh crashes when it decrypts a key under an AEAD cipher: such a key is
// refused before it gets there, and the program goes on serving.
TEST(Import, AeadCiphersRefusedWithoutACrash) {
  ts::TempDir home("keys-aead");
  ts::Program p(QUILLOT_APP, home.Path());
  for (const std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}) {
    const std::string name = cipher.substr(0, cipher.find('-'));
    const Made m = make(home.Path(), name, "pass phrase", {"-t", "ed25519", "-Z", cipher});
    auto r = p.Call("POST", "/api/keys/import",
                    json{{"label", name}, {"from", m.path.string()}, {"passphrase", "pass phrase"}}.dump());
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(errorOf(r), "That is not a private key this build can read: keys protected with the cipher " + cipher +
                              " are not supported");
    EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / name));
    EXPECT_EQ(p.Call("GET", "/api/state").code, 200);
  }
  // Listed, never opened.
  const Made m = make(home.Path(), "listed", "pass phrase", {"-t", "ed25519", "-Z", "chacha20-poly1305@openssh.com"});
  fs::copy_file(m.path, home.Path() / ".ssh" / "listed");
  EXPECT_EQ(rowNamed(p, "listed")["type"], "encrypted");
}

TEST(Import, PastedAndReadFromFiles) {
  ts::TempDir home("keys-paste");
  ts::Program p(QUILLOT_APP, home.Path());
  const auto import = [&](json form) { return p.Call("POST", "/api/keys/import", form.dump()); };
  const Made ed = make(home.Path(), "ed", "", {"-t", "ed25519"});
  const Made sealed = make(home.Path(), "sealed", "right one", {"-t", "ecdsa"});

  // CR LF line ends and trailing blank lines: stored with LF line ends, so
  // that ssh-keygen reads it.
  std::string crlf;
  for (char c : ed.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto r = import({{"label", "pasted"}, {"private", crlf + "\r\n \t\r\n"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const fs::path pasted = home.Path() / ".ssh" / "pasted";
  EXPECT_EQ(ts::ReadFile(pasted), ed.text);
  auto y = keygen(home.Path(), {"-y", "-f", pasted.string()});
  EXPECT_EQ(y.status, 0) << y.output;
  EXPECT_EQ(y.output, ed.line + " ed\n");

  // "from" wins over pasted text, and names the key when no label is given.
  fs::create_directories(home.Path() / "Downloads");
  fs::copy_file(ed.path, home.Path() / "Downloads" / "id_ed25519");
  r = import({{"from", "~/Downloads/id_ed25519"}, {"private", "not a key"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["path"], (home.Path() / ".ssh" / "id-ed25519").string());
  EXPECT_EQ(body(r)["public"], ed.line + " id-ed25519");

  // A given public line is written as given.
  r = import({{"label", "given"}, {"private", ed.text}, {"public", "  " + sealed.line + " someone else \n"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ts::ReadFile(home.Path() / ".ssh" / "given.pub"), sealed.line + " someone else\n");

  // Only regular files are read, and never more than 1 MiB: a FIFO answers
  // at once, a device is not read.
  ASSERT_EQ(::mkfifo((home.Path() / "fifo").c_str(), 0600), 0);
  ts::WriteFile(home.Path() / "big", std::string(2 << 20, 'A'));
  struct Refusal {
    json form;
    int code;
    std::string error;
  } refusals[] = {
      {{{"from", "~/fifo"}}, 400, "Cannot read ~/fifo: open " + (home.Path() / "fifo").string() + ": not a regular file (a FIFO)"},
      {{{"from", "/dev/zero"}}, 400, "Cannot read /dev/zero: open /dev/zero: not a regular file (a device)"},
      {{{"from", "~/big"}}, 400,
       "Cannot read ~/big: read " + (home.Path() / "big").string() + ": larger than 1048576 bytes"},
      {{{"from", "~/nothing"}}, 400,
       "Cannot read ~/nothing: open " + (home.Path() / "nothing").string() + ": no such file or directory"},
      {{{"label", "x"}}, 400, "Paste a private key, or give a file to read it from."},
      {{{"label", "x"}, {"private", "hello"}}, 400, "That is not a private key this build can read: no private key found"},
      {{{"label", "x"}, {"private", sealed.text}, {"passphrase", "wrong one"}}, 400, "The passphrase does not open that key."},
      {{{"label", "!!"}, {"private", ed.text}}, 400, "Give the key a name."},
      {{{"label", "config"}, {"private", ed.text}}, 400, "Choose another name."},
      {{{"label", "agent.sock"}, {"private", ed.text}}, 400, "Choose another name."},
      {{{"label", "pasted"}, {"private", ed.text}}, 409, "pasted already exists in ~/.ssh \u2014 choose another name."},
      {{{"label", "x"}, {"private", ed.text}, {"public", "nonsense"}}, 400, "That public key does not parse: no key found"},
  };
  for (const auto& c : refusals) {
    auto got = import(c.form);
    EXPECT_EQ(got.code, c.code) << c.form.dump();
    EXPECT_EQ(errorOf(got), c.error) << c.form.dump();
  }
  // The key of a refused public line was taken away again: the name is free.
  EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / "x"));
  r = import({{"label", "x"}, {"private", sealed.text}, {"passphrase", "right one"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["public"], sealed.line + " x");
}

// An OpenSSH key pasted with stray white space or text around it, which
// our reader reads past but OpenSSH does not, is stored as ssh-keygen wrote
// it, so that ssh-keygen (and with it ssh and mosh) reads the stored file.
TEST(Import, PastedOpenSSHKeysAreStoredAsOpenSSHReadsThem) {
  ts::TempDir home("keys-paste-messy");
  ts::Program p(QUILLOT_APP, home.Path());
  const Made plain = make(home.Path(), "plain", "", {"-t", "ed25519"});
  const Made sealed = make(home.Path(), "sealed", "pass phrase", {"-t", "rsa", "-b", "3072"});
  // Each line of the key changed by f.
  const auto eachLine = [](const std::string& text, const std::function<std::string(const std::string&)>& f) {
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out += f(l) + "\n";
    return out;
  };
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> mess;
  } pastes[] = {
      {"leading blank line", [](const std::string& k) { return "\n" + k; }},
      {"every line indented", [&](const std::string& k) { return eachLine(k, [](auto& l) { return "    " + l; }); }},
      {"tabs at line ends", [&](const std::string& k) { return eachLine(k, [](auto& l) { return l + "\t "; }); }},
      {"text around it", [](const std::string& k) { return "my work key:\n" + k + "(end of key)\n"; }},
      {"the body on one line",
       [](const std::string& k) {
         const size_t body = k.find('\n') + 1, end = k.rfind("-----END");
         std::string line = k.substr(body, end - body);
         std::erase(line, '\n');
         return k.substr(0, body) + line + "\n" + k.substr(end);
       }},
  };
  int n = 0;
  for (const auto& paste : pastes) {
    for (const Made* m : {&plain, &sealed}) {
      const std::string label = fmt::format("pasted-{}", ++n);
      SCOPED_TRACE(paste.name + (m == &sealed ? ", protected" : ""));
      const std::string pass = m == &sealed ? "pass phrase" : "";
      auto r = p.Call("POST", "/api/keys/import",
                      json{{"label", label}, {"private", paste.mess(m->text)}, {"passphrase", pass}}.dump());
      ASSERT_EQ(r.code, 200) << r.body;
      const fs::path stored = home.Path() / ".ssh" / label;
      EXPECT_EQ(ts::ReadFile(stored), m->text);
      auto y = keygen(home.Path(), {"-y", "-P", pass, "-f", stored.string()});
      EXPECT_EQ(y.status, 0) << y.output;
      EXPECT_EQ(y.output.substr(0, m->line.size()), m->line);
    }
  }

  // A body that is not Base64 is refused, and nothing is stored.
  const size_t body = plain.text.find('\n') + 1;
  const std::string broken = plain.text.substr(0, body) + "!" + plain.text.substr(body);
  auto r = p.Call("POST", "/api/keys/import", json{{"label", "broken"}, {"private", broken}}.dump());
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(errorOf(r), "That is not a private key this build can read: the OpenSSH private key is not valid Base64");
  EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / "broken"));
}

// "used_by" names the saved hosts whose effective key path is the file, by
// its exact expanded path ("~" paths are normalised when expanded; others
// are taken as written).
TEST(Import, ListingNamesTheHostsThatUseAKey) {
  ts::TempDir home("keys-usedby");
  fs::create_directories(home.Path() / ".config" / "quillot");
  ts::WriteFile(home.Path() / ".config" / "quillot" / "vault.yaml",
                "version: 1\n"
                "hosts:\n"
                "  - id: web\n"
                "    address: web.lan\n"
                "    label: Web\n"
                "    identity: id_web\n"
                "  - id: db\n"
                "    address: db.lan\n"
                "    identity: id_db\n"
                "  - id: cache\n"
                "    address: cache.lan\n"
                "    identity: id_doubled\n"
                "identities:\n"
                "  - id: id_web\n"
                "    username: me\n"
                "    key_path: ~/.ssh/work\n"
                "  - id: id_db\n"
                "    username: me\n"
                "    key_path: " + (home.Path() / ".ssh" / "work").string() + "\n"
                "  - id: id_doubled\n"
                "    username: me\n"
                "    key_path: " + home.Path().string() + "/.ssh//work\n");
  ts::Program p(QUILLOT_APP, home.Path());
  const Made m = make(home.Path(), "work", "", {"-t", "ed25519"});
  fs::copy_file(m.path, home.Path() / ".ssh" / "work");
  fs::copy_file(m.path.string() + ".pub", home.Path() / ".ssh" / "work.pub");
  // Never listed: OpenSSH's own files, folders, .pub files, and files
  // without a private key.
  for (const std::string name : {"config", "known_hosts", "authorized_keys", "known_hosts.old", "agent.sock"})
    fs::copy_file(m.path, home.Path() / ".ssh" / name);
  fs::create_directory(home.Path() / ".ssh" / "folder");
  ts::WriteFile(home.Path() / ".ssh" / "notes", "hello\n");

  auto r = p.Call("GET", "/api/keys");
  ASSERT_EQ(r.code, 200);
  const json keys = body(r)["keys"];
  ASSERT_EQ(keys.size(), 1u) << r.body;
  EXPECT_EQ(keys[0]["name"], "work");
  EXPECT_EQ(keys[0]["used_by"], json({"Web", "db.lan"}));
  EXPECT_EQ(keys[0]["created"].get<std::string>().size(), 10u);
  EXPECT_EQ(body(r)["types"].size(), 3u);

  // Without ~/.ssh: no keys, no failure.
  fs::remove_all(home.Path() / ".ssh");
  r = p.Call("GET", "/api/keys");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(body(r)["keys"], json::array());
}

// Key files whose names are not UTF-8 are listed apart from each other and
// from a genuine U+FFFD: name and path in a form that the shell reads back
// to the file (the page shows the path in an ssh-copy-id command), with
// that file's own public key.
TEST(Import, ListingTellsNamesThatAreNotUTF8Apart) {
  ts::TempDir home("keys-latin1");
  const fs::path dir = home.Path() / ".ssh";
  fs::create_directories(dir);
  const std::vector<std::string> names = {"caf\xe9", "caf\xe8", "caf\xef\xbf\xbd"};
  std::vector<Made> made;
  for (size_t i = 0; i < names.size(); ++i) {
    made.push_back(make(home.Path(), "k" + std::to_string(i), "", {"-t", "ed25519"}));
    fs::copy_file(made[i].path, dir / names[i]);
    if (i != 1) fs::copy_file(made[i].path.string() + ".pub", dir / (names[i] + ".pub"));  // k1: derived
  }
  ts::Program p(QUILLOT_APP, home.Path());
  auto r = p.Call("GET", "/api/keys");
  ASSERT_EQ(r.code, 200);
  const json keys = body(r)["keys"];
  ASSERT_EQ(keys.size(), 3u) << r.body;
  // In the byte order of the names on disk: caf\xe8, caf\xe9, caf\xef...
  const std::vector<std::pair<std::string, size_t>> want = {
      {"$'caf\\xe8'", 1}, {"$'caf\\xe9'", 0}, {"caf\xef\xbf\xbd", 2}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    const json& row = keys[i];
    const Made& m = made[want[i].second];
    EXPECT_EQ(row["name"], want[i].first);
    EXPECT_EQ(row["public"], m.line);
    const std::string path = row["path"];
    EXPECT_EQ(path, dir.string() + "/" + want[i].first);
    // The path, as the shell reads it, is the key file, and with ".pub"
    // its public key.
    auto y = ts::RunProgram({"bash", "-c", "exec ssh-keygen -y -f " + path}, {"HOME=" + home.Path().string()});
    ASSERT_EQ(y.status, 0) << y.output;
    EXPECT_EQ(y.output.substr(0, m.line.size()), m.line);
    if (want[i].second != 1) {
      auto pub = ts::RunProgram({"bash", "-c", "exec cat -- " + path + ".pub"});
      EXPECT_EQ(pub.output, ts::ReadFile(m.path.string() + ".pub"));
    }
  }
}

// A PKCS#8 key whose passphrase check asks for far more work than the limit
// is listed as encrypted and refused with its passphrase, its work never
// done: OpenSSL would derive its secret (for many minutes each time) even on
// the listing's try without a passphrase. So is such a key behind a block
// that cannot be read, or before a NUL, where the SSH library stops reading:
// the key checked is the key read.
TEST(Import, CostlyKeysAreNeverWorkedOn) {
  ts::TempDir home("keys-costly");
  fs::create_directories(home.Path() / ".ssh");
  const std::string costly = sshkey::testing::pkcs8WithIterations(2147483647);
  const Made plain = make(home.Path(), "plain", "", {"-t", "ed25519"});
  ts::WriteFile(home.Path() / ".ssh" / "costly-1", costly);
  ts::WriteFile(home.Path() / ".ssh" / "costly-2", costly);
  ts::WriteFile(home.Path() / ".ssh" / "behind", sshkey::testing::malformedBlock("ENCRYPTED PRIVATE KEY") + costly);
  ts::WriteFile(home.Path() / ".ssh" / "nul", costly + std::string(1, '\0') + plain.text);
  ts::Program p(QUILLOT_APP, home.Path());
  // The call's answer, or nothing (and the program stopped) after a minute.
  const auto withinAMinute = [&](const std::string& method, const std::string& route, const std::string& body = {}) {
    auto call = std::async(std::launch::async, [&] { return p.Call(method, route, body); });
    if (call.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return std::optional(call.get());
    p.Stop();
    return std::optional<ts::HttpReply>();
  };

  auto r = withinAMinute("GET", "/api/keys");
  ASSERT_TRUE(r) << "the listing derived the keys' secrets";
  const json keys = body(*r)["keys"];
  ASSERT_EQ(keys.size(), 4u) << r->body;
  for (const auto& k : keys) {
    EXPECT_EQ(k["type"], "encrypted") << k["name"];
    EXPECT_EQ(k["encrypted"], true) << k["name"];
  }

  // With its passphrase or without it, it is refused as every dial refuses
  // it; the key before the NUL is the one checked, not the key after it.
  for (const std::string name : {"costly-1", "behind", "nul"}) {
    for (const std::string passphrase : {"pass phrase", ""}) {
      r = withinAMinute("POST", "/api/keys/import",
                        json{{"label", "again"}, {"from", "~/.ssh/" + name}, {"passphrase", passphrase}}.dump());
      ASSERT_TRUE(r) << "the import derived the secret of " << name;
      EXPECT_EQ(r->code, 400) << name;
      EXPECT_EQ(errorOf(*r), "That is not a private key this build can read: its passphrase check asks for "
                             "2147483647 iterations (at most 10000000), more than this build allows")
          << name;
      EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / "again"));
    }
  }
}

// A protected key that every dial refuses before it asks for the passphrase
// (more passphrase work than allowed, a cipher the SSH library cannot open)
// is refused at import with the dial's reason, also without its passphrase,
// and nothing is filed; a key at the limit is filed unchecked as before.
TEST(Import, KeysEveryDialRefusesAreNotFiled) {
  ts::TempDir home("keys-refused");
  const Made ctr = make(home.Path(), "ctr", "pass phrase", {"-t", "ed25519"});
  const Made aead = make(home.Path(), "aead", "pass phrase", {"-t", "ed25519", "-Z", "chacha20-poly1305@openssh.com"});
  ts::Program p(QUILLOT_APP, home.Path());
  const std::string cannot = "That is not a private key this build can read: ";
  struct Case {
    std::string name;
    std::string key;
    std::string error;  // none: filed
  } cases[] = {
      {"PKCS#8, 100,000,000 iterations", sshkey::testing::pkcs8WithIterations(100'000'000),
       cannot + "its passphrase check asks for 100000000 iterations (at most 10000000), more than this build allows"},
      {"OpenSSH, 4,000,000,000 bcrypt rounds", sshkey::testing::withRounds(ctr.text, 4'000'000'000u),
       cannot + "its passphrase check asks for 4000000000 bcrypt rounds (at most 1000), more than this build allows"},
      {"OpenSSH under an AEAD cipher", aead.text,
       cannot + "keys protected with the cipher chacha20-poly1305@openssh.com are not supported"},
      {"OpenSSH at the most rounds", sshkey::testing::withRounds(ctr.text, sshkey::maxBcryptRounds), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.Call("POST", "/api/keys/import", json{{"label", "refused"}, {"private", c.key}}.dump());
    const fs::path file = home.Path() / ".ssh" / "refused";
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(body(r)["encrypted"], true);
      EXPECT_TRUE(fs::exists(file));
      fs::remove(file);
      continue;
    }
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + ".pub"));
  }
}

// Whether a key needs a passphrase is told by its armour, never learnt by
// deriving its secret: a PKCS#8 key encrypted under the empty passphrase,
// which the SSH library would open on a try without one, is listed and
// filed as encrypted, with no public half.
TEST(Import, EncryptedIsToldByTheArmour) {
  ts::TempDir home("keys-armour");
  fs::create_directories(home.Path() / ".ssh");
  const Made plain = make(home.Path(), "plain", "", {"-t", "ecdsa", "-m", "PKCS8"});
  ts::WriteFile(home.Path() / ".ssh" / "sealed", sshkey::testing::pkcs8(plain.path, "", {"-iter", "1000"}));
  ts::Program p(QUILLOT_APP, home.Path());

  const json row = rowNamed(p, "sealed");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["type"], "encrypted");
  EXPECT_EQ(row["encrypted"], true);
  EXPECT_EQ(row["public"], "");

  auto r = p.Call("POST", "/api/keys/import", json{{"label", "again"}, {"from", "~/.ssh/sealed"}}.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(body(r)["encrypted"], true);
  EXPECT_EQ(body(r)["public"], "");
  EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / "again.pub"));
}

// The program started through a wrapper that makes it the leader of a new
// session, with the given terminal as its controlling terminal (none when
// empty).
ts::Program inSession(const fs::path& home, const std::string& tty) {
  const fs::path wrapper = home / "in-session";
  ts::WriteFile(wrapper,
                "#!/bin/sh\n"
                "if [ -n \"$KEYS_TTY\" ]; then\n"
                "  exec setsid sh -c 'exec \"$@\" <\"$KEYS_TTY\"' sh \"$KEYS_APP\" \"$@\"\n"
                "fi\n"
                "exec setsid \"$KEYS_APP\" \"$@\" </dev/null\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return ts::Program(wrapper.string(), home, {.env = {"KEYS_APP=" QUILLOT_APP, "KEYS_TTY=" + tty}});
}

// The controlling terminal of a process (its device number; 0 for none).
long ttyOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

// Protected keys of every format are listed without a passphrase ever being
// asked for: with no controlling terminal, and with one that would show a
// prompt.
TEST(Import, ListingNeverPrompts) {
  ts::TempDir home("keys-noprompt");
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"openssh", {"-t", "ed25519"}},
           {"pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
           {"pkcs8", {"-t", "ecdsa", "-m", "PKCS8"}}}) {
    const Made m = make(home.Path(), name, "pass phrase", args);
    fs::create_directories(home.Path() / ".ssh");
    fs::copy_file(m.path, home.Path() / ".ssh" / name);
  }
  // The types listed; after a minute without an answer, unblock() lets a
  // waiting prompt go.
  const auto listsAllEncrypted = [&](const ts::Program& p, const std::function<void()>& unblock) {
    auto listing = std::async(std::launch::async, [&] { return p.Call("GET", "/api/keys"); });
    if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      unblock();
      return std::string("no answer");
    }
    const json keys = body(listing.get())["keys"];
    std::string types;
    for (const auto& k : keys) types += k["type"].get<std::string>() + " ";
    return types;
  };

  {
    ts::Program p = inSession(home.Path(), "");
    EXPECT_EQ(ttyOf(p.Pid()), 0);
    EXPECT_EQ(listsAllEncrypted(p, [] {}), "encrypted encrypted encrypted ");
  }

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  {
    ts::Program p = inSession(home.Path(), slave);
    EXPECT_NE(ttyOf(p.Pid()), 0) << "the program did not get the terminal";
    const std::string types = listsAllEncrypted(p, [&] {
      for (int i = 0; i < 10; ++i) (void)!::write(master, "\n", 1);
    });
    EXPECT_EQ(types, "encrypted encrypted encrypted ");
    auto r = p.Call("POST", "/api/keys/import", json{{"label", "again"}, {"from", "~/.ssh/pem"}}.dump());
    EXPECT_EQ(r.code, 200) << r.body;
    // Nothing was written to the terminal.
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(master);
}

}  // namespace
}  // namespace keystest
