// The completion catalogue as built from its sources: every rule holds, the
// commands come in their order, and the entries the page relies on are exact.
#include "gui/tools/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "sysx/proc.h"

namespace catalogue {
namespace {

const json& built() {
  static const json all = [] {
    std::vector<std::string> problems;
    auto a = Build(QUILLOT_SOURCE_DIR "/internal/gui/catalogue", problems);
    EXPECT_THAT(problems, ::testing::IsEmpty());
    return a;
  }();
  return all;
}

const json* sub(const json& cmd, const std::string& name) {
  if (!cmd.contains("s")) return nullptr;
  for (const auto& s : cmd["s"])
    for (const auto& n : s["n"])
      if (n == name) return &s;
  return nullptr;
}

const json* option(const json& node, const std::string& name) {
  if (!node.contains("o")) return nullptr;
  for (const auto& o : node["o"])
    for (const auto& n : o["n"])
      if (n == name) return &o;
  return nullptr;
}

TEST(Catalogue, CommandsInOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : built().items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "git", "docker", "docker-compose", "kubectl", "helm", "terraform", "ansible",
                        "ansible-playbook", "aws", "gcloud", "systemctl", "apt", "npm", "yarn", "pnpm", "node",
                        "python3", "pip", "go", "cargo", "rustup", "make", "cmake", "ssh", "ssh-keygen", "scp",
                        "rsync", "curl", "wget", "tar", "psql", "mysql", "mongosh", "jq", "find", "sed", "grep",
                        "ps", "top", "htop", "df", "du", "chmod", "chown", "kill", "tmux", "screen", "brew",
                        "crontab", "ln", "tail", "head", "sort", "uniq", "wc", "xargs"));
}

TEST(Catalogue, TellingEntries) {
  const auto& c = built();
  struct Case {
    std::string command;
    Shape shape;
  };
  const Case cases[] = {
      {"git", {39, 16, 653}}, {"docker", {58, 0, 324}}, {"cargo", {38, 12, 746}},
      {"aws", {409, 1, 0}},   {"curl", {0, 225, 0}},    {"kill", {0, 2, 0}},
  };
  for (const auto& k : cases) EXPECT_EQ(ShapeOf(c[k.command]), k.shape) << k.command;

  const auto* paginate = option(c["git"], "--paginate");
  ASSERT_NE(paginate, nullptr);
  EXPECT_EQ((*paginate)["n"], json::array({"-p", "--paginate"}));
  for (auto name : {"-C", "-c"}) {
    const auto* o = option(c["git"], name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_EQ((*o)["n"], json::array({name}));
    EXPECT_EQ(o->value("a", 0), 1) << name;
  }
  const auto* install = sub(c["npm"], "i");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ((*install)["n"][0], "install");
  EXPECT_NE(sub(c["cmake"], "--build"), nullptr);
}

TEST(Catalogue, ScaleAndCanonicalForm) {
  const auto& c = built();
  auto n = Count(c);
  EXPECT_EQ(n.commands, 56u);
  EXPECT_GT(n.subcommands, 1100u);
  EXPECT_GT(n.options, 5800u);
  // Canonical order of members everywhere.
  std::function<void(const json&, bool)> walk = [&](const json& node, bool isOption) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : node.items()) keys.push_back(k);
    std::vector<std::string> order = isOption ? std::vector<std::string>{"n", "d", "a"}
                                              : std::vector<std::string>{"n", "d", "s", "o"};
    std::size_t at = 0;
    for (const auto& k : keys) {
      while (at < order.size() && order[at] != k) ++at;
      ASSERT_LT(at, order.size()) << node.dump();
    }
    for (const auto& s : node.value("s", json::array())) walk(s, false);
    for (const auto& o : node.value("o", json::array())) walk(o, true);
  };
  for (const auto& [_, cmd] : c.items()) walk(cmd, false);
}

