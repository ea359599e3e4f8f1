// Child processes for the program's tests: started with a chosen
// environment, read line by line, waited for with a limit, and killed by
// their own id when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

// The current environment with some variables set (a value) or removed (none).
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes);

// The environment of a program run inside a throw-away HOME: configuration,
// cache and data folders under it, no display, no vault or secrets override;
// `more` changes further variables.
std::vector<std::string> homeEnv(const std::string& home,
                                 const std::map<std::string, std::optional<std::string>>& more = {});

class Child {
 public:
  struct Options {
    std::vector<std::string> env;  // the whole environment
    std::string stdoutFile;        // "" : a pipe read with readLine
    std::string stderrFile;        // "" : the test's own stderr
    int fd3 = -1;                  // handed to the child as descriptor 3
  };
  Child(const std::vector<std::string>& argv, const Options& opts);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of standard output (without its line feed), or none at EOF or
  // when nothing came within the limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Everything more the child wrote to its stdout pipe within the limit.
  std::string readRest(std::chrono::milliseconds limit);
  // The exit status (128 + signal when killed), or none when the child is
  // still running after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// Reads a descriptor until a line arrives (for Xvfb's -displayfd).
std::optional<std::string> readLineFd(int fd, std::chrono::milliseconds limit);

}  // namespace apptest
