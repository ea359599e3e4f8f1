// Directory listing on a host over SFTP (protocol version 3).
//
// The SFTP client runs on its own channel of an authenticated connection and,
// like everything on that connection, on the connection's thread: each
// operation is handed to it and waited for. SFTP in libssh blocks, so the
// connection's other channels stall while an operation runs; give a listing a
// connection of its own.
#pragma once

#include <libssh/sftp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errs/error.h"
#include "fsx/fsx.h"
#include "sshx/sshx.h"

namespace fsx {

class Remote : public Lister {
 public:
  // Closes the SFTP client if Close was not called.
  ~Remote() override;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // The host's display name given at creation.
  const std::string& name() const { return name_; }

  // The server's canonical path of "." (the login folder).
  errs::Result<std::string> Home() override;
  // Entries in the order the server sends them, without "." and "..". Times
  // are whole seconds. Any failure discards the whole listing.
  errs::Result<std::vector<Entry>> ReadDir(const std::string& path) override;
  // Closes the SFTP channel; the connection stays the caller's. Call it
  // before the connection is closed.
  errs::Result<> Close();

 private:
  friend errs::Result<std::unique_ptr<Remote>> NewRemote(const std::string&, std::shared_ptr<sshx::Client>);
  Remote(std::string name, std::shared_ptr<sshx::Client> client, sftp_session sftp)
      : name_(std::move(name)), client_(std::move(client)), sftp_(sftp) {}

  std::string name_;
  std::shared_ptr<sshx::Client> client_;
  std::mutex mu_;
  sftp_session sftp_;  // touched only on the connection's thread, under mu_
};

// Starts an SFTP client on a new channel of the connection.
errs::Result<std::unique_ptr<Remote>> NewRemote(const std::string& name, std::shared_ptr<sshx::Client> client);

}  // namespace fsx
