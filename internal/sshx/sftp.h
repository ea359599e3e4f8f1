// SFTP (protocol version 3) on a channel of an authenticated client: what a
// directory listing needs and no more.
//
// libssh's SFTP client only works on a session in blocking mode, so each
// operation runs on the connection's thread with the session switched to
// blocking mode until it is done: the connection's other channels stall
// meanwhile, so give SFTP a connection of its own. Operations and Close may
// be called from any thread; they are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errs/error.h"
#include "sshx/sshx.h"

struct sftp_session_struct;

namespace sshx {

// A listed name with its attributes, or the attributes of one path.
struct FileInfo {
  std::string name;   // the entry's name (listings only)
  uint64_t size = 0;
  int64_t mtime = 0;  // whole seconds since the epoch
  uint32_t mode = 0;  // POSIX st_mode; type bits taken from the attribute type when the server left them out
};

class Sftp {
 public:
  // Starts the SFTP subsystem on a new channel of client, which it keeps open
  // until the Sftp is gone. Failures: "sftp: ...".
  static errs::Result<std::unique_ptr<Sftp>> Open(std::shared_ptr<Client> client);
  // Closes the SFTP channel if Close was not called.
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // The server's canonical form of path. Failure: "realpath PATH: ...".
  errs::Result<std::string> RealPath(const std::string& path);
  // Every entry of the folder in the order the server sends them, "." and ".."
  // included. Failures: "open PATH: ...", "readdir PATH: ...", "close PATH: ...".
  errs::Result<std::vector<FileInfo>> ReadDir(const std::string& path);
  // The attributes of path, links followed. Failure: "stat PATH: ...".
  errs::Result<FileInfo> Stat(const std::string& path);
  // Failures of the three above carry ENOENT or EACCES when the server's
  // status says so, and the server's message in their text.

  // Closes the SFTP channel (idempotent); the client stays the caller's. Call
  // it before the client is closed. Afterwards operations fail with
  // "sftp: client closed".
  errs::Result<> Close();

 private:
  Sftp(std::shared_ptr<Client> client, sftp_session_struct* sftp) : client_(std::move(client)), sftp_(sftp) {}

  std::shared_ptr<Client> client_;
  std::mutex mu_;
  sftp_session_struct* sftp_;  // used only on the connection's thread, under mu_
};

}  // namespace sshx
