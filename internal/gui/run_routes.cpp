// One command on several hosts at once, a row per host ("POST /api/run").
// Each host gets a fresh SSH connection of its own, closed before the answer.
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "gui/app/json.h"
#include "gui/features.h"
#include "gui/transport/jsonio.h"
#include "runner/runner.h"
#include "sshx/shell.h"
#include "sshx/sshx.h"

namespace gui {

namespace {

// A whole run ends this long after the request.
constexpr std::chrono::seconds runLimit{180};

// The body of "POST /api/run".
struct runForm {
  std::string command;
  std::vector<std::string> hosts;
  template <class F>
  void jsonFields(F& f) {
    f("command", command);
    f("hosts", hosts);
  }
};

// One row of the answer.
struct runResult {
  std::string host, title, output, error;
  int64_t ms = 0;
  template <class F>
  void jsonFields(F& f) {
    f("host", host);
    f("title", title);
    f("output", output);
    f("error", error, omitEmpty);
    f("ms", ms);
  }
};

struct runReply {
  std::vector<runResult> results;
  template <class F>
  void jsonFields(F& f) {
    f("results", results);
  }
};

}  // namespace

runner::Output runOnHost(App& app, const runner::Context& ctx, const std::string& ref, const std::string& command) {
  auto target = app.hold([&](App::Held& h) { return h.target(ref); });
  if (!target) return {"", target.error()};
  // The dial is bounded by the host's and the run's remaining time: a host
  // that never finishes its handshake is cut off when either runs out.
  target->target.Cancel = ctx.Token();
  auto client = sshx::Dial(target->target);
  if (!client) {
    if (errs::Is(client.error(), sshx::ErrDialCanceled))
      if (auto ended = ctx.Err()) return {"", *ended};
    return {"", client.error()};
  }
  // The context ending closes the command's channel at once; the connection
  // goes with it.
  auto ran = sshx::Run(**client, command, ctx.Token());
  (*client)->Close();
  if (ran.error && errs::Is(*ran.error, sshx::ErrRunCanceled))
    if (auto ended = ctx.Err()) return {"", *ended};
  return {std::move(ran.output), std::move(ran.error)};
}

void registerRunRoutes(Routes& routes, App& app) {
  routes.handle("POST /api/run", [&app](Reply& w, Request& r) {
    runForm form;
    if (!readJSON(w, r, form)) return;
    if (form.command.empty()) return writeRefusal(w, Refusal::invalid, "Nothing to run.");
    if (form.hosts.empty()) return writeRefusal(w, Refusal::invalid, "Pick at least one host.");

    std::map<std::string, std::string> titles;
    app.hold([&](App::Held& h) {
      for (const auto& ref : form.hosts)
        if (auto host = h.store().Host(ref)) titles[ref] = host->Title();
    });

    // The run ends when its client goes away: nobody is left to read it.
    auto [request, gone] = runner::WithCancel(runner::Context::Background());
    std::stop_callback onGone(r.clientGone(), [&gone] { gone(); });
    auto [ctx, cancel] = runner::WithTimeout(request, runLimit);
    runner::Exec exec = [&app](const runner::Context& c, const std::string& ref, const std::string& command) {
      return runOnHost(app, c, ref, command);
    };
    // Zero options: at most 8 hosts at once, 60 seconds each.
    auto results = runner::Collect(*runner::Run(ctx, exec, form.hosts, form.command), form.hosts);

    runReply reply;
    reply.results.reserve(results.size());
    for (auto& res : results) {
      auto title = titles.find(res.HostID);
      reply.results.push_back(
          runResult{.host = res.HostID,
                    .title = title != titles.end() && !title->second.empty() ? title->second : res.HostID,
                    .output = std::move(res.Output),
                    .error = res.Err ? friendly(*res.Err) : "",
                    .ms = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count()});
    }
    writeJSON(w, 200, toJSON(reply));
  });
}

}  // namespace gui
