// The vault's records: hosts, groups, identities, snippets, tunnels, UI
// preferences and deletion records, and the document that holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "model/time.h"

namespace model {

// A list or map that is either absent or present (possibly empty). The two
// are written alike but compare differently, which change stamping sees.
template <class T>
using List = std::optional<std::vector<T>>;
using EnvMap = std::optional<std::map<std::string, std::string>>;

// The items of an optional list, empty when absent.
template <class T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> none;
  return l ? *l : none;
}
inline const std::map<std::string, std::string>& Items(const EnvMap& m) {
  static const std::map<std::string, std::string> none;
  return m ? *m : none;
}

// Text enumerations: any other text is kept as read.
using Kind = std::string;  // kind of a deleted record
inline constexpr std::string_view kindHost = "host";
inline constexpr std::string_view kindGroup = "group";
inline constexpr std::string_view kindIdentity = "identity";
inline constexpr std::string_view kindSnippet = "snippet";
inline constexpr std::string_view kindTunnel = "tunnel";

using Protocol = std::string;
inline constexpr std::string_view protocolSSH = "ssh";

using TunnelKind = std::string;
inline constexpr std::string_view tunnelLocal = "local";
inline constexpr std::string_view tunnelRemote = "remote";
inline constexpr std::string_view tunnelDynamic = "dynamic";

struct UI {
  std::string Theme{};
  bool operator==(const UI&) const = default;
};

struct Group {
  std::string ID{};
  std::string Name{};
  std::string Parent{};    // group reference of the enclosing group
  std::string Identity{};  // identity reference inherited by the group's hosts
  std::string Jump{};      // host reference of the inherited jump host
  EnvMap Env{};
  Time UpdatedAt{};
  bool operator==(const Group&) const = default;
};

struct Endpoint {
  Protocol Type{};
  int64_t Port = 0;  // 0: the protocol's default
  std::string Identity{};
  bool operator==(const Endpoint&) const = default;
};

struct Host {
  std::string ID{};
  std::string Address{};
  std::string Label{};
  std::string Group{};  // group reference
  List<std::string> Tags{};
  List<model::Endpoint> Endpoint{};  // written as "endpoints"
  std::string Identity{};            // identity reference
  std::string Jump{};                // host reference
  EnvMap Env{};
  std::string StartupSnippet{};  // snippet reference
  bool AgentForwarding = false;
  Time UpdatedAt{};

  // The display name: the label, else the address.
  const std::string& Title() const { return Label.empty() ? Address : Label; }
  bool operator==(const Host&) const = default;
};

struct Identity {
  std::string ID{};
  std::string Name{};
  std::string Username{};
  std::string KeyPath{};
  std::string PasswordRef{};  // name of the secret holding the password
  Time UpdatedAt{};
  bool operator==(const Identity&) const = default;
};

struct Snippet {
  std::string ID{};
  std::string Name{};
  std::string Command{};
  List<std::string> Tags{};
  List<std::string> Hosts{};  // host IDs pre-selected for a run
  Time UpdatedAt{};
  bool operator==(const Snippet&) const = default;
};

struct Tunnel {
  std::string ID{};
  std::string Name{};
  std::string Host{};  // host reference
  TunnelKind Kind{};
  int64_t LocalPort = 0;
  std::string RemoteHost{};
  int64_t RemotePort = 0;
  Time UpdatedAt{};
  bool operator==(const Tunnel&) const = default;
};

struct Tombstone {
  model::Kind Kind{};
  std::string ID{};
  Time DeletedAt{};
  bool operator==(const Tombstone&) const = default;
};

struct Vault {
  int64_t Version = 0;
  Time UpdatedAt{};
  model::UI UI{};
  std::vector<Group> Groups{};
  std::vector<Host> Hosts{};
  std::vector<model::Identity> Identities{};
  std::vector<Snippet> Snippets{};
  std::vector<Tunnel> Tunnels{};
  std::vector<Tombstone> Tombstones{};
  bool operator==(const Vault&) const = default;
};

// The document's text form: block-style YAML with the records' keys in
// field order, empty optional keys left out, env keys in natural order and
// every text written so that it reads back as the same text. Fails (and
// writes nothing) for text that YAML cannot carry: invalid UTF-8, or a time
// whose year does not fit in four digits.
errs::Result<std::string> ToYAML(const Vault& v);

// Reads a document onto `start`: keys that are absent keep start's values,
// unknown keys are ignored. A repeated key, a value of the wrong type or text
// that is not YAML fails ("yaml: line N: ...").
errs::Result<Vault> FromYAML(std::string_view text, Vault start = {});

// One text as a YAML scalar: plain when it reads back as the same text,
// else double-quoted with escapes. Fails for invalid UTF-8.
errs::Result<std::string> YAMLScalar(std::string_view text);

// One "key: value" line of a block mapping at the given indentation, ending
// in a line break; a key too long for the plain form is written in the
// explicit "? key" / ": value" form. Fails for invalid UTF-8.
errs::Result<std::string> YAMLMapEntry(std::string_view key, std::string_view value, int indent = 0);

// Reads a document that is one mapping of texts to texts (an empty text or a
// null document gives an empty map). A repeated key, a value that is not text or text that is not
// YAML fails.
errs::Result<std::map<std::string, std::string>> TextMapFromYAML(std::string_view text);

// Env-key order: ascending, with each run of digits compared by its value
// ("V2" before "V10"); ties fall back to byte order.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace model
