// Directory listing on a host over SFTP (protocol version 3).
//
// The SFTP client (sshx::Sftp) runs on its own channel of an authenticated
// connection; the connection's other channels stall while one of its
// operations runs, so give a listing a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errs/error.h"
#include "fsx/fsx.h"
#include "sshx/sftp.h"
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
  Remote(std::string name, std::unique_ptr<sshx::Sftp> sftp) : name_(std::move(name)), sftp_(std::move(sftp)) {}

  std::string name_;
  std::unique_ptr<sshx::Sftp> sftp_;
};

// Starts an SFTP client on a new channel of the connection.
errs::Result<std::unique_ptr<Remote>> NewRemote(const std::string& name, std::shared_ptr<sshx::Client> client);

}  // namespace fsx
