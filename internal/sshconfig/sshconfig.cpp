#include "sshconfig/sshconfig.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "errs/utf8.h"
#include "sysx/files.h"

namespace sshconfig {

const errs::Error errLineTooLong = errs::Error::Sentinel("line too long");
const errs::Error errTooManyEntries = errs::Error::Sentinel("host entries too large");
const errs::Error errNotUTF8 = errs::Error::Sentinel("not valid UTF-8");

namespace {

constexpr std::string_view space = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(space, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(space, i);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

// A whole argument read as a decimal integer: optional sign, digits, and
// within the signed 64-bit range.
std::optional<int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t max = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// The state of one reading: finished entries, the current block and its
// aliases. Lines are fed one at a time.
class Reader {
 public:
  // lineNo counts from 1.
  void line(std::string_view raw, size_t lineNo) {
    if (err_) return;
    const std::string_view l = trim(raw);
    if (l.empty() || l[0] == '#') return;
    auto [key, arg] = splitKV(l);
    if (iequals(key, "host")) {
      finish();
      for (std::string_view w : fields(arg)) {
        // A word that starts with "#" begins a remark, as OpenSSH reads a
        // Host line: no name follows it.
        if (w.front() == '#') break;
        if (w.find_first_of("*?!") == std::string_view::npos) {
          if (!text("Host", w, lineNo)) return;
          aliases_.emplace_back(w);
        }
      }
      if (!aliases_.empty()) {
        block_ = Host{};
        open_ = true;
        blockLine_ = lineNo;
      }
      return;
    }
    if (iequals(key, "match")) {
      finish();
      return;
    }
    if (!open_) return;
    if (iequals(key, "hostname")) {
      if (text("HostName", arg, lineNo)) block_.HostName = arg;
    } else if (iequals(key, "user")) {
      if (text("User", arg, lineNo)) block_.User = arg;
    } else if (iequals(key, "port")) {
      // A port OpenSSH refuses (outside 1 to 65535) is left out.
      if (auto p = atoi64(arg); p && *p >= 1 && *p <= 65535) block_.Port = *p;
    } else if (iequals(key, "identityfile")) {
      if (block_.IdentityFile.empty() && text("IdentityFile", arg, lineNo)) block_.IdentityFile = arg;
    } else if (iequals(key, "proxyjump")) {
      // "none", in any case, is no jump host at all, as OpenSSH reads it.
      const std::string hop = iequals(arg, "none") ? std::string() : arg.substr(0, arg.find(','));
      if (text("ProxyJump", hop, lineNo)) block_.ProxyJump = hop;
    }
  }

  // Each alias copies the whole block, so a long Host line over long values
  // could ask for gigabytes: the entries of one reading are bounded.
  void finish() {
    if (open_ && !err_) {
      const size_t shared =
          sizeof(Host) + block_.HostName.size() + block_.User.size() + block_.IdentityFile.size() + block_.ProxyJump.size();
      for (auto& a : aliases_) {
        const size_t cost = shared + a.size() * (block_.HostName.empty() ? 2 : 1);
        if (bytes_ + cost > maxEntryBytes) {
          err_ = errs::Errorf("line {}: {} (over {} bytes)", blockLine_, errTooManyEntries, maxEntryBytes);
          break;
        }
        bytes_ += cost;
        Host h = block_;
        h.Alias = a;
        if (h.HostName.empty()) h.HostName = a;
        hosts_.push_back(std::move(h));
      }
    }
    open_ = false;
    aliases_.clear();
  }

  std::vector<Host> take() { return std::move(hosts_); }
  const std::optional<errs::Error>& error() const { return err_; }

 private:
  // A value taken into an entry must be UTF-8 text: anything else stops the
  // reading with a failure that names its line.
  bool text(std::string_view keyword, std::string_view value, size_t lineNo) {
    std::vector<char32_t> decoded;
    if (errs::utf8::DecodeAll(value, decoded)) return true;
    err_ = errNotUTF8.Wrap(fmt::format("line {}: {} {} is not valid UTF-8", lineNo, keyword, errs::Quote(value)));
    return false;
  }

  std::vector<Host> hosts_;
  size_t bytes_ = 0;
  size_t blockLine_ = 0;
  std::optional<errs::Error> err_;
  Host block_;
  std::vector<std::string> aliases_;
  bool open_ = false;
};

// Cuts a byte stream into lines no longer than maxLine (line end included)
// and hands them to a Reader.
class Lines {
 public:
  explicit Lines(Reader& r) : r_(r) {}

  // False once a line is too long or the entries have grown too large;
  // nothing more is accepted then.
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (pending_.size() + part.size() + 1 > maxLine) return false;
      pending_.append(part);
      if (nl == std::string_view::npos) break;
      emit();
      if (r_.error()) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  // The last line needs no line end.
  void end() {
    if (!pending_.empty()) emit();
  }

  size_t lineNo() const { return n_ + 1; }

 private:
  void emit() {
    std::string_view l = pending_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    r_.line(l, n_ + 1);
    pending_.clear();
    ++n_;
  }
  Reader& r_;
  std::string pending_;
  size_t n_ = 0;
};

Parsed done(Reader& r, std::optional<errs::Error> err) {
  r.finish();
  if (!err) err = r.error();
  return Parsed{r.take(), std::move(err)};
}

// The failure of a feed that stopped the reading.
errs::Error stopped(const Reader& r, const Lines& lines) {
  if (r.error()) return *r.error();
  return errs::Errorf("line {}: {} (over {} bytes)", lines.lineNo(), errLineTooLong, maxLine);
}

}  // namespace

std::pair<std::string, std::string> splitKV(std::string_view line) {
  const size_t i = line.find_first_of(" \t=");
  if (i == std::string_view::npos || i == 0) return {std::string(line), std::string()};
  std::string_view key = line.substr(0, i);
  std::string_view arg = trim(line.substr(i + 1));
  if (line[i] != '=' && !arg.empty() && arg[0] == '=') arg = trim(arg.substr(1));
  while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
  while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
  return {std::string(key), std::string(arg)};
}

errs::Result<std::string> DefaultPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errs::Fail(errs::Error("$HOME is not defined"));
  return std::string(home) + "/.ssh/config";
}

Parsed Parse(std::istream& in) {
  Reader r;
  Lines lines(r);
  char buf[16384];
  // Take what the stream has buffered, then let peek() refill it: a failing
  // refill then loses none of the bytes already read.
  while (in) {
    std::streamsize n = in.readsome(buf, sizeof buf);
    if (n == 0) {
      if (std::istream::traits_type::eq_int_type(in.peek(), std::istream::traits_type::eof())) break;
      if (!in.get(buf[0])) break;
      n = 1;
    }
    if (!lines.feed(std::string_view(buf, static_cast<size_t>(n)))) return done(r, stopped(r, lines));
  }
  if (in.bad()) return done(r, errs::Error("read ssh config: stream failed"));
  lines.end();
  return done(r, std::nullopt);
}

Parsed Parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  return Parse(in);
}

Parsed ParseFile(const std::string& path) {
  // Anything but a regular file is refused without waiting on it.
  auto fd = sysx::OpenRegular(path);
  if (!fd) {
    if (fd.error().Is(std::errc::no_such_file_or_directory)) return {};
    return Parsed{{}, fd.error()};
  }

  Reader r;
  Lines lines(r);
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(r, errs::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    if (!lines.feed(std::string_view(buf, static_cast<size_t>(n)))) return done(r, stopped(r, lines));
  }
  lines.end();
  return done(r, std::nullopt);
}

}  // namespace sshconfig
