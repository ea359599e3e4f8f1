/*
 * Starts the application under test as a child process in a throw-away home with a filtered
 * environment. It reads the first line the child prints to learn its base URL and token, then
 * drives its HTTP API by running one curl per request. Call needs the constructor to have read
 * that line, since base_ and token_ come from it. Stop, also run by the destructor, sends SIGTERM
 * and reaps the child once. With the keychain option, a tool script is copied into a folder put
 * first on PATH, and its items are files under bin_/items that KeychainItem and SetKeychainItem
 * read and write as hex in JSON.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/sshd.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Two lowercase hex digits per byte, high nibble first; "A" (0x41) gives "41".
std::string hexOf(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The file name is the hex of a fixed service name and of the account, joined by "_", so any
// account string becomes a valid file name.
std::string itemFile(const fs::path& bin, const std::string& account) {
  return (bin / "items" / (hexOf("quillot") + "_" + hexOf(account))).string();
}

}  // namespace

Program::Program(const std::string& binary, const fs::path& home, ProgramOptions opts) : home_(home) {
  fs::create_directories(home_ / ".ssh");
  fs::permissions(home_ / ".ssh", fs::perms::owner_all);
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // Walking pathFirst backwards leaves its first entry in front: {a, b} gives
  // "a:b:/usr/local/bin:/usr/bin:/bin".
  for (auto it = opts.pathFirst.rbegin(); it != opts.pathFirst.rend(); ++it) path = it->string() + ":" + path;
  if (opts.keychain) {
    bin_ = home_ / "keychain-bin";
    fs::create_directories(bin_ / "items");
    fs::copy_file(QUILLOT_SOURCE_DIR "/tests/support/security", bin_ / "security", fs::copy_options::overwrite_existing);
    fs::permissions(bin_ / "security", fs::perms::owner_all);
    for (const auto& [account, value] : opts.keychainItems) SetKeychainItem(account, value);
    path = bin_.string() + ":" + path;
  }
  // The environment: this process's, minus what would point the program
  // elsewhere, plus HOME, PATH and the caller's entries.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    // Drops inherited variables that would send the child to the real home, config, agent or
    // display; HOME and PATH are set below.
    if (name == "HOME" || name == "PATH" || name.starts_with("QUILLOT_") || name.starts_with("XDG_") ||
        name == "SSH_AUTH_SOCK" || name == "DISPLAY" || name == "WAYLAND_DISPLAY")
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home_.string());
  env.push_back("PATH=" + path);
  env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
  // The caller's entries replace those of the same name ("SHELL=...", even
  // "PATH=..."); a bare "NAME" removes the variable.
  for (const auto& e : opts.env) {
    auto name = e.substr(0, e.find('='));
    // Removes every entry with the same name first. "X=1" then replaces X, while a bare "X" only
    // removes it.
    std::erase_if(env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (e.find('=') != std::string::npos) env.push_back(e);
  }

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 onto fd 1 clears that flag on
  // the copy, so only stdout survives exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    if (opts.openFiles != 0) {
      rlimit files{opts.openFiles, opts.openFiles};
      // Exit status 126 reports that the limit could not be set; 127 below reports a failed exec.
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execle(binary.c_str(), binary.c_str(), "-serve", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  // The parent closes its write end, so the read below sees EOF if the child exits without
  // printing a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto q = line.find("/?t=");
  if (q == std::string::npos) {
    Stop();
    throw std::runtime_error("the program printed no URL: " + line);
  }
  base_ = line.substr(0, q);
  token_ = line.substr(q + 4);
}

Program::~Program() { Stop(); }

void Program::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Resetting pid_ makes later calls, including the destructor's, do nothing.
    pid_ = -1;
  }
}

HttpReply Program::Call(const std::string& method, const std::string& route, const std::string& body,
                        bool withToken) const {
  // -w adds a newline, the status code and the content type after the body; the last newline then
  // splits the two.
  std::vector<std::string> argv = {"curl", "-sS", "-X", method, "-w", "\n%{http_code} %{content_type}"};
  if (withToken) argv.insert(argv.end(), {"-H", "X-Quillot-Token: " + token_});
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(base_ + route);
  auto r = RunProgram(argv);
  HttpReply h;
  auto nl = r.output.rfind('\n');
  if (r.status != 0 || nl == std::string::npos) throw std::runtime_error("curl failed: " + r.output);
  std::istringstream tail(r.output.substr(nl + 1));
  tail >> h.code;
  // Output "{}\n200 application/json" gives code 200, type "application/json" and body "{}".
  // getline keeps types with spaces whole.
  std::getline(tail >> std::ws, h.contentType);
  h.body = r.output.substr(0, nl);
  return h;
}

std::optional<std::string> Program::KeychainItem(const std::string& account) const {
  std::ifstream f(itemFile(bin_, account));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // {"value": "<hex>", "label": ...}
  auto text = ss.str();
  auto at = text.find("\"value\": \"");
  if (at == std::string::npos) return std::nullopt;
  // 10 is the length of the `"value": "` marker, so at points at the first hex digit.
  at += 10;
  std::string value;
  // Each pair of hex digits becomes one byte, stopping at the closing quote or when fewer than two
  // characters remain.
  for (auto i = at; i + 1 < text.size() && text[i] != '"'; i += 2)
    value += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return value;
}

void Program::SetKeychainItem(const std::string& account, const std::string& value) const {
  // bin_ is set only when the keychain option was on at start.
  if (bin_.empty()) throw std::runtime_error("no stand-in keychain: start with keychain = true");
  std::ofstream(itemFile(bin_, account)) << "{\"value\": \"" << hexOf(value) << "\", \"label\": null}";
}

std::string Program::KeychainRuns() const {
  std::ifstream f(bin_ / "runs.jsonl");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
