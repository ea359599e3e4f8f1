/*
 * Tests drive the keyring's Backend against a Python script that plays the `security` tool. SetUp
 * installs the script in a fresh temporary bin folder and puts that folder at the front of PATH,
 * so it must run before any Named or Default call. TearDown restores PATH and removes the folder.
 * The script appends one JSON record per invocation to runs.jsonl, which runs() reads back, and it
 * keeps items as files named hex(service) + "_" + hex(account), which store() and item() write and
 * read directly. A "fail" file, written by failWith, makes every command print that file's text on
 * stderr and exit 1.
 */
#include "keyring/keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A stand-in for the macOS `security` tool: keeps items as files, records
// every run (arguments and standard input) as one JSON line, and answers the
// way the real tool does: status 44 for a missing item, the value on stdout
// for -w (as lower-case hexadecimal when it holds a byte outside printable
// ASCII), the "password:" attribute line on stderr for -g, and the exit
// status of the last command in interactive mode (-i).
constexpr const char* fakeSecurity = R"PY(#!/usr/bin/env python3
import json, os, shlex, sys
HERE = os.path.dirname(os.path.abspath(__file__))
ITEMS = os.path.join(HERE, "items")
os.makedirs(ITEMS, exist_ok=True)

def item(svc, acct):
    return os.path.join(ITEMS, svc.encode().hex() + "_" + acct.encode().hex())

def printable(b):
    return all(0x20 <= c <= 0x7e for c in b)

def command(argv):
    if os.path.exists(os.path.join(HERE, "fail")):
        sys.stderr.write(open(os.path.join(HERE, "fail")).read())
        return 1
    cmd, opts, flags, i = argv[0], {}, set(), 1
    while i < len(argv):
        a = argv[i]
        if a in ("-s", "-a", "-w", "-l") and not (a == "-w" and cmd == "find-generic-password"):
            opts[a] = argv[i + 1]; i += 2
        else:
            flags.add(a); i += 1
    path = item(opts.get("-s", ""), opts.get("-a", ""))
    if cmd == "find-generic-password":
        if not os.path.exists(path):
            sys.stderr.write("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n")
            return 44
        data = json.load(open(path))
        value = bytes.fromhex(data["value"])
        if "-w" in flags:
            sys.stdout.write((value.decode("latin-1") if printable(value) else value.hex()) + "\n")
        if "-g" in flags:
            if printable(value):
                sys.stderr.write('password: "%s"\n' % value.decode())
            else:
                sys.stderr.write('password: 0x%s  "%s"\n' % (value.hex().upper(), "".join(chr(c) if printable(bytes([c])) else "\\%03o" % c for c in value)))
        return 0
    if cmd == "add-generic-password":
        if os.path.exists(path) and "-U" not in flags:
            sys.stderr.write("security: SecKeychainItemCreateFromContent (<default>): The specified item already exists in the keychain.\n")
            return 45
        json.dump({"value": opts["-w"].encode().hex(), "label": opts.get("-l")}, open(path, "w"))
        return 0
    if cmd == "delete-generic-password":
        if not os.path.exists(path):
            sys.stderr.write("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n")
            return 44
        os.remove(path)
        return 0
    sys.stderr.write("unknown command %s\n" % cmd)
    return 2

stdin = sys.stdin.read() if sys.argv[1:2] == ["-i"] else ""
with open(os.path.join(HERE, "runs.jsonl"), "a") as log:
    run = {"argv": sys.argv[1:], "stdin": stdin}
    if os.environ.get("KEYRING_TEST_FD"):
        run["inherited"] = os.path.exists("/proc/self/fd/" + os.environ["KEYRING_TEST_FD"])
    log.write(json.dumps(run) + "\n")
if sys.argv[1:2] == ["-i"]:
    status = 0
    for line in stdin.splitlines():
        if line.strip():
            status = command(shlex.split(line))
    sys.exit(status)
