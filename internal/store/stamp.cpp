// Change stamping and deletion records, against the baseline of what was
// last read from or written to disk.
#include <set>
#include <unordered_map>

#include "store/store.h"

namespace store {

namespace {

// Equal in every field but UpdatedAt.
template <class T>
bool sameBut(const T& a, const T& b) {
  // Taking b's UpdatedAt into a copy of a lets the type's own == decide every other field,
  // including optional lists whose presence differs while their contents do not.
  T copy = a;
  copy.UpdatedAt = b.UpdatedAt;
  return copy == b;
}

// Stamps with t each current record whose ID is absent from the baseline or whose fields differ
// from the baseline record's apart from UpdatedAt. Records are matched by ID, so reordering a list
// stamps nothing, and unchanged records keep their old stamps. The index holds views into base's
// IDs, which base keeps alive for the whole call.
template <class T, class Same>
void stamp(std::vector<T>& cur, const std::vector<T>& base, const model::Time& t, Same same) {
  std::unordered_map<std::string_view, const T*> index;
  for (const auto& r : base) index[r.ID] = &r;  // a repeated ID: the later one
  for (auto& r : cur) {
    auto it = index.find(r.ID);
    // A record new since the baseline counts as changed.
    if (it == index.end() || !same(r, *it->second)) r.UpdatedAt = t;
  }
}

template <class T>
std::set<std::string> ids(const std::vector<T>& list) {
  std::set<std::string> out;
  for (const auto& r : list) out.insert(r.ID);
  return out;
}

// Appends a tombstone of the given kind, stamped t, for each baseline record whose ID is no longer
// in the current list.
template <class T>
void bury(std::vector<model::Tombstone>& out, std::string_view kind, const std::vector<T>& cur,
          const std::vector<T>& base, const model::Time& t) {
  const auto present = ids(cur);
  for (const auto& r : base)
    if (!present.contains(r.ID)) out.push_back(model::Tombstone{std::string(kind), r.ID, t});
}

}  // namespace

// Public comparisons for each kind, all ignoring only UpdatedAt.
bool SameHost(const model::Host& a, const model::Host& b) { return sameBut(a, b); }
bool SameGroup(const model::Group& a, const model::Group& b) { return sameBut(a, b); }
bool SameIdentity(const model::Identity& a, const model::Identity& b) { return sameBut(a, b); }
bool SameSnippet(const model::Snippet& a, const model::Snippet& b) { return sameBut(a, b); }
bool SameTunnel(const model::Tunnel& a, const model::Tunnel& b) { return sameBut(a, b); }

void stampHosts(model::Vault& cur, const model::Vault& base, const model::Time& t) {
  stamp(cur.Hosts, base.Hosts, t, SameHost);
}
void stampGroups(model::Vault& cur, const model::Vault& base, const model::Time& t) {
  stamp(cur.Groups, base.Groups, t, SameGroup);
}
void stampIdentities(model::Vault& cur, const model::Vault& base, const model::Time& t) {
  stamp(cur.Identities, base.Identities, t, SameIdentity);
}
void stampSnippets(model::Vault& cur, const model::Vault& base, const model::Time& t) {
  stamp(cur.Snippets, base.Snippets, t, SameSnippet);
}
void stampTunnels(model::Vault& cur, const model::Vault& base, const model::Time& t) {
  stamp(cur.Tunnels, base.Tunnels, t, SameTunnel);
}

void Store::stampChanges() {
  // One clock reading, so every stamp and new tombstone of this save carries the same time.
  const model::Time t = now_().UTC();
  // The baseline loaded_ is what was last read or successfully written; Save calls this before
  // writing.
  stampHosts(vault_, loaded_, t);
  stampGroups(vault_, loaded_, t);
  stampIdentities(vault_, loaded_, t);
  stampSnippets(vault_, loaded_, t);
  stampTunnels(vault_, loaded_, t);

  // New tombstones go after the existing ones in kind order: host, group, identity, snippet,
  // tunnel.
  auto& stones = vault_.Tombstones;
  bury(stones, model::kindHost, vault_.Hosts, loaded_.Hosts, t);
  bury(stones, model::kindGroup, vault_.Groups, loaded_.Groups, t);
  bury(stones, model::kindIdentity, vault_.Identities, loaded_.Identities, t);
  bury(stones, model::kindSnippet, vault_.Snippets, loaded_.Snippets, t);
  bury(stones, model::kindTunnel, vault_.Tunnels, loaded_.Tunnels, t);

  // The IDs present after the edits, by kind, used to drop tombstones for records that exist
  // again, such as a record deleted and later re-added.
  const std::map<std::string_view, std::set<std::string>> present = {
      {model::kindHost, ids(vault_.Hosts)},         {model::kindGroup, ids(vault_.Groups)},
      {model::kindIdentity, ids(vault_.Identities)}, {model::kindSnippet, ids(vault_.Snippets)},
      {model::kindTunnel, ids(vault_.Tunnels)},
  };
  std::erase_if(stones, [&](const model::Tombstone& s) {
    // Kinds missing from this map are never dropped for being present, only by age.
    if (auto it = present.find(s.Kind); it != present.end() && it->second.contains(s.ID)) return true;
    // Strictly greater, so a tombstone exactly tombstoneTTL old is kept. A DeletedAt in the future
    // gives a negative difference and is kept too.
    return t.Sub(s.DeletedAt) > tombstoneTTL;
  });
}

}  // namespace store
