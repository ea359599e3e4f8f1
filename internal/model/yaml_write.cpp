// The document's text form, written by hand so that key order, indentation and
// quoting are exactly ours.
#include <algorithm>
#include <string>
#include <vector>

#include "model/model.h"
#include "errs/utf8.h"

namespace model {

namespace {

// Matches only the exact listed spellings, so case variants outside the list (for example "tRUE")
// and longer words containing them stay unquoted; scalars in this list are plain words that a YAML
// reader resolves to null, a boolean, infinity, NaN or a merge/value key rather than a string.
bool isWordThatResolves(std::string_view s) {
  static constexpr std::string_view words[] = {
      "~",    "null", "Null", "NULL", "true", "True", "TRUE",  "false", "False", "FALSE", "y",    "Y",
      "yes",  "Yes",  "YES",  "n",    "N",    "no",   "No",    "NO",    "on",    "On",    "ON",   "off",
      "Off",  "OFF",  ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", ".nan",  ".NaN",  ".NAN", "<<",
      "=",
  };
  // Linear search over a few dozen short entries; an exact match of the whole scalar is required.
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Text that starts like a number or a timestamp and uses only the characters
// those forms use (digits, signs, dots, colons, blanks, hex digits, radix and
// exponent letters, the date/zone letters): some YAML reader would take it
// for a number or a time, so it is quoted.
bool looksNumeric(std::string_view s) {
  // Precondition: s is non-empty, which needsQuotes guarantees before calling, since s[0] is read
  // unconditionally.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The first character must be a digit, or a '+' or '.' followed by a digit or a dot: "1.5" and
  // ".5" pass this gate while "abc" and "+x" do not. A leading '-' never reaches here because
  // needsQuotes already quotes it as an indicator.
  if (!(digit(s[0]) || ((s[0] == '+' || s[0] == '.') && s.size() > 1 && (digit(s[1]) || s[1] == '.'))))
    return false;
  // Once the gate is passed every character must come from this set: "12:30" and "1a" are quoted,
  // while "1g" fails on 'g' and stays plain.
  static constexpr std::string_view allowed = "0123456789abcdefABCDEFxXoO_.:+- tTzZ";
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// True when the code point may stand unescaped in a scalar of ours.
bool printable(char32_t cp) {
  // Tab, line feed and carriage return return false so they force quoting; escapeInto then writes
  // them as \t, \n and \r.
  if (cp == 0x09 || cp == 0x0A || cp == 0x0D) return false;  // written escaped
  if (cp >= 0x20 && cp <= 0x7E) return true;
  // NEL, the line and paragraph separators and the BOM are excluded because a reader treats them
  // as breaks or a byte-order mark.
  if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;  // breaks, BOM
  // The remaining allowed ranges skip the C0 and C1 controls, the surrogates and U+FFFE/U+FFFF.
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decides whether a plain (unquoted) scalar would read back as the same string; cps must be the
// decoded code points of s.
bool needsQuotes(std::string_view s, const std::vector<char32_t>& cps) {
  // An empty scalar would read back as null, so it is always quoted.
  if (s.empty()) return true;
  for (char32_t cp : cps)
    if (!printable(cp)) return true;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  // A leading indicator character, as in "-x" or "#tag", would start a sequence entry, comment,
  // anchor, tag and so on.
  if (indicators.find(s[0]) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (s.back() == ':') return true;
  // ": " inside the text would split it into a key and a value, and " #" would begin a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  return isWordThatResolves(s) || looksNumeric(s);
}

// Walks the code points and the original bytes in step: at advances by each code point's encoded
// length so printable characters are copied byte for byte from s.
void escapeInto(std::string& out, std::string_view s, const std::vector<char32_t>& cps) {
  out += '"';
  size_t at = 0;
  for (char32_t cp : cps) {
    const size_t len = errs::utf8::EncodedLength(cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (printable(cp)) {
          // Copies the original UTF-8 bytes of this code point rather than re-encoding it.
          out.append(s.substr(at, len));
        } else if (cp <= 0xFF) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
        }
    }
    at += len;
  }
  out += '"';
}

// An implicit key may not be longer than 1024 characters; longer keys are
// written in the explicit "? key" form.
constexpr size_t maxImplicitKey = 1024;

// Accumulates the whole document in out; the first error from any writer is kept in failure while
// writing continues, and ToYAML checks it only at the end.
class Writer {
 public:
  std::string out;
  // Holds only the first error; fail ignores later ones.
  std::optional<errs::Error> failure;

  // Opens a nested collection under a key at column `col`: its contents start
  // at the next multiple of four.
  static int childColumn(int col) { return (col / 4 + 1) * 4; }

  // Writes "key: value" at column col, or directly after a pending "- " when it is a record's
  // first field.
  void field(int col, std::string_view key, std::string_view rendered) {
    prefix(col);
    out += key;
    out += ": ";
    out += rendered;
    out += '\n';
  }
  void text(int col, std::string_view key, std::string_view value) { field(col, key, scalar(value)); }
  void integer(int col, std::string_view key, int64_t v) { field(col, key, fmt::format("{}", v)); }
  void boolean(int col, std::string_view key, bool v) { field(col, key, v ? "true" : "false"); }
  // A time that cannot be put in RFC 3339 form records an error and the key is left out entirely.
  void time(int col, std::string_view key, const Time& t) {
    if (!t.Formattable()) {
      fail(errs::Error(fmt::format("time of {} cannot be written in RFC 3339 form (year beyond 0000-9999 or offset not in whole minutes)", key)));
      return;
    }
    field(col, key, t.Format());
  }
  void open(int col, std::string_view key) {
    prefix(col);
    out += key;
    out += ":\n";
  }

  // A null or empty list writes nothing, not even the key.
  void textList(int col, std::string_view key, const List<std::string>& l) {
    if (!l || l->empty()) return;
    open(col, key);
    // Items go one level deeper: under a key at column 6 they start at column 8.
    const int c = childColumn(col);
    for (const auto& s : *l) {
      out.append(c, ' ');
      out += "- ";
      out += scalar(s);
      out += '\n';
    }
  }

  void env(int col, std::string_view key, const EnvMap& m) {
    if (!m || m->empty()) return;
    open(col, key);
    const int c = childColumn(col);
    std::vector<const std::pair<const std::string, std::string>*> entries;
    // Sorted by NaturalLess through pointers so the output order does not depend on the map's
    // iteration order and entries are not copied.
    for (const auto& e : *m) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return NaturalLess(a->first, b->first); });
    for (const auto* e : entries) {
      // Each entry is rendered at column c by YAMLMapEntry, which quotes key and value as needed.
      auto entry = YAMLMapEntry(e->first, e->second, c);
      if (!entry) {
        fail(entry.error());
        return;
      }
      out += *entry;
    }
  }

  // A list of records under a key; each is written by fn(col of its keys).
  template <class T, class F>
  void records(int col, std::string_view key, const std::vector<T>& list, F fn) {
    if (list.empty()) return;
    open(col, key);
    const int c = childColumn(col);
    for (const auto& r : list) {
      out.append(c, ' ');
      out += "- ";
      // Items sit at column c and their keys at c+2, just after "- "; onDash_ makes the first
      // field of each item skip its indentation so it shares the dash's line.
      onDash_ = true;
      fn(c + 2, r);
      // Cleared again in case fn wrote nothing, so the next line is indented normally.
      onDash_ = false;
    }
  }

  // On a scalar error it records the error and writes empty quoted text so the surrounding layout
  // stays intact; ToYAML then returns the error instead of the text.
  std::string scalar(std::string_view s) {
    auto r = YAMLScalar(s);
    if (!r) {
      fail(r.error());
      return "\"\"";
    }
    return std::move(*r);
  }

 private:
  void prefix(int col) {
    if (onDash_) {
      onDash_ = false;  // the first key of an item shares the dash's line
      return;
    }
    out.append(col, ' ');
  }
  void fail(errs::Error e) {
    if (!failure) failure = std::move(e);
  }
  bool onDash_ = false;
};

void writeGroup(Writer& w, int c, const Group& g) {
  w.text(c, "id", g.ID);
  w.text(c, "name", g.Name);
  if (!g.Parent.empty()) w.text(c, "parent", g.Parent);
  if (!g.Identity.empty()) w.text(c, "identity", g.Identity);
  if (!g.Jump.empty()) w.text(c, "jump", g.Jump);
  w.env(c, "env", g.Env);
  // Zero times are left out here, as with updated_at in every record writer.
  if (!g.UpdatedAt.IsZero()) w.time(c, "updated_at", g.UpdatedAt);
}

void writeEndpoint(Writer& w, int c, const Endpoint& e) {
  w.text(c, "type", e.Type);
  if (e.Port != 0) w.integer(c, "port", e.Port);
  if (!e.Identity.empty()) w.text(c, "identity", e.Identity);
}

void writeHost(Writer& w, int c, const Host& h) {
  w.text(c, "id", h.ID);
  w.text(c, "address", h.Address);
  if (!h.Label.empty()) w.text(c, "label", h.Label);
  if (!h.Group.empty()) w.text(c, "group", h.Group);
  w.textList(c, "tags", h.Tags);
  // Endpoints are nested records: their keys land two columns past the dash of their own list.
  if (h.Endpoint) w.records(c, "endpoints", *h.Endpoint, [&](int cc, const Endpoint& e) { writeEndpoint(w, cc, e); });
  if (!h.Identity.empty()) w.text(c, "identity", h.Identity);
  if (!h.Jump.empty()) w.text(c, "jump", h.Jump);
  w.env(c, "env", h.Env);
  if (!h.StartupSnippet.empty()) w.text(c, "startup_snippet", h.StartupSnippet);
  if (h.AgentForwarding) w.boolean(c, "agent_forwarding", true);
  if (!h.UpdatedAt.IsZero()) w.time(c, "updated_at", h.UpdatedAt);
}

void writeIdentity(Writer& w, int c, const Identity& i) {
  w.text(c, "id", i.ID);
  if (!i.Name.empty()) w.text(c, "name", i.Name);
  w.text(c, "username", i.Username);
  if (!i.KeyPath.empty()) w.text(c, "key_path", i.KeyPath);
  if (!i.PasswordRef.empty()) w.text(c, "password_ref", i.PasswordRef);
  if (!i.UpdatedAt.IsZero()) w.time(c, "updated_at", i.UpdatedAt);
}

void writeSnippet(Writer& w, int c, const Snippet& s) {
  w.text(c, "id", s.ID);
  w.text(c, "name", s.Name);
  w.text(c, "command", s.Command);
  w.textList(c, "tags", s.Tags);
  w.textList(c, "hosts", s.Hosts);
  if (!s.UpdatedAt.IsZero()) w.time(c, "updated_at", s.UpdatedAt);
}

void writeTunnel(Writer& w, int c, const Tunnel& t) {
  w.text(c, "id", t.ID);
  if (!t.Name.empty()) w.text(c, "name", t.Name);
  w.text(c, "host", t.Host);
  w.text(c, "kind", t.Kind);
  if (t.LocalPort != 0) w.integer(c, "local_port", t.LocalPort);
  if (!t.RemoteHost.empty()) w.text(c, "remote_host", t.RemoteHost);
  if (t.RemotePort != 0) w.integer(c, "remote_port", t.RemotePort);
  if (!t.UpdatedAt.IsZero()) w.time(c, "updated_at", t.UpdatedAt);
}

void writeTombstone(Writer& w, int c, const Tombstone& t) {
  w.text(c, "kind", t.Kind);
  w.text(c, "id", t.ID);
  // deleted_at is written even when zero, unlike the optional updated_at fields, so an unwritable
  // time here fails the whole document.
  w.time(c, "deleted_at", t.DeletedAt);
}

}  // namespace

errs::Result<std::string> YAMLScalar(std::string_view text) {
  std::vector<char32_t> cps;
  // Invalid UTF-8 is refused rather than escaped byte by byte.
  if (!errs::utf8::DecodeAll(text, cps))
    return errs::Fail(errs::Errorf("text {} is not valid UTF-8 and cannot be written", errs::Quote(text)));
  if (!needsQuotes(text, cps)) return std::string(text);
  std::string out;
  // Reserves room for the two quotes; escapes may still grow the string.
  out.reserve(text.size() + 2);
  escapeInto(out, text, cps);
  return out;
}

// Runs of digits compare by numeric value and everything else by unsigned byte, so "a9" sorts
// before "a10": the runs "9" and "10" differ in length, 1 < 2.
bool NaturalLess(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros are skipped but at least one digit is kept, so "000" compares as "0".
      size_t iz = i, jz = j;  // skip leading zeros
      while (iz + 1 < ie && a[iz] == '0') ++iz;
      while (jz + 1 < je && b[jz] == '0') ++jz;
      const std::string_view na = a.substr(iz, ie - iz), nb = b.substr(jz, je - jz);
      // With leading zeros removed, a shorter digit run is the smaller number; equal lengths then
      // compare digit by digit.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie, j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i, ++j;
  }
  // When one string runs out first the one with fewer characters left is smaller, so "ab" sorts
  // before "abc".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // "a01" and "a1" are equal by value and length left, so plain byte order decides: '0' < '1' puts
  // "a01" first.
  return a < b;  // equal by value ("01" and "1"): byte order decides
}

errs::Result<std::string> YAMLMapEntry(std::string_view key, std::string_view value, int indent) {
  auto k = YAMLScalar(key);
  if (!k) return errs::Fail(k.error());
  auto v = YAMLScalar(value);
  if (!v) return errs::Fail(v.error());
  const std::string pad(static_cast<size_t>(indent), ' ');
  // The limit is checked on the rendered key in bytes, quotes and escapes included.
  if (k->size() > maxImplicitKey) return pad + "? " + *k + "\n" + pad + ": " + *v + "\n";
  return pad + *k + ": " + *v + "\n";
}

errs::Result<std::string> ToYAML(const Vault& v) {
  Writer w;
  // Fields go out in a fixed order; empty optional sections and collections are omitted.
  w.integer(0, "version", v.Version);
  if (!v.UpdatedAt.IsZero()) w.time(0, "updated_at", v.UpdatedAt);
  if (!v.UI.Theme.empty()) {
    w.open(0, "ui");
    // Column 4 is childColumn(0), the same depth the other top-level collections use.
    w.text(4, "theme", v.UI.Theme);
  }
  w.records(0, "groups", v.Groups, [&](int c, const Group& g) { writeGroup(w, c, g); });
  w.records(0, "hosts", v.Hosts, [&](int c, const Host& h) { writeHost(w, c, h); });
  w.records(0, "identities", v.Identities, [&](int c, const Identity& i) { writeIdentity(w, c, i); });
  w.records(0, "snippets", v.Snippets, [&](int c, const Snippet& s) { writeSnippet(w, c, s); });
  w.records(0, "tunnels", v.Tunnels, [&](int c, const Tunnel& t) { writeTunnel(w, c, t); });
  w.records(0, "tombstones", v.Tombstones, [&](int c, const Tombstone& t) { writeTombstone(w, c, t); });
  // Any recorded error discards the partly written text.
  if (w.failure) return errs::Fail(*w.failure);
  return std::move(w.out);
}

}  // namespace model