sys.exit(command(sys.argv[1:]))
)PY";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the created folder's path afterwards.
    char tmpl[] = "/tmp/keyring-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // The temporary stream is flushed and closed at the end of the statement, before the
    // permissions are changed.
    std::ofstream(bin_ / "security") << fakeSecurity;
    // The script runs through its shebang line, so it needs the execute bit.
    fs::permissions(bin_ / "security", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const char* old = std::getenv("PATH");
    // An unset PATH is saved as empty text, and TearDown restores it as an empty PATH.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Each line is one invocation; when the tool never ran, the file is absent and the result is
  // empty.
  std::vector<nlohmann::json> runs() {
    std::vector<nlohmann::json> out;
    std::ifstream f(bin_ / "runs.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Puts an item straight into the fake keychain.
  void store(const std::string& account, const std::string& value) {
    // Same naming as the script's item(): each byte becomes two lower-case hex digits, so "ab"
    // becomes "6162".
    auto hex = [](const std::string& s) {
      std::string h;
      for (unsigned char c : s) h += fmt::format("{:02x}", c);
      return h;
    };
    fs::create_directories(bin_ / "items");
    std::ofstream(bin_ / "items" / (hex("quillot") + "_" + hex(account)))
        << nlohmann::json{{"value", hex(value)}, {"label", "quillot"}}.dump();
  }
  // Reads the record the script wrote; parsing throws when the account has no item file.
  nlohmann::json item(const std::string& account) {
    std::string h;
    for (unsigned char c : std::string("quillot")) h += fmt::format("{:02x}", c);
    h += "_";
    for (unsigned char c : account) h += fmt::format("{:02x}", c);
    std::ifstream f(bin_ / "items" / h);
    return nlohmann::json::parse(f);
  }
  // Until this file is removed, every command fails with status 1 and this stderr text, including
  // an empty one.
  void failWith(const std::string& stderrText) { std::ofstream(bin_ / "fail") << stderrText; }

  fs::path dir_, bin_;
  std::string oldPath_;
};

TEST_F(KeyringTest, NoToolOnAnAbsolutePathEntryMeansNoKeychain) {
  // The tool sits in a folder that PATH names only relatively, and in the
  // current folder (an empty entry): neither counts.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From dir_, the relative entry "bin" and the empty entry both name folders that hold a working
  // tool.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The copy makes the empty entry, which means the current folder, find a tool as well.
  fs::copy_file(bin_ / "security", dir_ / "security");
  ::setenv("PATH", "bin::/nonexistent", 1);
  EXPECT_EQ(keyring::Named("master-passphrase"), nullptr);
  EXPECT_EQ(keyring::Named("session-log-head"), nullptr);
  EXPECT_EQ(keyring::Default(), nullptr);
  ASSERT_EQ(::chdir(cwd), 0);
  // No lookup ran the tool, so the log was never created.
  EXPECT_TRUE(runs().empty());

  ::setenv("PATH", ("/nonexistent:" + bin_.string()).c_str(), 1);
  auto k = keyring::Named("session-log-head");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Name(), "macOS Keychain");
}

// A descriptor of this process without close-on-exec (the server's listening
// socket, a terminal's socket) does not reach the tool.
TEST_F(KeyringTest, TheToolInheritsNoDescriptors) {
  int null = ::open("/dev/null", O_RDONLY);
  // dup2 leaves the copy without close-on-exec, so fd 200 would reach a child unless the spawn
  // closes it.
  ASSERT_EQ(::dup2(null, 200), 200);
  ::close(null);
  ::setenv("KEYRING_TEST_FD", "200", 1);
  auto k = keyring::Named("master-passphrase");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Set("v"));
  ASSERT_TRUE(k->Get());
  ::unsetenv("KEYRING_TEST_FD");
  ::close(200);
  auto all = runs();
  // One record for Set and one for Get; each must show fd 200 closed.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r["inherited"], false) << r.dump();
}

TEST_F(KeyringTest, SetThenGetGivesBackTheSameText) {
  // The round trip must survive an empty value, shell metacharacters, non-ASCII text, printable
  // text that looks like hex, and blanks at both ends.
  const std::vector<std::string> values = {
      "correct horse battery staple",
      "",
      R"(quote " backslash \ single ' dollar $(touch /tmp/x) `id` ; | & *)",
      "pässwörd ☃",                                                        // printed as hex by the tool
      "12345678",                                                          // digits only: looks like hex
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",  // a digest, as text
      "  leading and trailing blanks  ",
  };
  auto k = keyring::Named("master-passphrase");
  ASSERT_NE(k, nullptr);
  for (const auto& v : values) {
    // Tags any failure inside the loop with the value being tested.
    SCOPED_TRACE(v);
    ASSERT_TRUE(k->Set(v));
    auto got = k->Get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, v);
  }
}