// Each broken node is refused with a problem that names what is wrong.
TEST(Catalogue, RulesRefuseBrokenNodes) {
  struct Case {
    std::string node, problem;
  };
  const Case cases[] = {
      {R"({"n":["tool"],"x":1})", "member \"x\" is not allowed"},
      {R"({"n":["other"]})", "\"n\" must be [\"tool\"]"},
      {R"({"n":["tool"],"d":")" + std::string(63, 'x') + R"("})", "63 characters long"},
      {R"({"n":["tool"],"d":"two\nlines"})", "line break"},
      {R"({"n":["tool"],"s":[{"n":["a"],"s":[{"n":["b"]}]}]})", "member \"s\" is not allowed"},
      {R"({"n":["tool"],"a":1})", "member \"a\" is not allowed"},
      {R"({"n":["tool"],"o":[{"n":["-x"],"a":2}]})", "\"a\" must be 1"},
      {R"({"n":["tool"],"o":[{"n":["-x"]},{"n":["-y","-x"]}]})", "name \"-x\" appears twice"},
      {R"({"n":["tool"],"s":[{"n":["run","r"]},{"n":["r"]}]})", "name \"r\" appears twice"},
      {R"({"n":["tool"],"o":[{"n":["has space"]}]})", "bad name"},
      {R"({"n":["tool"],"o":[]})", "non-empty list"},
      {R"({"n":["tool"],"s":[{"n":["a"],"o":[{"n":["-q"],"s":[]}]}]})", "member \"s\" is not allowed"},
  };
  for (const auto& k : cases) {
    auto problems = Check("tool", json::parse(k.node));
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr(k.problem))) << k.node;
  }
  // Descriptions count characters, not bytes.
  std::string accents;
  for (int i = 0; i < 31; ++i) accents += "\u00e9";
  EXPECT_THAT(Check("tool", json::parse(R"({"n":["tool"],"d":")" + std::string(31, 'x') + accents + "\"}")),
              ::testing::IsEmpty());
}

