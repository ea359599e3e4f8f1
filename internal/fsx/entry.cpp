/*
 * Turns stat data into an Entry's text fields and checks and joins paths for both listers.
 * modeString and formatTime build the Mode and ModTime strings, and fill writes an Entry's six
 * members for either JSON flavour. checkPath refuses a path that holds a NUL, and joinPath cleans
 * a joined path lexically without touching the file system.
 */
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "fsx/fsx.h"

namespace fsx {

std::string modeString(uint32_t mode) {
  // Type letters, in their fixed order. This platform's modes carry no
  // append-only, exclusive or temporary flags, so a, l and T never show.
  bool dir = false, link = false, device = false, pipe = false, sock = false, chr = false, irregular = false;
  // Type bits of 0 count as a plain file, so a bare permission mode such as 0644 prints as
  // -rw-r--r--; an unrecognised type sets only '?'.
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG: break;
    case S_IFDIR: dir = true; break;
    case S_IFLNK: link = true; break;
    case S_IFBLK: device = true; break;
    // A character device sets both D and c, giving Dcrw-rw-rw- for S_IFCHR|0666.
    case S_IFCHR: device = chr = true; break;
    case S_IFIFO: pipe = true; break;
    case S_IFSOCK: sock = true; break;
    default: irregular = true; break;
  }
  std::string s;
  if (dir) s += 'd';
  if (link) s += 'L';
  if (device) s += 'D';
  if (pipe) s += 'p';
  if (sock) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (chr) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (irregular) s += '?';
  if (s.empty()) s += '-';
  static constexpr char rwx[] = "rwxrwxrwx";
  // Position i tests bit 8-i: i=0 checks 0400 (owner read) and i=8 checks 0001 (others execute).
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

std::string formatTime(Time t) {
  using namespace std::chrono;
  // floor, not truncation toward zero, keeps the fraction non-negative before 1970: -0.75 s gives
  // secs of -1 and nanos of 250000000, printed as .25.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Zero-padded to nine digits, then trailing zeros are stripped: 500 ms gives 500000000, then
    // 5, so the text ends .5.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // tm_gmtoff is the offset in seconds east of UTC that localtime_r filled in; only an offset of
  // exactly zero prints Z.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    // Minutes come from the remainder, so 19800 s gives +05:30; any leftover seconds of the offset
    // are dropped.
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {
template <class J>
void fill(J& j, const Entry& e) {
  j = J::object();
  j["Name"] = e.Name;
  j["Size"] = e.Size;
  j["ModTime"] = formatTime(e.ModTime);
  j["IsDir"] = e.IsDir;
  j["Mode"] = e.Mode;
  j["Link"] = e.Link;
}
}  // namespace

void to_json(nlohmann::json& j, const Entry& e) { fill(j, e); }
void to_json(nlohmann::ordered_json& j, const Entry& e) { fill(j, e); }

errs::Result<> checkPath(const std::string& path) {
  // An empty path passes here; only an embedded NUL is refused, and the path is quoted so the NUL
  // shows in the message.
  if (path.find('\0') == std::string::npos) return {};
  return errs::Fail(errs::Error::FromErrno(EINVAL, "open", errs::Quote(path)));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty side is not joined, so ('a', '') stays 'a' rather than 'a/'.
  std::string joined = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  if (joined.empty()) return "";
  const bool rooted = joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= lets the loop read the segment after the final slash; i = e + 1 then passes size() and
  // ends it.
  while (i <= joined.size()) {
    size_t e = joined.find('/', i);
    if (e == std::string::npos) e = joined.size();
    std::string part = joined.substr(i, e - i);
    i = e + 1;
    if (part.empty() || part == ".") continue;
    // '..' drops the previous real part. At the root it is discarded, so /.. becomes /; in a
    // relative path it is kept, so x/../.. gives ..
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A non-empty input that cleans to nothing, such as '.', yields '.'; only two empty inputs give
  // '' through the early return.
  return out.empty() ? "." : out;
}

}  // namespace fsx