TEST_F(KeyringTest, TheValueNeverTravelsOnTheCommandLine) {
  const std::string value = "s3cret-Value \"x\"";
  auto k = keyring::Named("master-passphrase");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Set(value));
  ASSERT_TRUE(k->Get());
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all)
    for (const auto& a : r["argv"]) EXPECT_THAT(a.get<std::string>(), Not(HasSubstr("s3cret")));
  // Set runs the tool in interactive mode, so the value reaches it only on stdin.
  EXPECT_EQ(all[0]["argv"], nlohmann::json({"-i"}));
  // The single line quotes each argument in double quotes and escapes inner quotes with a
  // backslash; -U lets the command replace an existing item.
  EXPECT_EQ(all[0]["stdin"],
            "add-generic-password -s \"quillot\" -a \"master-passphrase\" -U -w \"s3cret-Value \\\"x\\\"\" -l "
            "\"quillot\"\n");
  // Get passes only the service and account; -w asks for the value on stdout.
  EXPECT_EQ(all[1]["argv"],
            nlohmann::json({"find-generic-password", "-s", "quillot", "-a", "master-passphrase", "-w"}));
  EXPECT_EQ(item("master-passphrase")["label"], "quillot");
}

TEST_F(KeyringTest, ReplacesAnExistingItemAndKeepsItsLabel) {
  auto k = keyring::Named("session-log-head");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Set("first"));
  // This succeeds only because of -U; without it the script exits 45 because the item already
  // exists.
  ASSERT_TRUE(k->Set("second"));
  EXPECT_EQ(k->Get().value_or("?"), "second");
  EXPECT_EQ(item("session-log-head")["label"], "quillot");
  // Items of other accounts are separate.
  auto other = keyring::Named("master-passphrase");
  // Named returned non-null for this account too, since the tool is on PATH.
  auto missing = other->Get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), keyring::ErrNotFound);
}

TEST_F(KeyringTest, ReadsStripOnlyTrailingLineFeeds) {
  // Two trailing line feeds are dropped from the value that is read.
  store("master-passphrase", "abc\n\n");
  EXPECT_EQ(keyring::Default()->Get().value_or("?"), "abc");
  // A trailing blank, carriage return and tab are not line feeds, so they are kept.
  store("master-passphrase", "abc \r\t");
  // The tool prints that as hex (control characters), which is decoded whole.
  EXPECT_EQ(keyring::Default()->Get().value_or("?"), "abc \r\t");
}

TEST_F(KeyringTest, MissingItemIsErrNotFoundAndOtherFailuresAreWrapped) {
  auto k = keyring::Named("master-passphrase");
  auto got = k->Get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(keyring::ErrNotFound));
  // The wrapped text is exactly the sentinel's text.
  EXPECT_EQ(got.error().Text(), "not in keyring");

  auto del = k->Delete();
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(keyring::ErrNotFound));
  ASSERT_TRUE(k->Set("v"));
  ASSERT_TRUE(k->Delete());
  EXPECT_TRUE(k->Get().error().Is(keyring::ErrNotFound));

  // The script now exits 1 for every command before it looks at any item.
  failWith("  User interaction is not allowed.\n");
  auto denied = k->Get();
  ASSERT_FALSE(denied);
  // Get reports only the exit status, even though stderr has text.
  EXPECT_EQ(denied.error().Text(), "keychain: exit status 1");
  EXPECT_FALSE(denied.error().Is(keyring::ErrNotFound));

  auto set = k->Set("v");
  ASSERT_FALSE(set);
  // Set reports stderr instead, trimmed at both ends: "  User interaction is not allowed.\n"
  // becomes "User interaction is not allowed.".
  EXPECT_EQ(set.error().Text(), "keychain: User interaction is not allowed.");

  failWith("");
  set = k->Set("v");
  ASSERT_FALSE(set);
  // Empty stderr leaves nothing after the prefix.
  EXPECT_EQ(set.error().Text(), "keychain: ");
}

TEST_F(KeyringTest, RefusesAValueTheInteractiveLineCannotCarry) {
  auto k = keyring::Named("master-passphrase");
  // A line feed, carriage return or NUL would split or cut the one interactive line, so each must
  // be refused.
  for (std::string v : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto r = k->Set(v);
    ASSERT_FALSE(r);
    // The error text must not echo the refused value.
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("a\nb")));
  }
  // Each refusal happens before any run of the tool.
  EXPECT_TRUE(runs().empty());
}

TEST_F(KeyringTest, AToolThatCannotStartIsAFailure) {
  // The file stays executable, but its interpreter does not exist, so starting it fails.
  std::ofstream(bin_ / "security", std::ios::trunc) << "#!/nonexistent/interpreter\n";
  auto k = keyring::Named("master-passphrase");
  ASSERT_NE(k, nullptr);
  auto got = k->Get();
  ASSERT_FALSE(got);
  // A start failure still carries the "keychain: " prefix and is not ErrNotFound.
  EXPECT_THAT(got.error().Text(), HasSubstr("keychain: "));
  EXPECT_FALSE(got.error().Is(keyring::ErrNotFound));
}

}  // namespace
