// Reading the document: yaml-cpp parses, our own small tree keeps what its
// node API loses (scalar styles, tags, repeated keys), and the records are
// filled from that tree key by key.
//
// What a document says is either read whole or refused, never dropped in
// part, since the next save writes only what was read. So merge keys ("<<")
// are honoured: a record gets the entries of the mappings it merges that it
// does not set itself, and the save writes them out in the record. An
// explicit tag is read where its type is the field's (!!str and !!binary,
// decoded to its UTF-8 text, for texts; !!int, !!bool and !!timestamp for
// integers, true/false and times; !!seq and !!map for lists and records;
// !!null anywhere); any other tag, an application's own (!name) included,
// is a value of the wrong type and makes the document unreadable, with its
// line.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "model/model.h"
#include "errs/utf8.h"
#include "sysx/base64.h"

namespace model {

namespace {

// yaml-cpp decodes the escapes "\N" and "\_" of a double-quoted scalar to the
// lone bytes 0x85 and 0xA0 instead of the UTF-8 of U+0085 and U+00A0. The text
// is checked to be valid UTF-8 before it is parsed, and every other escape
// gives whole UTF-8 sequences, so a byte that starts no valid sequence here
// can only be one of those two: it is replaced by the UTF-8 of its code point.
std::string fixLatin1Escapes(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    char32_t cp;
    const size_t n = errs::utf8::Decode(v, i, cp);
    if (n != 0) {
      out.append(v, i, n);
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(v[i++]);
    out += static_cast<char>(0xC0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
  }
  return out;
}

// The prefix of YAML's own tags ("!!str" is "tag:yaml.org,2002:str").
constexpr std::string_view yamlTags = "tag:yaml.org,2002:";
constexpr std::string_view nullTag = "tag:yaml.org,2002:null";

struct Node {
  enum Kind { null, scalar, seq, map } kind = null;
  bool plain = false;  // a plain scalar, whose type is resolved from its text
  std::string tag;
  std::string value;
  int line = 0;  // 1-based
  // seq: the items; map: key, value, key, value, ...
  std::vector<std::shared_ptr<const Node>> kids;
};
using NodePtr = std::shared_ptr<const Node>;

// Builds the tree of one document from the parser's events. Aliases share
// the anchored node instead of copying it.
class Builder : public YAML::EventHandler {
 public:
  NodePtr root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override {
    auto n = std::make_shared<Node>();
    n->line = m.line + 1;
    add(n, a);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t a) override {
    auto it = anchors_.find(a);
    // An alias inside the very collection it names would make the tree hold
    // itself; no record can be read from that.
    if (it != anchors_.end() && std::find(stack_.begin(), stack_.end(), it->second.get()) != stack_.end())
      throw YAML::ParserException(m, "anchor's value contains itself");
    if (it == anchors_.end()) {
      auto n = std::make_shared<Node>();
      n->line = m.line + 1;
      add(n, 0);
      return;
    }
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, const std::string& value) override {
    if (tag == nullTag) return OnNull(m, a);  // !!null has no other value
    auto n = std::make_shared<Node>();
    n->kind = Node::scalar;
    n->plain = tag == "?";
    n->tag = tag;
    n->value = value.find_first_of("\x85\xA0") == std::string::npos ? value : fixLatin1Escapes(value);
    n->line = m.line + 1;
    add(n, a);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    open(Node::seq, m, tag, a);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    open(Node::map, m, tag, a);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  void open(Node::Kind k, const YAML::Mark& m, const std::string& tag, YAML::anchor_t a) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->tag = tag;
    n->line = m.line + 1;
    add(n, a);
    stack_.push_back(n.get());
  }
  void add(const std::shared_ptr<Node>& n, YAML::anchor_t a) {
    if (a != 0) anchors_[a] = n;
    attach(n);
  }
  void attach(NodePtr n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else {
      stack_.back()->kids.push_back(std::move(n));
    }
  }
  std::map<YAML::anchor_t, NodePtr> anchors_;
  std::vector<Node*> stack_;
};


struct Failure {
  errs::Error err;
};

[[noreturn]] void fail(const Node& n, const std::string& what) {
  throw Failure{errs::Error(fmt::format("yaml: line {}: {}", n.line, what))};
}

const char* describe(const Node& n) {
  switch (n.kind) {
    case Node::null: return "null";
    case Node::scalar: return "a scalar";
    case Node::seq: return "a sequence";
    case Node::map: return "a mapping";
  }
  return "?";
}

// No tag was written: a plain node ("?"), a quoted scalar or the tag "!"
// alone ("!"), a null.
bool untagged(const Node& n) { return n.tag.empty() || n.tag == "?" || n.tag == "!"; }

// The node carries the YAML tag "!!" + type.
bool taggedAs(const Node& n, std::string_view type) {
  return n.tag.size() == yamlTags.size() + type.size() && n.tag.starts_with(yamlTags) && n.tag.ends_with(type);
}

// The tag as it is written: "!!str" for YAML's own, else as given.
std::string shownTag(const Node& n) {
  return n.tag.starts_with(yamlTags) ? "!!" + n.tag.substr(yamlTags.size()) : n.tag;
}

// A node in a failure: a scalar by its text, a collection by its kind, with
// the tag when one was written.
std::string shown(const Node& n) {
  if (n.kind == Node::scalar)
    return untagged(n) ? errs::Quote(n.value) : shownTag(n) + " " + errs::Quote(n.value);
  return untagged(n) ? std::string(describe(n)) : std::string(describe(n)) + " tagged " + shownTag(n);
}

// A collection of that kind, with no tag or YAML's own for it.
bool collection(const Node& n, Node::Kind kind) {
  return n.kind == kind && (untagged(n) || taggedAs(n, kind == Node::seq ? "seq" : "map"));
}

// The merge key "<<": plain, or tagged !!merge.
bool mergeKey(const Node& k) {
  return k.kind == Node::scalar && ((k.plain && k.value == "<<") || taggedAs(k, "merge"));
}

// Reads with a budget on visited nodes and on the bytes of the scalars read,
// so aliases cannot make a small text expand without bound. Without aliases a
// document never reads more bytes than it holds.
class Reader {
 public:
  using Entry = std::function<void(std::string_view key, const Node& value)>;

  explicit Reader(size_t textSize) : byteBudget_(textSize + extraBytes) {}

  void visit(const Node& n) {
    if (++visited_ > budget) fail(n, "document expands too far (aliases)");
    bytes_ += n.value.size();
    if (bytes_ > byteBudget_) fail(n, "document expands too far (aliases)");
  }

  std::string text(const Node& n, std::string_view what) {
    visit(n);
    if (n.kind == Node::null) return {};
    if (n.kind == Node::scalar && (untagged(n) || taggedAs(n, "str"))) return n.value;
    if (n.kind == Node::scalar && taggedAs(n, "binary")) return binaryText(n, what);
    fail(n, fmt::format("cannot read {} as the text of {}", shown(n), what));
  }

  int64_t integer(const Node& n, std::string_view what) {
    visit(n);
    if (n.kind == Node::null) return 0;
    if (n.kind == Node::scalar && (n.plain || taggedAs(n, "int"))) {
      if (auto v = parseInt(n.value)) return *v;
    }
    fail(n, fmt::format("cannot read {} as the integer of {}", shown(n), what));
  }

  bool boolean(const Node& n, std::string_view what) {
    visit(n);
    if (n.kind == Node::null) return false;
    if (n.kind == Node::scalar && (n.plain || taggedAs(n, "bool"))) {
      const std::string& v = n.value;
      if (v == "true" || v == "True" || v == "TRUE") return true;
      if (v == "false" || v == "False" || v == "FALSE") return false;
    }
    fail(n, fmt::format("cannot read {} as the true/false of {}", shown(n), what));
  }

  Time time(const Node& n, std::string_view what) {
    visit(n);
    if (n.kind == Node::null) return {};
    if (n.kind == Node::scalar && (untagged(n) || taggedAs(n, "str") || taggedAs(n, "timestamp"))) {
      if (auto t = Time::ParseLenient(n.value)) return *t;
    }
    fail(n, fmt::format("cannot read {} as the time of {}", shown(n), what));
  }

  List<std::string> textList(const Node& n, std::string_view what) {
    visit(n);
    if (n.kind == Node::null) return std::nullopt;
    if (!collection(n, Node::seq)) fail(n, fmt::format("cannot read {} as the list {}", shown(n), what));
    std::vector<std::string> out;
    for (const auto& k : n.kids) out.push_back(text(*k, what));
    return out;
  }

  EnvMap env(const Node& n) {
    if (n.kind == Node::null) {
      visit(n);
      return std::nullopt;
    }
    if (!collection(n, Node::map)) {
      visit(n);
      fail(n, fmt::format("cannot read {} as a map of texts", shown(n)));
    }
    std::map<std::string, std::string> out;
    entries(n, "a map of texts", "a map key", [&](std::string_view k, const Node& v) {
      out.emplace(std::string(k), text(v, "a map value"));
    });
    return out;
  }

  template <class T, class F>
  std::vector<T> records(const Node& n, std::string_view what, F fill) {
    visit(n);
    if (n.kind == Node::null) return {};
    if (!collection(n, Node::seq)) fail(n, fmt::format("cannot read {} as the list {}", shown(n), what));
    std::vector<T> out;
    for (const auto& item : n.kids) {
      T r{};
      fields(*item, what, [&](std::string_view key, const Node& v) { fill(r, key, v); });
      out.push_back(std::move(r));
    }
    return out;
  }

  // Calls fn(key, value) for each entry of a mapping, after checking that no
  // key repeats. Null reads as an empty mapping.
  void fields(const Node& n, std::string_view what, const Entry& fn) { entries(n, what, "a key", fn); }

  // The same, with the words for a key in failures. A merge key ("<<")
  // names a mapping, or a list of them, whose entries (their own merges
  // included) count as this mapping's where it does not set the key itself;
  // of two merged mappings with the same key, the earlier one's counts.
  void entries(const Node& n, std::string_view what, std::string_view keyWhat, const Entry& fn, int depth = 0) {
    visit(n);
    if (n.kind == Node::null) return;
    if (!collection(n, Node::map)) fail(n, fmt::format("cannot read {} as a record of {}", shown(n), what));
    std::set<std::string> seen;
    const Node* merged = nullptr;
    for (size_t i = 0; i + 1 < n.kids.size(); i += 2) {
      const Node& kn = *n.kids[i];
      if (mergeKey(kn)) {
        visit(kn);
        if (merged) fail(kn, "mapping key \"<<\" already defined");
        merged = n.kids[i + 1].get();
        continue;
      }
      std::string k = text(kn, keyWhat);
      if (!seen.insert(k).second) fail(kn, fmt::format("mapping key {} already defined", errs::Quote(k)));
      fn(k, *n.kids[i + 1]);
    }
    if (!merged) return;
    // A chain of anchors, each merging the one before, could nest without end.
    if (depth >= maxMergeDepth) fail(*merged, "merge keys nest too deep");
    std::vector<const Node*> from{merged};
    if (collection(*merged, Node::seq)) {
      visit(*merged);
      from.clear();
      for (const auto& k : merged->kids) from.push_back(k.get());
    }
    for (const Node* m : from) {
      if (!collection(*m, Node::map)) fail(*m, fmt::format("cannot merge {} into a record of {}", shown(*m), what));
      entries(*m, what, keyWhat, [&](std::string_view k, const Node& v) {
        if (seen.insert(std::string(k)).second) fn(k, v);
      }, depth + 1);
    }
  }

 private:
  static std::optional<int64_t> parseInt(std::string_view s) {
    bool neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o')) {
      base = s[i + 1] == 'x' ? 16 : 8;
      i += 2;
    }
    if (i >= s.size()) return std::nullopt;
    unsigned __int128 v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  }

  // The text of a !!binary scalar: its Base64 (white space, such as the
  // line breaks of a block scalar, left out) decoded, which must be UTF-8.
  std::string binaryText(const Node& n, std::string_view what) {
    std::string b64;
    for (char c : n.value)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') b64.push_back(c);
    auto bytes = sysx::FromBase64(b64);
    if (!bytes) fail(n, fmt::format("cannot read {} as the text of {}: it is not Base64", shown(n), what));
    std::vector<char32_t> cps;
    if (!errs::utf8::DecodeAll(*bytes, cps))
      fail(n, fmt::format("cannot read {} as the text of {}: its bytes are not UTF-8", shown(n), what));
    return std::move(*bytes);
  }

  static constexpr int maxMergeDepth = 64;
  static constexpr size_t budget = 10'000'000;
  // What aliases may add to the document's own bytes.
  static constexpr size_t extraBytes = 32 << 20;
  size_t visited_ = 0;
  size_t bytes_ = 0;
  size_t byteBudget_;
};

void fillGroup(Reader& r, Group& g, std::string_view k, const Node& v) {
  if (k == "id") g.ID = r.text(v, k);
  else if (k == "name") g.Name = r.text(v, k);
  else if (k == "parent") g.Parent = r.text(v, k);
  else if (k == "identity") g.Identity = r.text(v, k);
  else if (k == "jump") g.Jump = r.text(v, k);
  else if (k == "env") g.Env = r.env(v);
  else if (k == "updated_at") g.UpdatedAt = r.time(v, k);
}

void fillEndpoint(Reader& r, Endpoint& e, std::string_view k, const Node& v) {
  if (k == "type") e.Type = r.text(v, k);
  else if (k == "port") e.Port = r.integer(v, k);
  else if (k == "identity") e.Identity = r.text(v, k);
}

void fillHost(Reader& r, Host& h, std::string_view k, const Node& v) {
  if (k == "id") h.ID = r.text(v, k);
  else if (k == "address") h.Address = r.text(v, k);
  else if (k == "label") h.Label = r.text(v, k);
  else if (k == "group") h.Group = r.text(v, k);
  else if (k == "tags") h.Tags = r.textList(v, k);
  else if (k == "endpoints") {
    if (v.kind == Node::null) {
      r.visit(v);
      h.Endpoint.reset();
    } else {
      h.Endpoint = r.records<Endpoint>(
          v, k, [&](Endpoint& e, std::string_view kk, const Node& vv) { fillEndpoint(r, e, kk, vv); });
    }
  } else if (k == "identity") h.Identity = r.text(v, k);
  else if (k == "jump") h.Jump = r.text(v, k);
  else if (k == "env") h.Env = r.env(v);
  else if (k == "startup_snippet") h.StartupSnippet = r.text(v, k);
  else if (k == "agent_forwarding") h.AgentForwarding = r.boolean(v, k);
  else if (k == "updated_at") h.UpdatedAt = r.time(v, k);
}

void fillIdentity(Reader& r, Identity& i, std::string_view k, const Node& v) {
  if (k == "id") i.ID = r.text(v, k);
  else if (k == "name") i.Name = r.text(v, k);
  else if (k == "username") i.Username = r.text(v, k);
  else if (k == "key_path") i.KeyPath = r.text(v, k);
  else if (k == "password_ref") i.PasswordRef = r.text(v, k);
  else if (k == "updated_at") i.UpdatedAt = r.time(v, k);
}

void fillSnippet(Reader& r, Snippet& s, std::string_view k, const Node& v) {
  if (k == "id") s.ID = r.text(v, k);
  else if (k == "name") s.Name = r.text(v, k);
  else if (k == "command") s.Command = r.text(v, k);
  else if (k == "tags") s.Tags = r.textList(v, k);
  else if (k == "hosts") s.Hosts = r.textList(v, k);
  else if (k == "updated_at") s.UpdatedAt = r.time(v, k);
}

void fillTunnel(Reader& r, Tunnel& t, std::string_view k, const Node& v) {
  if (k == "id") t.ID = r.text(v, k);
  else if (k == "name") t.Name = r.text(v, k);
  else if (k == "host") t.Host = r.text(v, k);
  else if (k == "kind") t.Kind = r.text(v, k);
  else if (k == "local_port") t.LocalPort = r.integer(v, k);
  else if (k == "remote_host") t.RemoteHost = r.text(v, k);
  else if (k == "remote_port") t.RemotePort = r.integer(v, k);
  else if (k == "updated_at") t.UpdatedAt = r.time(v, k);
}

void fillTombstone(Reader& r, Tombstone& t, std::string_view k, const Node& v) {
  if (k == "kind") t.Kind = r.text(v, k);
  else if (k == "id") t.ID = r.text(v, k);
  else if (k == "deleted_at") t.DeletedAt = r.time(v, k);
}

void fillVault(Reader& r, Vault& vault, std::string_view k, const Node& v) {
  if (k == "version") vault.Version = r.integer(v, k);
  else if (k == "updated_at") vault.UpdatedAt = r.time(v, k);
  else if (k == "ui") r.fields(v, k, [&](std::string_view kk, const Node& vv) {
      if (kk == "theme") vault.UI.Theme = r.text(vv, kk);
    });
  else if (k == "groups")
    vault.Groups = r.records<Group>(v, k, [&](Group& g, std::string_view kk, const Node& vv) { fillGroup(r, g, kk, vv); });
  else if (k == "hosts")
    vault.Hosts = r.records<Host>(v, k, [&](Host& h, std::string_view kk, const Node& vv) { fillHost(r, h, kk, vv); });
  else if (k == "identities")
    vault.Identities = r.records<Identity>(
        v, k, [&](Identity& i, std::string_view kk, const Node& vv) { fillIdentity(r, i, kk, vv); });
  else if (k == "snippets")
    vault.Snippets = r.records<Snippet>(
        v, k, [&](Snippet& s, std::string_view kk, const Node& vv) { fillSnippet(r, s, kk, vv); });
  else if (k == "tunnels")
    vault.Tunnels = r.records<Tunnel>(
        v, k, [&](Tunnel& t, std::string_view kk, const Node& vv) { fillTunnel(r, t, kk, vv); });
  else if (k == "tombstones")
    vault.Tombstones = r.records<Tombstone>(
        v, k, [&](Tombstone& t, std::string_view kk, const Node& vv) { fillTombstone(r, t, kk, vv); });
}

}  // namespace

namespace {

// Parses the text's one document; a null root when the text holds none.
errs::Result<NodePtr> parseDocument(std::string_view text) {
  std::vector<char32_t> cps;
  size_t bad = 0;
  if (!errs::utf8::DecodeAll(text, cps, &bad))
    return errs::Fail(errs::Error(fmt::format("yaml: invalid UTF-8 at byte {}", bad)));
  std::istringstream in{std::string(text)};
  Builder doc;
  try {
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(doc)) {
      Builder more;
      if (parser.HandleNextDocument(more))
        return errs::Fail(errs::Error("yaml: the text holds more than one document"));
    }
  } catch (const YAML::Exception& e) {
    return errs::Fail(errs::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
  return doc.root;
}

}  // namespace

errs::Result<Vault> FromYAML(std::string_view text, Vault start) {
  auto root = parseDocument(text);
  if (!root) return errs::Fail(root.error());
  if (!*root) return start;
  try {
    Reader r(text.size());
    Vault v = std::move(start);
    r.fields(**root, "the vault", [&](std::string_view k, const Node& n) { fillVault(r, v, k, n); });
    return v;
  } catch (const Failure& f) {
    return errs::Fail(f.err);
  }
}

errs::Result<std::map<std::string, std::string>> TextMapFromYAML(std::string_view text) {
  auto root = parseDocument(text);
  if (!root) return errs::Fail(root.error());
  if (!*root || (*root)->kind == Node::null) return std::map<std::string, std::string>{};
  try {
    Reader r(text.size());
    if ((*root)->kind != Node::map) fail(**root, fmt::format("cannot read {} as a map of texts", describe(**root)));
    return *r.env(**root);
  } catch (const Failure& f) {
    return errs::Fail(f.err);
  }
}

}  // namespace model
