// Connection targets: a saved host made into a dial request, hop by hop
// through its jump chain, and the sentences connection failures read as.
#include <memory>
#include <string_view>

#include "gui/app/app.h"

namespace gui {

errs::Result<HostTarget> App::Held::target(std::string_view ref) {
  auto host = store().Host(ref);
  if (!host) return errs::Fail(host.error());
  return targetFor(*host, 0);
}

errs::Result<HostTarget> App::Held::targetFor(const model::Host& host, int depth) {
  if (depth > maxJumpHops) return errs::Fail(errs::Errorf("jump chain deeper than {} hops", maxJumpHops));
  auto resolved = store().Resolve(host);
  if (!resolved) return errs::Fail(resolved.error());

  HostTarget out;
  const auto& identity = resolved->Identity;
  if (!identity.PasswordRef.empty() && secrets().Exists()) {
    auto password = secrets().Get(identity.PasswordRef);
    if (password) {
      out.target.Password = std::move(*password);
    } else if (errs::Is(password.error(), errLocked)) {
      return errs::Fail(password.error());
    }
    // Any other failure (no such secret, say): dial without a password.
  }
  out.target.Address = host.Address;
  out.target.Port = static_cast<int>(resolved->Port);
  out.target.Username = identity.Username;
  out.target.KeyPath = identity.KeyPath;
  out.target.AgentForwarding = host.AgentForwarding;

  if (!resolved->Jump.empty()) {
    auto jump = store().Host(resolved->Jump);
    if (!jump) return errs::Fail(errs::Errorf("jump host: {}", jump.error()));
    auto hop = targetFor(*jump, depth + 1);
    if (!hop) return errs::Fail(hop.error());
    out.target.Jump = std::make_shared<const sshx::Target>(std::move(hop->target));
  }
  out.resolved = std::move(*resolved);
  return out;
}

namespace {

// The jump host whose own dial failed ("host:port"), named by the failure's
// text: past every "jump host: " the dial wrapped it in, the step of the hop
// that failed ("dial %s: ", "handshake with %s: ", "tunnel to %s: ", see
// sshx::Dial). Empty for a failure that is not a jump host's, or names none.
std::string failedHop(std::string_view text) {
  constexpr std::string_view jump = "jump host: ";
  if (!text.starts_with(jump)) return {};
  while (text.starts_with(jump)) text.remove_prefix(jump.size());
  for (std::string_view step : {"dial ", "handshake with ", "tunnel to "}) {
    if (!text.starts_with(step)) continue;
    text.remove_prefix(step.size());
    const size_t end = text.find(": ");
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end));
  }
  return {};
}

}  // namespace

std::string friendly(const errs::Error& err) {
  if (errs::Is(err, errLocked)) return "The secret store is locked. Unlock it to use this host's saved password.";
  if (errs::Is(err, sshx::ErrHostKeyChanged)) return err.Text();
  const std::string text = err.Text();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // A sentence about a jump host says which one: it is shown under the title
  // of the host that was asked for. (A failure's own text names it already.)
  const std::string hop = failedHop(text);
  const std::string on = hop.empty() ? "" : "Jump host " + hop + ": ";
  if (has("not in") && has("known_hosts"))
    return on + "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
                "fingerprint.\r\n";
  if (has("unable to authenticate")) return on + "Authentication failed. Check the user, key or password for this host.";
  if (has("connection refused")) return on + "Connection refused \u2014 nothing is listening on that address and port.";
  if (has("i/o timeout") || has("no route to host"))
    return on + "Could not reach the host. Check the address and your network.";
  return text;
}

}  // namespace gui
