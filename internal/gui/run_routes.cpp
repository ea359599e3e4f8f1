// One command on several hosts at once, a row per host ("POST /api/run").
// Each host gets a fresh SSH connection of its own, closed before the answer.
#include <algorithm>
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

// What a run keeps of each host's output, which may be endless (a `yes`, a
// log followed): its start, where the command says what it sets out to do
// and the first failure shows, and a larger end, where the outcome and the
// last failure are. Up to 64 KiB for a host (about a thousand lines, which
// the page shows in a block of its own that scrolls), so that the usual run
// on 8 hosts answers in well under a MiB; on more hosts each keeps its share
// of 4 MiB, but never less than 8 KiB.
constexpr size_t keptPerHost = 64 * 1024;
constexpr size_t keptPerRun = 4 * 1024 * 1024;
constexpr size_t keptAtLeast = 8 * 1024;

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

// One row of the answer. An output too long to keep whole is its start in
// "output", the number of bytes left out after it and its end.
struct runResult {
  std::string host, title, output, error;
  int64_t ms = 0;
  uint64_t leftOut = 0;
  std::string outputEnd;
  template <class F>
  void jsonFields(F& f) {
    f("host", host);
    f("title", title);
    f("output", output);
    f("error", error, omitEmpty);
    f("ms", ms);
    f("left_out", leftOut, omitEmpty);
    f("output_end", outputEnd, omitEmpty);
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

sshx::OutputLimit runOutputLimit(size_t hosts) {
  const size_t each = std::clamp(keptPerRun / std::max<size_t>(hosts, 1), keptAtLeast, keptPerHost);
  return {.head = each / 4, .tail = each - each / 4};
}

runner::Output runOnHost(App& app, const runner::Context& ctx, const std::string& ref, const std::string& command,
                         sshx::OutputLimit limit) {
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
  auto ran = sshx::Run(**client, command, ctx.Token(), limit);
  (*client)->Close();
  if (ran.error && errs::Is(*ran.error, sshx::ErrRunCanceled))
    if (auto ended = ctx.Err()) return {"", *ended};
  return {.Output = std::move(ran.output),
          .Err = std::move(ran.error),
          .OutputEnd = std::move(ran.outputEnd),
          .LeftOut = ran.leftOut};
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
    runner::Exec exec = [&app, limit = runOutputLimit(form.hosts.size())](
                            const runner::Context& c, const std::string& ref, const std::string& command) {
      return runOnHost(app, c, ref, command, limit);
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
                    .ms = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count(),
                    .leftOut = res.LeftOut,
                    .outputEnd = std::move(res.OutputEnd)});
    }
    writeJSON(w, 200, toJSON(reply));
  });
}

}  // namespace gui
