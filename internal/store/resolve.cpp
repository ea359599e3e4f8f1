// Host resolution: what a host inherits through its group chain.
#include <set>

#include "store/store.h"

namespace store {

int64_t endpointPort(const model::Host& h, std::string_view protocol) {
  for (const auto& e : model::items(h.Endpoint))
    if (e.Type == protocol) return e.Port;
  return 0;
}

const model::Group* Store::group(std::string_view ref) const {
  for (const auto& g : vault_.Groups)
    if (g.ID == ref || g.Name == ref) return &g;
  return nullptr;
}

errs::Result<std::vector<model::Group>> Store::groupChain(std::string_view ref) const {
  std::set<std::string, std::less<>> seen;
  std::vector<model::Group> chain;
  std::string cur(ref);
  while (!cur.empty()) {
    if (seen.contains(cur)) return errs::fail(errs::Error(fmt::format("group {}: cycle in parent chain", errs::quote(cur))));
    seen.insert(cur);
    if (chain.size() >= static_cast<size_t>(maxGroupDepth))
      return errs::fail(errs::Error(fmt::format("group {}: nesting deeper than {}", errs::quote(cur), maxGroupDepth)));
    const model::Group* g = group(cur);
    if (g == nullptr) return errs::fail(errs::errorf("group {}: {}", errs::quote(cur), ErrNotFound));
    chain.push_back(*g);
    cur = g->Parent;
  }
  return chain;
}

errs::Result<Resolved> Store::Resolve(const model::Host& h) const {
  Resolved r;
  r.Host = h;
  r.Jump = h.Jump;
  std::string identity = h.Identity;
  r.Port = endpointPort(h, model::ProtocolSSH);
  auto chain = groupChain(h.Group);
  if (!chain) return errs::fail(chain.error());
  for (const auto& g : *chain) {
    if (identity.empty()) identity = g.Identity;
    if (r.Jump.empty()) r.Jump = g.Jump;
    for (const auto& [k, v] : model::items(g.Env)) r.Env.emplace(k, v);
  }
  for (const auto& [k, v] : model::items(h.Env)) r.Env[k] = v;
  if (r.Port == 0) r.Port = 22;
  if (!identity.empty()) {
    auto id = Identity(identity);
    if (!id) return errs::fail(id.error());
    r.Identity = std::move(*id);
  }
  return r;
}

}  // namespace store
