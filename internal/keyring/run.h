// Runs a helper program without a shell, feeding its standard input and
// collecting its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace keyring::detail {

struct Ran {
  // Set when the program could not be run or did not exit with status 0:
  // "exit status N", "signal: N" or the start failure.
  std::optional<errs::Error> failure;
  int exitStatus = -1;  // the exit status when the program exited
  std::string out;      // standard output, when asked for
  std::string err;      // standard error
};

// Runs program (an absolute path) with args (argv[1..]), writing input to its
// standard input and closing it.
Ran run(const std::string& program, const std::vector<std::string>& args, std::string_view input, bool wantOut);

}  // namespace keyring::detail
