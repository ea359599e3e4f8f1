/*
 * Builds fsx entries from an SFTP listing. NewRemote opens the SFTP client on the given connection
 * and hands it to a Remote, whose destructor calls Close. ReadDir converts each record in server
 * order, then stats each link's joined path to learn whether it points at a folder.
 */
#include "fsx/remote.h"

#include <sys/stat.h>

namespace fsx {

errs::Result<std::unique_ptr<Remote>> NewRemote(const std::string& name, std::shared_ptr<sshx::Client> client) {
  auto sftp = sshx::Sftp::Open(std::move(client));
  if (!sftp) return errs::Fail(sftp.error());
  return std::unique_ptr<Remote>(new Remote(name, std::move(*sftp)));
}

// The result is discarded, since a destructor has no way to report it.
Remote::~Remote() { (void)Close(); }

errs::Result<> Remote::Close() { return sftp_->Close(); }

// RealPath of . asks the server for the login folder.
errs::Result<std::string> Remote::Home() { return sftp_->RealPath("."); }

errs::Result<std::vector<Entry>> Remote::ReadDir(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return errs::Fail(ok.error());
  auto listed = sftp_->ReadDir(path);
  if (!listed) return errs::Fail(listed.error());
  std::vector<Entry> out;
  std::vector<size_t> links;
  for (const auto& f : *listed) {
    if (f.name == "." || f.name == "..") continue;
    Entry e;
    e.Name = f.name;
    e.Size = static_cast<int64_t>(f.size);
    // The SFTP record carries only whole seconds, so the fraction is always zero.
    e.ModTime = Time(std::chrono::seconds(f.mtime));
    e.IsDir = S_ISDIR(f.mode);
    e.Mode = modeString(f.mode);
    e.Link = S_ISLNK(f.mode);
    // Indices, not references, are kept because out may reallocate as it grows.
    if (e.Link) links.push_back(out.size());
    out.push_back(std::move(e));
  }
  // Links look through to their targets; a target that cannot be read leaves
  // the entry a non-folder.
  for (size_t i : links) {
    // joinPath cleans the joined path before Stat asks the server about the link's target.
    auto target = sftp_->Stat(joinPath(path, out[i].Name));
    if (target) out[i].IsDir = S_ISDIR(target->mode);
  }
  return out;
}

}  // namespace fsx
