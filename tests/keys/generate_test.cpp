// Keys generated through "POST /api/keys", read by OpenSSH's own tools and
// used to log in to a real sshd.
#include <unistd.h>

#include <algorithm>
#include <map>

#include "helpers.h"
#include "sshx/knownhosts.h"
#include "sysx/base64.h"

namespace keystest {
namespace {

// A public line reads "type blob comment", and the blob lies between the first two spaces.
// Example: "ssh-ed25519 AAAA c" gives a=11 and b=16, so substr(12, 4) is "AAAA". Base64 that does
// not decode is fingerprinted as an empty blob.
std::string fingerprintOf(const std::string& publicLine) {
  const size_t a = publicLine.find(' ');
  const size_t b = publicLine.find(' ', a + 1);
  return sshx::FingerprintBlob(sysx::FromBase64(publicLine.substr(a + 1, b - a - 1)).value_or(""));
}

// Every type and size we write, with and without a passphrase: ssh-keygen
// opens it and prints our public line and comment, -l shows our size and
// fingerprint, and the files have their modes.
TEST(Generate, SshKeygenReadsEveryKeyWeWrite) {
  // The temporary folder is the program's HOME, so keys land in its .ssh.
  ts::TempDir home("keys-generate");
  ts::Program p(QUILLOT_APP, home.Path());
  struct Case {
    std::string type;
    int bits;
    std::string sshType;  // as ssh-keygen -l names it
    std::string listed;   // as the listing names it
  } cases[] = {
      {"ed25519", 0, "ED25519", "Ed25519"}, {"ecdsa", 256, "ECDSA", "ECDSA"}, {"ecdsa", 384, "ECDSA", "ECDSA"},
      {"ecdsa", 521, "ECDSA", "ECDSA"},     {"rsa", 3072, "RSA", "RSA"},
  };
  // Keyed by file name, which is what the listing reports.
  std::map<std::string, std::string> made;  // key name -> public line
  for (const auto& c : cases) {
    // Each case runs twice, once plain and once with a passphrase, making ten keys.
    for (const std::string pass : {"", "a pass phrase"}) {
      // Labels are unique, such as "ecdsa 384 sealed", so no request hits the already-exists
      // refusal. ed25519 labels carry "0".
      const std::string label = c.type + " " + std::to_string(c.bits) + (pass.empty() ? "" : " sealed");
      SCOPED_TRACE(label);
      auto r = p.Call("POST", "/api/keys",
                      json{{"label", label}, {"type", c.type}, {"bits", c.bits}, {"comment", "tester@example"},
                           {"passphrase", pass}}
                          .dump());
      ASSERT_EQ(r.code, 200) << r.body;
      const json answer = body(r);
      const fs::path priv = answer["path"].get<std::string>();
      const std::string line = answer["public"];
      EXPECT_EQ(priv.parent_path(), home.Path() / ".ssh");
      std::string name = label;
      // These labels are lowercase letters, digits and spaces, so replacing spaces with hyphens
      // predicts the file name.
      std::replace(name.begin(), name.end(), ' ', '-');
      EXPECT_EQ(priv.filename(), name);
      // The .pub file is exactly the returned line plus one line feed.
      EXPECT_EQ(ts::ReadFile(priv.string() + ".pub"), line + "\n");
      EXPECT_EQ(modeOf(priv), 0600u);
      EXPECT_EQ(modeOf(priv.string() + ".pub"), 0644u);
      EXPECT_TRUE(line.ends_with(" tester@example"));

      std::vector<std::string> open = {"-y", "-f", priv.string()};
      // ssh-keygen -y rebuilds the public line from the private key, with -P supplying the
      // passphrase.
      if (!pass.empty()) open.insert(open.begin(), {"-P", pass});
      auto y = keygen(home.Path(), open);
      EXPECT_EQ(y.status, 0) << y.output;
      EXPECT_EQ(y.output, line + "\n");  // the comment comes from inside the private key
      if (!pass.empty()) {
        // A wrong passphrase must not open a protected key.
        EXPECT_NE(keygen(home.Path(), {"-y", "-P", "wrong pass", "-f", priv.string()}).status, 0);
      }

      auto l = keygen(home.Path(), {"-l", "-f", priv.string() + ".pub"});
      EXPECT_EQ(l.status, 0) << l.output;
      const Listed shown = listed(l.output);
      // ssh-keygen -l reports Ed25519 as 256 bits, which is why that case's 0 becomes 256 here.
      EXPECT_EQ(shown.bits, std::to_string(c.type == "ed25519" ? 256 : c.bits));
      // The fingerprint computed here from the blob must match the one ssh-keygen prints.
      EXPECT_EQ(shown.fingerprint, fingerprintOf(line));
      EXPECT_EQ(shown.comment, "tester@example");
      EXPECT_EQ(shown.type, c.sshType);
      made[priv.filename().string()] = line;
    }
  }

  // The listing shows them all, protected ones with the .pub file's half.
  auto list = p.Call("GET", "/api/keys");
  ASSERT_EQ(list.code, 200);
  // Every key made above, and no other, must be listed.
  const json keys = body(list)["keys"];
  ASSERT_EQ(keys.size(), made.size());
  for (const auto& row : keys) {
    const std::string name = row["name"];
    ASSERT_TRUE(made.contains(name)) << name;
    const std::string& line = made[name];
    // The listed public half omits the comment, so appending it must give back the whole line.
    EXPECT_EQ(row["public"].get<std::string>() + " tester@example", line);
    EXPECT_EQ(row["comment"], "tester@example");
    // Only the passphrase-protected keys, whose names end in "sealed", are reported encrypted. No
    // saved host uses any of them, so used_by is empty.
    EXPECT_EQ(row["encrypted"], name.ends_with("sealed"));
    EXPECT_EQ(row["used_by"], json::array());
  }
}

// The edges of generation: sizes and types, names, the default comment.
TEST(Generate, Choices) {
  ts::TempDir home("keys-choices");
  // USER makes the default comment tester@ followed by the host name, as checked below.
  ts::Program p(QUILLOT_APP, home.Path(), {.env = {"USER=tester"}});
  const auto make = [&](json form) { return p.Call("POST", "/api/keys", form.dump()); };
  const auto bitsOf = [&](const ts::HttpReply& r) {
    return listed(keygen(home.Path(), {"-l", "-f", body(r)["path"].get<std::string>()}).output).bits;
  };

  // ~/.ssh is made (0700) by the first key when it is missing.
  fs::remove_all(home.Path() / ".ssh");
  // .ssh was removed just above, so this first key has to create it.
  auto r = make({{"label", "Work Laptop"}});
  ASSERT_EQ(r.code, 200) << r.body;
  // "Work Laptop" becomes work-laptop: lowercased, with the space turned into a hyphen.
  EXPECT_EQ(body(r)["path"], (home.Path() / ".ssh" / "work-laptop").string());
  char host[256] = {};
  // One byte short of the zeroed buffer, so the name stays null-terminated even if it is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(body(r)["public"].get<std::string>().ends_with(std::string(" tester@") + host)) << r.body;
  EXPECT_EQ(modeOf(home.Path() / ".ssh"), 0700u);

  r = make({{"label", "id_ed25519"}});
  ASSERT_EQ(r.code, 200) << r.body;
  // The underscore becomes a hyphen as well.
  EXPECT_EQ(body(r)["path"], (home.Path() / ".ssh" / "id-ed25519").string());

  r = make({{"label", "small rsa"}, {"type", "rsa"}, {"bits", 2048}});
  ASSERT_EQ(r.code, 200) << r.body;
  // A request for 2048 RSA bits yields a 4096-bit key.
  EXPECT_EQ(bitsOf(r), "4096");
  r = make({{"label", "ec"}, {"type", "ecdsa"}, {"bits", 0}});
  ASSERT_EQ(r.code, 200) << r.body;
  // ECDSA with bits 0 yields 256.
  EXPECT_EQ(bitsOf(r), "256");

  // A comment stays on its line in the .pub file.
  r = make({{"label", "two lines"}, {"comment", "a\nssh-ed25519 AAAA b"}});
  // The comment holds a line feed and a second key line, yet the .pub file must keep one line and
  // ssh-keygen must still read it.
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string pub = ts::ReadFile(home.Path() / ".ssh" / "two-lines.pub");
  EXPECT_EQ(std::count(pub.begin(), pub.end(), '\n'), 1) << pub;
  EXPECT_EQ(keygen(home.Path(), {"-l", "-f", (home.Path() / ".ssh" / "two-lines.pub").string()}).status, 0);

  // Each refusal gives its status and exact sentence. The 409 comes from work-laptop made earlier.
  // Type names match case-sensitively, so "ECDSA" is unknown. "!!!" leaves no name. The reserved
  // names are refused after the name is normalised, so "Environment", "Agent.sock" and
  // "work-laptop.pub" also count.
  struct Refusal {
    json form;
    int code;
    std::string error;
  } refusals[] = {
      // A million-bit RSA key would take the machine for ever.
      {{{"label", "huge"}, {"type", "rsa"}, {"bits", 1000000}}, 400, "RSA keys can have at most 16384 bits."},
      {{{"label", "huge"}, {"type", "rsa"}, {"bits", 16385}}, 400, "RSA keys can have at most 16384 bits."},
      {{{"label", "x"}, {"type", "ECDSA"}}, 400, "Unknown key type."},
      {{{"label", "!!!"}}, 400, "Give the key a name."},
      {{{"label", "work laptop"}}, 409, "work-laptop already exists in ~/.ssh \u2014 choose another name."},
      {{{"label", "config"}}, 400, "Choose another name."},
      {{{"label", "rc"}}, 400, "Choose another name."},
      {{{"label", "Environment"}}, 400, "Choose another name."},
      {{{"label", "authorized_keys"}}, 400, "Choose another name."},
      {{{"label", "known_hosts"}}, 400, "Choose another name."},
      {{{"label", "known_hosts2"}}, 400, "Choose another name."},
      {{{"label", "work-laptop.pub"}}, 400, "Choose another name."},
      {{{"label", "Agent.sock"}}, 400, "Choose another name."},  // the listing never shows it
  };
  for (const auto& c : refusals) {
    auto got = make(c.form);
    EXPECT_EQ(got.code, c.code) << c.form.dump();
    EXPECT_EQ(errorOf(got), c.error) << c.form.dump();
  }
  // A body that is not whole JSON is a 400.
  EXPECT_EQ(p.Call("POST", "/api/keys", "{\"label\":").code, 400);
  // Normalised file names, such as authorized-keys, that the refused requests would have used;
  // none may exist.
  for (const std::string name :
       {"huge", "x", "config", "rc", "environment", "authorized-keys", "known-hosts", "agent.sock"})
    EXPECT_FALSE(fs::exists(home.Path() / ".ssh" / name)) << name;
}

// Keys we write log in to a real sshd with OpenSSH's client, a protected one
// through SSH_ASKPASS.
TEST(Generate, KeysWeWriteLogIn) {
  ts::TempDir home("keys-login");
  ts::Program p(QUILLOT_APP, home.Path());
  auto plain = p.Call("POST", "/api/keys", R"({"label":"plain","type":"ed25519"})");
  auto sealed = p.Call("POST", "/api/keys", R"({"label":"sealed","type":"ecdsa","bits":384,"passphrase":"open up"})");
  ASSERT_EQ(plain.code, 200) << plain.body;
  ASSERT_EQ(sealed.code, 200) << sealed.body;
  // The server authorises both public lines returned by the program.
  ts::Sshd sshd({.authorized = {body(plain)["public"], body(sealed)["public"]}});
  const fs::path askpass = home.Path() / "askpass";
  ts::WriteFile(askpass, "#!/bin/sh\necho 'open up'\n");
  // owner_all makes the askpass script executable.
  fs::permissions(askpass, fs::perms::owner_all);
  for (const std::string name : {"plain", "sealed"}) {
    // -F /dev/null skips any config. IdentitiesOnly and no agent offer only this key, and password
    // and keyboard-interactive login are off, so only that key can sign in. The host key is
    // accepted unchecked. SSH_ASKPASS_REQUIRE=force with a DISPLAY makes ssh take the passphrase
    // from the script.
    auto r = ts::RunProgram(
        {"ssh", "-F", "/dev/null", "-i", (home.Path() / ".ssh" / name).string(), "-p", std::to_string(sshd.Port()),
         "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "PasswordAuthentication=no", "-o",
         "KbdInteractiveAuthentication=no", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "root@127.0.0.1", "echo logged-in-with-" + name},
        {"HOME=" + home.Path().string(), "SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force",
         "DISPLAY=:0"});
    EXPECT_EQ(r.status, 0) << r.output << sshd.Log();
    EXPECT_NE(r.output.find("logged-in-with-" + name), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace keystest
