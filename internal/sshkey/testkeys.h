// Key files made by ssh-keygen for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sshd.h"

namespace sshkey::testing {

struct MadeKey {
  std::filesystem::path path;
  std::string text;        // the private key file
  std::string publicLine;  // the .pub file's line, without its line feed
};

// ssh-keygen -q -f dir/name -N passphrase -C test <args...>.
inline MadeKey keygen(const std::filesystem::path& dir, const std::string& name, const std::string& passphrase,
                      std::vector<std::string> args) {
  MadeKey k{dir / name, {}, {}};
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", k.path.string(), "-N", passphrase, "-C", "test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  k.text = testsupport::ReadFile(k.path);
  k.publicLine = testsupport::ReadFile(k.path.string() + ".pub");
  while (!k.publicLine.empty() && k.publicLine.back() == '\n') k.publicLine.pop_back();
  return k;
}

}  // namespace sshkey::testing
