/*
 * Implements Sftp on libssh. Each operation takes mu_, fails with errClosed once the handle is
 * gone, and then runs its libssh calls through blocking() on the connection's thread. libssh
 * attribute records become FileInfo through infoOf, and failures become errs::Error through
 * sftpError. Close swaps the handle for null before freeing it.
 */
#include "sshx/sftp.h"

#include <libssh/sftp.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "sshx/conn.h"

namespace sshx {

namespace {

// Runs fn on the connection's thread with the session in blocking mode; fails
// (fn not run) when the connection has ended.
errs::Result<> blocking(Conn& c, const std::function<void(ssh_session)>& fn) {
  // The session is switched to blocking mode only for the length of fn and is returned to
  // non-blocking mode afterwards.
  return c.run([&](ssh_session s) {
    ssh_set_blocking(s, 1);
    fn(s);
    ssh_set_blocking(s, 0);
  });
}

// The result is kept in an optional because Result<R> needs a value to be built. It is read only
// when the run succeeded, which means fn ran and filled it.
template <class R>
errs::Result<R> blocking(Conn& c, const std::function<errs::Result<R>(ssh_session)>& fn) {
  std::optional<errs::Result<R>> out;
  auto r = blocking(c, [&](ssh_session s) { out.emplace(fn(s)); });
  if (!r) return errs::Fail(r.error());
  return std::move(*out);
}

// The failure of the last SFTP request: libssh's text (with the server's
// status message when the server sent one), carrying the matching errno for
// the status codes that have one.
errs::Error sftpError(sftp_session sftp, ssh_session s, std::string_view op, std::string_view path) {
  // Produces, for example, "stat /x: <libssh text>". Only the "no such file" and "permission
  // denied" statuses get an errno. For those, the errno error is wrapped with the text so that
  // errs::Is can match ENOENT or EACCES.
  const std::string text = fmt::format("{} {}: {}", op, path, ssh_get_error(s));
  int code = 0;
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE: code = ENOENT; break;
    case SSH_FX_PERMISSION_DENIED: code = EACCES; break;
    default: break;
  }
  if (code == 0) return errs::Error(text);
  return errs::Error::FromErrno(code, "").Wrap(text);
}

// Attr owns an attribute record returned by sftp_readdir or sftp_stat, so it is freed on every
// path.
struct AttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attr = std::unique_ptr<sftp_attributes_struct, AttrFree>;

// The mode is used only when the server flagged permissions as present; otherwise it starts at 0.
// If no type bits are set, they come from the attribute type. For example, permissions 0644 with
// the directory type give 040644. Other types, regular files among them, are left without type
// bits. Stat results may have no name, which gives "".
FileInfo infoOf(const sftp_attributes_struct& a) {
  FileInfo f;
  f.name = a.name ? a.name : "";
  f.size = a.size;
  f.mtime = static_cast<int64_t>(a.mtime);
  f.mode = (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? a.permissions : 0;
  if ((f.mode & S_IFMT) == 0) {
    switch (a.type) {
      case SSH_FILEXFER_TYPE_DIRECTORY: f.mode |= S_IFDIR; break;
      case SSH_FILEXFER_TYPE_SYMLINK: f.mode |= S_IFLNK; break;
      default: break;
    }
  }
  return f;
}

const errs::Error errClosed("sftp: client closed");

}  // namespace

errs::Result<std::unique_ptr<Sftp>> Sftp::Open(std::shared_ptr<Client> client) {
  auto started = blocking<sftp_session>(*connOf(*client), [](ssh_session s) -> errs::Result<sftp_session> {
    sftp_session sftp = sftp_new(s);
    // The error text is read from the session before the handle is freed.
    if (sftp == nullptr) return errs::Fail(errs::Errorf("sftp: {}", ssh_get_error(s)));
    if (sftp_init(sftp) != SSH_OK) {
      auto err = errs::Errorf("sftp: {}", ssh_get_error(s));
      sftp_free(sftp);
      return errs::Fail(err);
    }
    return sftp;
  });
  if (!started) return errs::Fail(started.error());
  return std::unique_ptr<Sftp>(new Sftp(std::move(client), *started));
}

// Any failure of Close is ignored here.
Sftp::~Sftp() { (void)Close(); }

errs::Result<> Sftp::Close() {
  std::lock_guard lk(mu_);
  // The handle is set to null before the free is attempted. Even when the connection has ended and
  // blocking fails, later calls then fail with errClosed.
  if (sftp_ == nullptr) return {};
  sftp_session sftp = std::exchange(sftp_, nullptr);
  // When the connection has already gone, libssh has freed the channel with
  // its session and the SFTP client cannot be freed safely; it is left behind.
  return blocking(*connOf(*client_), [sftp](ssh_session) { sftp_free(sftp); });
}

errs::Result<std::string> Sftp::RealPath(const std::string& path) {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return errs::Fail(errClosed);
  return blocking<std::string>(*connOf(*client_), [&, sftp = sftp_](ssh_session s) -> errs::Result<std::string> {
    char* p = sftp_canonicalize_path(sftp, path.c_str());
    // The canonical path is allocated by libssh and is freed once it has been copied.
    if (p == nullptr) return errs::Fail(sftpError(sftp, s, "realpath", path));
    std::string out = p;
    ssh_string_free_char(p);
    return out;
  });
}

errs::Result<std::vector<FileInfo>> Sftp::ReadDir(const std::string& path) {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return errs::Fail(errClosed);
  using R = std::vector<FileInfo>;
  return blocking<R>(*connOf(*client_), [&, sftp = sftp_](ssh_session s) -> errs::Result<R> {
    sftp_dir dir = sftp_opendir(sftp, path.c_str());
    if (dir == nullptr) return errs::Fail(sftpError(sftp, s, "open", path));
    R out;
    std::optional<errs::Error> failed;
    while (true) {
      Attr a(sftp_readdir(sftp, dir));
      if (!a) {
        // A null entry means either the end of the listing or a failure, and sftp_dir_eof tells
        // the two apart. Entries read before a failure are discarded.
        if (!sftp_dir_eof(dir)) failed = sftpError(sftp, s, "readdir", path);
        break;
      }
      out.push_back(infoOf(*a));
    }
    // The directory is always closed, even after a read failure. The close's own failure is
    // reported only when nothing failed earlier, so the first failure wins.
    if (sftp_closedir(dir) != SSH_NO_ERROR && !failed) failed = sftpError(sftp, s, "close", path);
    if (failed) return errs::Fail(*failed);
    return out;
  });
}

errs::Result<FileInfo> Sftp::Stat(const std::string& path) {
  std::lock_guard lk(mu_);
  if (sftp_ == nullptr) return errs::Fail(errClosed);
  return blocking<FileInfo>(*connOf(*client_), [&, sftp = sftp_](ssh_session s) -> errs::Result<FileInfo> {
    Attr a(sftp_stat(sftp, path.c_str()));
    if (!a) return errs::Fail(sftpError(sftp, s, "stat", path));
    return infoOf(*a);
  });
}

}  // namespace sshx