// The matching that keeps copied wording out: a run of six words shared with
// the help, or a description equal to a line, a column or a sentence of it,
// compared without case and punctuation.
TEST(Catalogue, CopiedWordingIsFound) {
  struct Case {
    std::string description, help, found;
  };
  const Case cases[] = {
      // Six consecutive words in common, across a line break and a change of case.
      {"Apply a series of patches", "   am    Apply a series\n of patches from a mailbox", ""},
      {"Apply a series of patches from it", "   am    Apply a series\n of patches from a mailbox",
       "shares \"apply a series of patches from\""},
      {"Apply many patches from a mailbox", "   am    Apply a series of patches from a mailbox", ""},
      {"Start: apply a SERIES of patches from it", "Apply a series of patches from a mailbox",
       "shares \"apply a series of patches from\""},
      // Only five in common.
      {"Tell which branch is checked out now", "--show-current  show the current branch", ""},
      {"Put lines in order, newest first", "sort lines of text files, in order", ""},
      // Equal to a whole line, to a column, to the text after " - ", or to a sentence.
      {"PATTERNS are extended regular expressions",
       "  -E, --extended-regexp     PATTERNS are extended regular expressions",
       "equals \"PATTERNS are extended regular expressions\""},
      {"Show the current branch", "    --show-current        show the current branch",
       "equals \"show the current branch\""},
      {"Remove files or directories", "rm - remove files or directories", "equals \"remove files or directories\""},
      {"Install packages", "Commands:\n  install       Install packages.\n", "equals \"Install packages.\""},
      {"Don't prompt", "Be quiet. Don't prompt. Ever.", "equals \"Don't prompt\""},
      {"Uninstall packages", "  uninstall    Uninstall packages.", "equals \"Uninstall packages.\""},
      // A part of a sentence or of a column is no summary line of its own.
      {"Install packages", "  install   Install packages from a file.", ""},
      {"Extended regular expressions", "  -E, --extended-regexp     PATTERNS are extended regular expressions", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(Copied(k.description, k.help), k.found) << k.description;
}

// Help printed for a terminal and the source of a manual page both read as the
// running text they show.
TEST(Catalogue, HelpAsPlainText) {
  struct Case {
    std::string printed, text;
  };
  const Case plain[] = {
      {"N\bNA\bAM\bME\bE\n", "NAME\n"},
      {"_\bu_\bs_\be\r\n", "use\n"},
      {"\x1b[1mNAME\x1b[m text \x1b]8;;http://x\x1b\\link\x1b]8;;\a", "NAME text link"},
      {"caf\xc3\xa9\b\xc3\xa9!", "caf\xc3\xa9!"},
  };
  for (const auto& k : plain) EXPECT_EQ(PlainText(k.printed), k.text) << k.printed;
  const Case roff[] = {
      {".TH GREP 1\n.SH NAME\ngrep \\- print lines that match patterns\n", "NAME\ngrep - print lines that match patterns\n"},
      {".BR \\-E , \" \\-\\-extended\\-regexp\"\n.IP \"\\fB\\-q\\fR, \\fB\\-\\-quiet\\fP\" 4\n",
       "-E, --extended-regexp\n-q, --quiet\n"},
      {".\\\" a comment\n.de XX\nignored\n..\nthe\\(aqs \\*(lqtext\\*(rq\\ here\\c\n.br\n", "the s text here\n"},
      // Text is filled into lines; a tag, a heading and an example line stand alone.
      {".TP 8\n.B \\-x\nFirst line\nsecond line.\n.PP\nNext.\n\nAfter a blank.\n", "-x\nFirst line second line.\nNext.\nAfter a blank.\n"},
      {".nf\na\nb\n.fi\nc\nd\n", "a\nb\nc d\n"},
      {".Nm ssh\n.Nd OpenSSH remote login client\n.Sh OPTIONS\n.It Fl p Ar port\nPort to connect to.\n",
       "ssh - OpenSSH remote login client\nOPTIONS\np port\nPort to connect to.\n"},
  };
  for (const auto& k : roff) EXPECT_EQ(RoffText(k.printed), k.text) << k.printed;
}

// ---- The descriptions against the help of the tools installed here ----

// How a tool answers for help: the runs for the tool and the run for one of
// its subcommands, "{}" standing for the subcommand's name, and the run that
// prints a subcommand's manual page for a tool that keeps its pages to
// itself. Tools whose subcommands' manual pages repeat the subcommand's help
// need only the pages. A tool whose subcommands take a second each to answer
// (aws's hundreds of services) has them read only when CATALOGUE_HELP_ALL=1
// asks for it.
struct Asking {
  std::vector<std::vector<std::string>> tool{{"--help"}};
  std::vector<std::string> sub;
  bool pageEnough = false, slow = false;
  std::vector<std::string> subPage{};
};

const std::map<std::string, Asking>& askings() {
  static const std::map<std::string, Asking> table = [] {
    std::map<std::string, Asking> t;
    const std::vector<std::string> helpAfter{"{}", "--help"};
    for (auto tool : {"docker", "docker-compose", "helm", "npm", "pip", "rustup", "yarn", "pnpm", "brew"})
      t[tool].sub = helpAfter;
    t["git"] = {{{"help", "-a"}}, {"{}", "-h"}};
    t["go"] = {{{"help"}}, {"help", "{}"}};
    t["aws"] = {{{"help"}}, {"{}", "help"}, false, true};
    t["gcloud"] = {{{"--help"}}, helpAfter, true};
    t["terraform"] = {{{"-help"}}, {"{}", "-help"}};
    t["kubectl"] = {{{"--help"}, {"options"}}, helpAfter};
    t["cargo"] = {{{"--help"}, {"--list"}}, helpAfter};
    t["cargo"].subPage = {"help", "{}"};
    t["curl"].tool = {{"--help", "all"}};
    t["ps"].tool = {{"--help", "all"}};
    t["top"].tool = {{"-h"}};
    t["crontab"].tool = {{"-h"}};
    t["python3"].tool = {{"--help"}, {"--help-all"}};
    // tmux has no help option: only its manual page.
    t["tmux"].tool = {};
    return t;
  }();
  return table;
}

// One help text to read: a run of the tool or a manual page.
struct HelpJob {
  std::string tool, source;
  sysx::Command run;
  bool roff = false;  // the output is a manual page's source
  std::string text;   // what it printed, as plain text
  std::string failure;
};

// The folders of manual pages where a tool's pages may be: man's own search
// path, and those beside the tool's program and above it (a tool installed
// under a prefix of its own, as npm is, keeps its pages there).
std::vector<std::filesystem::path> manualFolders(const std::string& program) {
  static const std::vector<std::filesystem::path> searched = [] {
    std::vector<std::filesystem::path> out;
    if (auto manpath = sysx::LookPath("manpath")) {
      auto run = sysx::RunForOutput({*manpath, {"-q"}, sysx::EnvironWith({}), ""}, std::chrono::seconds(10));
      if (run) {
        std::stringstream list(run->output);
        for (std::string dir; std::getline(list, dir, ':');) {
          while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
          if (!dir.empty()) out.emplace_back(dir);
        }
      }
    }
    for (auto dir : {"/usr/local/share/man", "/usr/share/man"}) out.emplace_back(dir);
    return out;
  }();
  auto out = searched;
  std::error_code failed;
  auto real = std::filesystem::canonical(program, failed);
  for (auto dir = real.parent_path(); !failed && dir.has_relative_path(); dir = dir.parent_path())
    for (auto folder : {dir / "share" / "man", dir / "man"}) {
      std::error_code ec;
      if (std::filesystem::is_directory(folder, ec)) out.push_back(folder);
    }
  std::vector<std::filesystem::path> unique;
  for (auto& f : out)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
  return unique;
}

// A page's files in those folders: the first found in each section.
std::vector<std::string> manualPages(const std::vector<std::filesystem::path>& folders, const std::string& name) {
  std::vector<std::string> out;
  for (auto section : {"1", "8"}) {
    bool found = false;
    for (const auto& folder : folders) {
      auto base = (folder / fmt::format("man{}", section) / fmt::format("{}.{}", name, section)).string();
      for (auto path : {base + ".gz", base})
        if (!found && std::filesystem::exists(path)) {
          out.push_back(path);
          found = true;
        }
    }
  }
  return out;
}

// What each installed catalogue command says about itself, gathered in
// parallel, each run bounded in time, with no pager, no colour, the C locale
// (in UTF-8, which some tools insist on) and every proxy pointing at a closed
// port so that nothing goes online.
struct Gathered {
  std::vector<HelpJob> jobs;
  std::vector<std::string> missing, slowLeft;
};

Gathered gatherHelp(const json& catalogue, const std::filesystem::path& scratch) {
  const std::vector<std::string> settings{
      "LANGUAGE=", "TERM=dumb", "NO_COLOR=1", "COLUMNS=200", "MANWIDTH=200",
      "PAGER=cat", "MANPAGER=cat", "GIT_PAGER=cat", "SYSTEMD_PAGER=cat", "AWS_PAGER=",
      "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
      "HTTPS_PROXY=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY=",
      "CHECKPOINT_DISABLE=1", "NO_UPDATE_NOTIFIER=1", "npm_config_update_notifier=false",
      "npm_config_offline=true", "npm_config_logs_max=0", "PIP_DISABLE_PIP_VERSION_CHECK=1", "PIP_NO_INPUT=1",
      "CLOUDSDK_CORE_DISABLE_PROMPTS=1", "CLOUDSDK_COMPONENT_MANAGER_DISABLE_UPDATE_CHECK=1",
      "CLOUDSDK_CONFIG=" + (scratch / "gcloud").string(), "DOCKER_CLI_HINTS=false", "HOMEBREW_NO_AUTO_UPDATE=1",
      "HOMEBREW_NO_ANALYTICS=1", "GOTOOLCHAIN=local", "GOPROXY=off", "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null"};
  auto environment = [&](std::string_view locale) {
    auto extra = settings;
    extra.push_back(fmt::format("LANG={}", locale));
    extra.push_back(fmt::format("LC_ALL={}", locale));
    return sysx::EnvironWith(extra);
  };
  // man itself in the plain C locale, so that its dashes and quotes are ASCII.
  auto env = environment("C.UTF-8"), manEnv = environment("C");
  auto manual = sysx::LookPath("man");
  const char* everything = std::getenv("CATALOGUE_HELP_ALL");
  bool all = everything != nullptr && std::string_view(everything) == "1";
  Gathered g;
  auto addPage = [&](const std::string& tool, const std::string& path) {
    HelpJob job;
    job.tool = tool;
    job.source = "manual page " + std::filesystem::path(path).filename().string();
    if (manual) {
      job.run = {*manual, {"--nh", "--nj", "-l", path}, manEnv, scratch.string()};
    } else if (path.ends_with(".gz")) {
      job.run = {"gzip", {"-dc", path}, env, scratch.string()};
      job.roff = true;
    } else {
      job.run = {"cat", {path}, env, scratch.string()};
      job.roff = true;
    }
    g.jobs.push_back(std::move(job));
  };
  auto addRun = [&](const std::string& tool, const std::string& program, std::vector<std::string> args) {
    std::string shown = tool;
    for (const auto& a : args) shown += " " + a;
    HelpJob job;
    job.tool = tool;
    job.source = shown;
    job.run = {program, std::move(args), env, scratch.string()};
    g.jobs.push_back(std::move(job));
  };
  for (const auto& [tool, node] : catalogue.items()) {
    auto program = sysx::LookPath(tool);
    if (!program) {
      g.missing.push_back(tool);
      continue;
    }
    static const Asking plain;
    auto it = askings().find(tool);
    const Asking& ask = it == askings().end() ? plain : it->second;
    for (const auto& args : ask.tool) addRun(tool, *program, args);
    auto folders = manualFolders(*program);
    for (const auto& page : manualPages(folders, tool)) addPage(tool, page);
    bool subRuns = !ask.sub.empty() && (!ask.slow || all);
    if (!ask.sub.empty() && !subRuns) g.slowLeft.push_back(tool);
    for (const auto& sub : node.value("s", json::array())) {
      auto name = sub["n"][0].get<std::string>();
      if (name.starts_with("-")) continue;
      std::vector<std::string> pages;
      for (auto joint : {"-", "_"})
        for (auto& p : manualPages(folders, tool + joint + name)) pages.push_back(std::move(p));
      for (const auto& page : pages) addPage(tool, page);
      auto forSub = [&](const std::vector<std::string>& asked) {
        std::vector<std::string> args;
        for (const auto& a : asked) args.push_back(a == "{}" ? name : a);
        addRun(tool, *program, std::move(args));
      };
      if (!ask.subPage.empty()) forSub(ask.subPage);
      if (!subRuns || (ask.pageEnough && !pages.empty())) continue;
      forSub(ask.sub);
    }
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < g.jobs.size();) {
      auto& job = g.jobs[i];
      auto out = sysx::RunForOutput(job.run, std::chrono::seconds(10));
      if (!out) {
        job.failure = out.error().Text();
        continue;
      }
      job.text = job.roff ? RoffText(out->output) : PlainText(out->output);
    }
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(work);
  workers.clear();
  return g;
}

// Every description of a command, named by where it stands.
void addDescriptions(Copies& copies, const std::string& tool, const json& node) {
  auto add = [&](const std::string& where, const json& n) {
    if (n.contains("d")) copies.Add(where, n["d"].get<std::string>());
  };
  auto options = [&](const std::string& where, const json& n) {
    for (const auto& o : n.value("o", json::array())) add(where + " " + o["n"][0].get<std::string>(), o);
  };
  add(tool, node);
  options(tool, node);
  for (const auto& sub : node.value("s", json::array())) {
    auto where = tool + " " + sub["n"][0].get<std::string>();
    add(where, sub);
    options(where, sub);
  }
}

TEST(Catalogue, DescriptionsAreOurOwnWords) {
  const auto& all = built();
  std::filesystem::path scratch = std::filesystem::temp_directory_path() / "catalogue-help-XXXXXX";
  std::string pattern = scratch.string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  scratch = pattern;
  auto g = gatherHelp(all, scratch);
  std::filesystem::remove_all(scratch);

  std::map<std::string, std::vector<const HelpJob*>> byTool;
  for (const auto& job : g.jobs) byTool[job.tool].push_back(&job);
  std::string missing;
  for (const auto& m : g.missing) missing += " " + m;
  std::printf("help not compared, not installed:%s\n", missing.empty() ? " none" : missing.c_str());
  for (const auto& tool : g.slowLeft)
    std::printf("help of %s's subcommands not read: slow, CATALOGUE_HELP_ALL=1 reads it\n", tool.c_str());
  const HelpJob* gitSummaries = nullptr;
  for (const auto& [tool, jobs] : byTool) {
    Copies copies;
    addDescriptions(copies, tool, all[tool]);
    std::size_t runs = 0, pages = 0, words = 0;
    for (const auto* job : jobs) {
      if (!job->failure.empty()) {
        std::printf("help of %s not read: %s\n", job->source.c_str(), job->failure.c_str());
        continue;
      }
      (job->source.starts_with("manual page") ? pages : runs)++;
      words += Words(job->text).size();
      copies.Scan(job->source, job->text);
      if (job->source == "git help -a") gitSummaries = job;
    }
    std::printf("help compared: %s, %zu runs and %zu manual pages, %zu words\n", tool.c_str(), runs, pages, words);
    for (const auto& f : copies.Findings())
      ADD_FAILURE() << f.where << ": \"" << f.description << "\" " << f.what << " (" << f.source << ")";
  }
  // git is always installed where the program builds: its own summaries
  // were read, and they hold the sentence a description once copied.
  ASSERT_NE(gitSummaries, nullptr);
  EXPECT_NE(Copied("Apply a series of patches from a mailbox", gitSummaries->text), "");
}

}  // namespace
}  // namespace catalogue
