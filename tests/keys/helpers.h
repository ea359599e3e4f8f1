// Shared pieces of the key tests: a throw-away home with the program running
// in it, and ssh-keygen's view of a key.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"

namespace keystest {

namespace fs = std::filesystem;
namespace ts = testsupport;
using nlohmann::json;

inline mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The answer of a call as JSON (null when it is none).
inline json body(const ts::HttpReply& r) { return json::parse(r.body, nullptr, false); }

// "<error>" of a refusal.
inline std::string errorOf(const ts::HttpReply& r) {
  auto j = body(r);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error: " + r.body + ")";
}

// ssh-keygen with the output folded to one string; HOME points away from
// the real one.
inline ts::ProcResult keygen(const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), "ssh-keygen");
  return ts::RunProgram(args, {"HOME=" + home.string()});
}

// One line of `ssh-keygen -l`: "<bits> <fingerprint> <comment> (<TYPE>)".
struct Listed {
  std::string bits, fingerprint, comment, type;
};
inline Listed listed(const std::string& line) {
  Listed l;
  std::string rest = line.substr(0, line.find('\n'));
  const auto cut = [&](std::string& out) {
    const size_t sp = rest.find(' ');
    out = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
  };
  cut(l.bits);
  cut(l.fingerprint);
  const size_t paren = rest.rfind(" (");
  l.comment = rest.substr(0, paren);
  l.type = paren == std::string::npos ? "" : rest.substr(paren + 2, rest.size() - paren - 3);
  return l;
}

}  // namespace keystest
