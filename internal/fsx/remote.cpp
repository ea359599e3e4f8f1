#include "fsx/remote.h"

#include <sys/stat.h>

#include <cerrno>

namespace fsx {

namespace {

// The failure of the last SFTP request: libssh's text (with the server's
// status message when the server sent one), carrying the matching errno for
// the status codes that have one.
errs::Error sftpError(sftp_session sftp, ssh_session s, std::string_view op, std::string_view path) {
  const std::string text = fmt::format("{} {}: {}", op, path, ssh_get_error(s));
  int code = 0;
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE: code = ENOENT; break;
    case SSH_FX_PERMISSION_DENIED: code = EACCES; break;
    default: break;
  }
  if (code == 0) return errs::Error(text);
  return errs::Error::from_errno(code, "").wrap(text);
}

// The POSIX mode of an entry: the permission bits as sent, with the type bits
// taken from the attribute type when the server left them out.
uint32_t modeOf(const sftp_attributes a) {
  uint32_t m = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? a->permissions : 0;
  if ((m & S_IFMT) == 0) {
    switch (a->type) {
      case SSH_FILEXFER_TYPE_DIRECTORY: m |= S_IFDIR; break;
      case SSH_FILEXFER_TYPE_SYMLINK: m |= S_IFLNK; break;
      default: break;
    }
  }
  return m;
}

struct AttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attr = std::unique_ptr<sftp_attributes_struct, AttrFree>;

}  // namespace

errs::Result<std::unique_ptr<Remote>> NewRemote(const std::string& name, std::shared_ptr<sshx::Client> client) {
  auto started = client->CallBlocking([](ssh_session s) -> errs::Result<sftp_session> {
    sftp_session sftp = sftp_new(s);
    if (sftp == nullptr) return errs::fail(errs::errorf("sftp: {}", ssh_get_error(s)));
    if (sftp_init(sftp) != SSH_OK) {
      auto err = errs::errorf("sftp: {}", ssh_get_error(s));
      sftp_free(sftp);
      return errs::fail(err);
    }
    return sftp;
  });
  if (!started) return errs::fail(started.error());
  if (!*started) return errs::fail(started->error());
  return std::unique_ptr<Remote>(new Remote(name, std::move(client), **started));
}

Remote::~Remote() { (void)Close(); }

errs::Result<> Remote::Close() {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return {};
  sftp_session sftp = sftp_;
  sftp_ = nullptr;
  // When the connection has already gone, libssh has freed the channel with
  // its session and the client cannot be freed safely; it is left behind.
  auto r = client_->CallBlocking([sftp](ssh_session) { sftp_free(sftp); });
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<std::string> Remote::Home() {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return errs::fail(errs::Error("sftp: client closed"));
  auto r = client_->CallBlocking([sftp = sftp_](ssh_session s) -> errs::Result<std::string> {
    char* p = sftp_canonicalize_path(sftp, ".");
    if (p == nullptr) return errs::fail(sftpError(sftp, s, "realpath", "."));
    std::string out = p;
    ssh_string_free_char(p);
    return out;
  });
  if (!r) return errs::fail(r.error());
  return std::move(*r);
}

errs::Result<std::vector<Entry>> Remote::ReadDir(const std::string& path) {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return errs::fail(errs::Error("sftp: client closed"));
  auto r = client_->CallBlocking([&, sftp = sftp_](ssh_session s) -> errs::Result<std::vector<Entry>> {
    sftp_dir dir = sftp_opendir(sftp, path.c_str());
    if (dir == nullptr) return errs::fail(sftpError(sftp, s, "open", path));
    std::vector<Entry> out;
    std::vector<size_t> links;
    std::optional<errs::Error> failed;
    while (true) {
      Attr a(sftp_readdir(sftp, dir));
      if (!a) {
        if (!sftp_dir_eof(dir)) failed = sftpError(sftp, s, "readdir", path);
        break;
      }
      const std::string_view n = a->name ? a->name : "";
      if (n == "." || n == "..") continue;
      const uint32_t mode = modeOf(a.get());
      Entry e;
      e.Name = n;
      e.Size = static_cast<int64_t>(a->size);
      e.ModTime = Time(std::chrono::seconds(a->mtime));
      e.IsDir = S_ISDIR(mode);
      e.Mode = ModeString(mode);
      e.Link = S_ISLNK(mode);
      if (e.Link) links.push_back(out.size());
      out.push_back(std::move(e));
    }
    if (sftp_closedir(dir) != SSH_NO_ERROR && !failed) failed = sftpError(sftp, s, "close", path);
    if (failed) return errs::fail(*failed);
    // Links look through to their targets; a target that cannot be read
    // leaves the entry a non-folder.
    for (size_t i : links) {
      Attr t(sftp_stat(sftp, JoinPath(path, out[i].Name).c_str()));
      if (t) out[i].IsDir = S_ISDIR(modeOf(t.get()));
    }
    return out;
  });
  if (!r) return errs::fail(r.error());
  return std::move(*r);
}

}  // namespace fsx
