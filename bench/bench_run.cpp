// A snippet run as the page asks for it: "POST /api/run" of `uptime` on 48
// host entries spread over several loopback sshd servers, answered by the
// program itself (8 hosts at a time, a fresh connection per host), beside
// parallel-ssh with the same parallelism, key and known_hosts. Prints both
// wall times and their ratio (ours / parallel-ssh).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manyhosts.h"
#include "support/program.h"
#include "support/vaultfile.h"

namespace {

int servers = 6;
int entryCount = 48;
constexpr int parallel = 8;  // what a snippet run allows

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::smoke(argc, argv);
  if (smoke) {
    servers = 2;
    entryCount = 8;
  }
  bench::Fleet fleet(servers);
  std::vector<testsupport::VaultHost> entries;
  std::vector<std::string> ids;
  for (int i = 0; i < entryCount; ++i) {
    ids.push_back(fmt::format("h{:02d}", i));
    entries.push_back({.id = ids.back(), .port = fleet.port(i), .key = fleet.key.privatePath.string()});
  }
  testsupport::WriteVault(fleet.home.Dir(), entries);
  testsupport::Program program(QUILLOT_APP, fleet.home.Dir());
  const std::string request = nlohmann::json{{"command", "uptime"}, {"hosts", ids}}.dump();

  auto ours = [&]() -> double {
    const auto t0 = bench::Clock::now();
    auto r = program.Call("POST", "/api/run", request);
    const double s = bench::seconds(bench::Clock::now() - t0);
    auto rows = r.code == 200 ? nlohmann::json::parse(r.body)["results"] : nlohmann::json::array();
    size_t ok = 0;
    for (const auto& row : rows)
      if (!row.contains("error") && row["output"].get<std::string>().find("load average") != std::string::npos) ++ok;
    if (ok != static_cast<size_t>(entryCount)) {
      fmt::print(stderr, "POST /api/run: status {}, {} good rows of {}\n{}\n", r.code, ok, entryCount, r.body);
      std::exit(1);
    }
    return s;
  };

  const auto pssh = fleet.pssh(entryCount, parallel, "uptime");
  bench::compare(fmt::format("POST /api/run of uptime on {} host entries over {} sshd servers, {} at a time",
                             entryCount, servers, parallel),
                 "quillot-app", ours, [&] { return bench::timePssh(pssh, entryCount); }, smoke);
  return 0;
}
