// Host resolution: what a host inherits through its group chain.
#include <algorithm>

#include "store/store.h"

namespace store {

// Returns the port of the first endpoint whose type equals protocol, or 0 when there is none;
// Resolve turns that 0 into 22.
int64_t endpointPort(const model::Host& h, std::string_view protocol) {
  for (const auto& e : model::Items(h.Endpoint))
    if (e.Type == protocol) return e.Port;
  return 0;
}

// A linear scan in vault order: the first group whose ID or name equals ref wins, so an earlier
// name match beats a later ID match.
const model::Group* Store::group(std::string_view ref) const {
  for (const auto& g : vault_.Groups)
    if (g.ID == ref || g.Name == ref) return &g;
  return nullptr;
}

Index::Index(const model::Vault& v) : v_(v) {
  groupByID_.reserve(v.Groups.size());
  groupByName_.reserve(v.Groups.size());
  // try_emplace keeps the first index for a repeated ID or name, which is what lets Index::group
  // agree with Store::group's first-match rule.
  for (std::size_t i = 0; i < v.Groups.size(); ++i) {
    groupByID_.try_emplace(v.Groups[i].ID, i);
    groupByName_.try_emplace(v.Groups[i].Name, i);
  }
  identityByID_.reserve(v.Identities.size());
  for (std::size_t i = 0; i < v.Identities.size(); ++i) identityByID_.try_emplace(v.Identities[i].ID, i);
}

// Example: group 0 is named "x" and group 3 has ID "x"; byName gives 0 and byID gives 3, so group
// 0 is returned, as the linear scan would.
const model::Group* Index::group(std::string_view ref) const {
  // The first group whose ID or name matches: the earlier of the two firsts.
  auto byID = groupByID_.find(ref), byName = groupByName_.find(ref);
  std::size_t at = v_.Groups.size();
  if (byID != groupByID_.end()) at = byID->second;
  if (byName != groupByName_.end()) at = std::min(at, byName->second);
  return at < v_.Groups.size() ? &v_.Groups[at] : nullptr;
}

const model::Identity* Index::identity(std::string_view id) const {
  auto it = identityByID_.find(id);
  return it == identityByID_.end() ? nullptr : &v_.Identities[it->second];
}

namespace {

// The chain of groups from ref outward, nearest first; groupOf finds one.
template <class GroupOf>
errs::Result<std::vector<const model::Group*>> chainOf(std::string_view ref, const GroupOf& groupOf) {
  // The references followed so far: at most maxGroupDepth + 1 of them.
  std::vector<std::string_view> seen;
  std::vector<const model::Group*> chain;
  // An empty ref yields an empty chain; each later step follows the Parent of the group just
  // pushed.
  for (std::string_view cur = ref; !cur.empty(); cur = chain.back()->Parent) {
    if (std::find(seen.begin(), seen.end(), cur) != seen.end())
      return errs::Fail(errs::Error(fmt::format("group {}: cycle in parent chain", errs::Quote(cur))));
    seen.push_back(cur);
    // Checked before the lookup: with maxGroupDepth 3, refs a, b and c are pushed, and a fourth
    // ref d fails because chain.size() is already 3.
    if (chain.size() >= static_cast<size_t>(maxGroupDepth))
      return errs::Fail(errs::Error(fmt::format("group {}: nesting deeper than {}", errs::Quote(cur), maxGroupDepth)));
    const model::Group* g = groupOf(cur);
    if (g == nullptr) return errs::Fail(errs::Errorf("group {}: {}", errs::Quote(cur), ErrNotFound));
    chain.push_back(g);
  }
  return chain;
}

}  // namespace

errs::Result<std::vector<model::Group>> Store::groupChain(std::string_view ref) const {
  auto chain = chainOf(ref, [this](std::string_view r) { return group(r); });
  if (!chain) return errs::Fail(chain.error());
  std::vector<model::Group> out;
  out.reserve(chain->size());
  // The groups are copied, so the result holds no pointers into the vault.
  for (const auto* g : *chain) out.push_back(*g);
  return out;
}

errs::Result<Resolved> Store::Resolve(const model::Host& h, const Index* index) const {
  Resolved r;
  r.Host = h;
  r.Jump = h.Jump;
  std::string_view identity = h.Identity;
  r.Port = endpointPort(h, model::protocolSSH);
  // Without an index, each step of the chain is a linear scan through Store::group.
  auto chain = chainOf(h.Group, [&](std::string_view ref) { return index ? index->group(ref) : group(ref); });
  if (!chain) return errs::Fail(chain.error());
  for (const auto* g : *chain) {
    // The host's own identity and jump win; otherwise the nearest group with a non-empty value
    // supplies it.
    if (identity.empty()) identity = g->Identity;
    if (r.Jump.empty()) r.Jump = g->Jump;
    // emplace never overwrites, so a nearer group's variable beats an outer one's; the host's own
    // env then overwrites them all.
    for (const auto& [k, v] : model::Items(g->Env)) r.Env.emplace(k, v);
  }
  for (const auto& [k, v] : model::Items(h.Env)) r.Env[k] = v;
  if (r.Port == 0) r.Port = 22;
  if (identity.empty()) return r;
  // With an index, a missing identity is reported by identityNotFound; without one, Identity's own
  // failure is passed on.
  if (index != nullptr) {
    const model::Identity* found = index->identity(identity);
    if (found == nullptr) return errs::Fail(identityNotFound(identity));
    r.Identity = *found;
    return r;
  }
  auto found = Identity(identity);
  if (!found) return errs::Fail(found.error());
  r.Identity = std::move(*found);
  return r;
}

}  // namespace store
