// The program itself for tests that drive its API: run with -serve in a
// throw-away HOME (its vault in HOME/.config/quillot), reached over HTTP with
// curl. A stand-in keychain tool can be put first on PATH.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramOptions {
  std::vector<std::string> env{};                    // "NAME=value" entries replacing or adding; "NAME" unsets
  std::vector<std::filesystem::path> pathFirst{};    // folders put before PATH
  bool keychain = false;                             // a stand-in `security` first on PATH
  std::map<std::string, std::string> keychainItems{};  // its items at the start: account -> value
  unsigned long openFiles = 0;                       // its descriptor limit, soft and hard (0: as inherited)
};

struct HttpReply {
  int code = 0;
  std::string body;
  std::string contentType;
};

class Program {
 public:
  // Starts the program (the path of the quillot-app binary) with HOME set to
  // home; throws std::runtime_error when it prints no URL.
  Program(const std::string& binary, const std::filesystem::path& home, ProgramOptions opts = {});
  ~Program();  // stops it
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& Base() const { return base_; }    // "http://127.0.0.1:PORT"
  const std::string& Token() const { return token_; }
  std::string URL() const { return base_ + "/?t=" + token_; }
  pid_t Pid() const { return pid_; }

  // One request through curl; the token goes in X-Quillot-Token unless
  // withToken is false. A body is sent as application/json.
  HttpReply Call(const std::string& method, const std::string& route, const std::string& body = {},
                 bool withToken = true) const;

  const std::filesystem::path& Home() const { return home_; }
  std::filesystem::path ConfigDir() const { return home_ / ".config" / "quillot"; }
  std::filesystem::path VaultFile() const { return ConfigDir() / "vault.yaml"; }

  // The stand-in keychain's item of an account under the service "quillot"
  // (none when absent), and a way to set one before or while it runs.
  std::optional<std::string> KeychainItem(const std::string& account) const;
  void SetKeychainItem(const std::string& account, const std::string& value) const;
  // The command lines the stand-in keychain tool was run with, one JSON line each.
  std::string KeychainRuns() const;

  void Stop();

 private:
  std::filesystem::path home_;
  std::filesystem::path bin_;
  std::string base_, token_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
