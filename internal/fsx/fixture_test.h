// A folder holding one entry of every kind the listers must describe, for the
// local and the SFTP listing tests alike.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fsx::testing {

// A fresh folder under /tmp, removed with the object.
class Fixture {
 public:
  // Each step throws with the failing call's name and strerror text, so a test stops at the first
  // setup step that fails.
  Fixture() {
    char tmpl[] = "/tmp/fsx-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    dir_ = root_ + "/list";
    must(::mkdir(dir_.c_str(), 0755), "mkdir list");
    file("b", "bee", 0644);
    file("a", "", 0600);
    file("C", "capital C", 0640);
    file("suid", "#!/bin/sh\n", 04755);
    must(::mkdir(p("sub").c_str(), 0755), "mkdir sub");
    // chmod after mkdir sets the exact bits, because mkdir's mode is reduced by the process umask;
    // the sticky folder needs it for 01777 as well.
    must(::chmod(p("sub").c_str(), 0755), "chmod sub");
    must(::mkdir(p("sticky").c_str(), 0777), "mkdir sticky");
    must(::chmod(p("sticky").c_str(), 01777), "chmod sticky");
    must(::symlink("sub", p("linkdir").c_str()), "symlink linkdir");
    must(::symlink("b", p("linkfile").c_str()), "symlink linkfile");
    must(::symlink("missing", p("broken").c_str()), "symlink broken");
    must(::mkfifo(p("fifo").c_str(), 0600), "mkfifo");
    must(::chmod(p("fifo").c_str(), 0620), "chmod fifo");
    file("frac", "x", 0644);
    // Access time first, then a modification time with a nonzero fraction, so the listing tests
    // can see the nanoseconds come through.
    const struct timespec ts[2] = {{1700000000, 0}, {1700000000, 123456789}};
    must(::utimensat(AT_FDCWD, p("frac").c_str(), ts, 0), "utimensat");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copied with room for a terminating zero, which the zeroed sockaddr supplies.
    std::strncpy(sa.sun_path, p("sock").c_str(), sizeof sa.sun_path - 1);
    must(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), "bind");
    ::close(s);
    must(::chmod(p("sock").c_str(), 0755), "chmod sock");
    must(::mkdir((root_ + "/empty").c_str(), 0700), "mkdir empty");
  }
  // remove_all deletes root_, so both the list and empty folders go with it.
  ~Fixture() { std::filesystem::remove_all(root_); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The folder with the entries.
  const std::string& dir() const { return dir_; }
  // An empty folder beside it.
  std::string empty() const { return root_ + "/empty"; }
  std::string p(const std::string& name) const { return dir_ + "/" + name; }

 private:
  static void must(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
  void file(const std::string& name, const std::string& body, mode_t mode) {
    // The temporary stream flushes and closes at the end of this statement, before chmod runs.
    std::ofstream(p(name)) << body;
    must(::chmod(p(name).c_str(), mode), "chmod");
  }
  std::string root_;
  std::string dir_;
};

}  // namespace fsx::testing
