// The program as a user starts it: its command line, its start-up failures,
// and -serve driven over HTTP with curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app/proc.h"
#include "flags.h"
#include "support/sshd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Child;

// The program's path, used as argv[0] for every run and quoted in the expected usage text.
const std::string app = QUILLOT_APP;

// Expected standard error for -h, -help and --help; a bad option prints its one-line error first
// and then this same text.
const std::string usageText = "Usage of " + app +
                              ":\n"
                              "  -serve\n"
                              "    \trun the backend only and print its URL\n"
                              "  -version\n"
                              "    \tprint the version and exit\n";

// A throw-away HOME and configuration folder, with no display.
struct Home {
  testsupport::TempDir dir{"app-home"};
  // Builds the child's environment for this temporary home through apptest::homeEnv, with `more`
  // passed on for per-test overrides.
  std::vector<std::string> env(const std::map<std::string, std::optional<std::string>>& more = {}) const {
    return apptest::homeEnv(dir.Path().string(), more);
  }
};

// status stays -1 when the child gives no exit status within run's time limit.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Sends the child's standard output and error to files in a fresh temporary folder and reads them
// only after the Child object's scope has closed.
Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  testsupport::TempDir io("app-io");
  std::vector<std::string> argv{app};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r;
  {
    Child c(argv, {.env = env,
                   .stdoutFile = (io.Path() / "out").string(),
                   .stderrFile = (io.Path() / "err").string()});
    // An empty result means no exit status came within 60 seconds, and it is recorded as -1.
    auto st = c.wait(60s);
    r.status = st ? *st : -1;
  }
  r.out = testsupport::ReadFile(io.Path() / "out");
  r.err = testsupport::ReadFile(io.Path() / "err");
  return r;
}

TEST(CommandLine, OptionsHelpAndErrors) {
  Home home;
  // Each case gives the arguments and the exact exit status, standard output and standard error
  // expected. The value goes after the option name with '=', or the option stands bare.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "Gavelin v0.1.0\n", ""},
      {{"--version"}, 0, "Gavelin v0.1.0\n", ""},
      {{"-version=true"}, 0, "Gavelin v0.1.0\n", ""},
      {{"-version", "-serve"}, 0, "Gavelin v0.1.0\n", ""},
      {{"-serve", "--version=1"}, 0, "Gavelin v0.1.0\n", ""},
      {{"-h"}, 0, "", usageText},
      {{"-help"}, 0, "", usageText},
      {{"--help"}, 0, "", usageText},
      {{"-version=0", "-h"}, 0, "", usageText},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usageText},
      {{"--serve=maybe"}, 2, "", "invalid boolean value \"maybe\" for -serve: parse error\n" + usageText},
      {{"-version="}, 2, "", "invalid boolean value \"\" for -version: parse error\n" + usageText},
      {{"---version"}, 2, "", "bad flag syntax: ---version\n" + usageText},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + usageText},
      // Reading stops at the first non-option, and after "--": no version, so
      // the window is wanted and there is no display.
      {{"extra", "-version"}, 1, "", "quillot: cannot open the display\n"},
      {{"--", "-version"}, 1, "", "quillot: cannot open the display\n"},
      {{"-", "-version"}, 1, "", "quillot: cannot open the display\n"},
  };
  for (const auto& c : cases) {
    // The case's name for failure messages joins the arguments, each followed by a space:
    // {"-version", "-serve"} gives "-version -serve ".
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto r = run(c.args, home.env());
    EXPECT_EQ(r.status, c.status) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // -version and -h work out no paths and create nothing.
  EXPECT_FALSE(fs::exists(home.dir.Path() / ".config" / "quillot" / "vault.yaml"));
}

TEST(CommandLine, InspectorOnlyForExactlyOne) {
  // Only the exact string "1" turns the inspector on. Surrounding spaces, a leading zero, other
  // true-sounding words, the empty string and a null pointer all leave it off.
  EXPECT_TRUE(app::inspectorOn("1"));
  for (const char* v : {"true", " 1", "01", "1 ", "", "0", "yes"}) EXPECT_FALSE(app::inspectorOn(v)) << v;
  EXPECT_FALSE(app::inspectorOn(nullptr));
}

// Each start-up failure gives exit status 1, no standard output, and a single standard-error line
// that begins "quillot: ".
TEST(StartUp, FailuresEndWithTheQuillotLine) {
  Home home;
  // The vault's folder is blocked by a plain file.
  testsupport::WriteFile(home.dir.Path() / "blocked", "x");
  auto vault = (home.dir.Path() / "blocked" / "vault.yaml").string();
  auto r = run({"-serve"}, home.env({{"QUILLOT_VAULT", vault}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillot: mkdir " + (home.dir.Path() / "blocked").string() + ": not a directory\n");

  // A vault that does not decode.
  auto bad = home.dir.Path() / "bad" / "vault.yaml";
  fs::create_directories(bad.parent_path());
  testsupport::WriteFile(bad, "hosts: [unclosed\n");
  r = run({"-serve"}, home.env({{"QUILLOT_VAULT", bad.string()}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quillot: ")) << r.err;
  // Counting newlines checks that the decoding error stays on one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// One -serve process for the HTTP checks.
struct Served {
  Home home;
  std::unique_ptr<Child> child;
  std::string base, token;

  Served() {
    child = std::make_unique<Child>(std::vector<std::string>{app, "-serve"}, Child::Options{.env = home.env(), .stdoutFile = "", .stderrFile = ""});
    auto line = child->readLine(30s);
    if (!line) throw std::runtime_error("no URL from -serve");
    std::smatch m;
    static const std::regex url(R"(http://(127\.0\.0\.1:[0-9]+)/\?t=([0-9a-f]{32}))");
    if (!std::regex_match(*line, m, url)) throw std::runtime_error("unexpected URL line: " + *line);
    base = "http://" + m[1].str();
    token = m[2].str();
  }
};

struct Http {
  int code = 0;
  std::string headers, body;
  // Matches "Name: value" case-insensitively at the start of the kept headers or after a CRLF. It
  // returns "<absent>" when the header is not found, so a missing header fails the comparison and
  // shows in the message.
  std::string header(const std::string& name) const {
    std::smatch m;
    std::regex re("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(headers, m, re) ? m[2].str() : "<absent>";
  }
};

// curl's own exit status is ignored. The status comes only from the saved headers, and code stays
// 0 when there are none.
Http curl(std::vector<std::string> args) {
  testsupport::TempDir dir("app-curl");
  auto body = dir.Path() / "body", hdr = dir.Path() / "hdr";
  std::vector<std::string> argv{"curl", "-sS", "-o", body.string(), "-D", hdr.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunProgram(argv);
  Http h;
  if (fs::exists(body)) h.body = testsupport::ReadFile(body);
  if (fs::exists(hdr)) h.headers = testsupport::ReadFile(hdr);
  // The -D file can hold more than one response, such as an interim 100 Continue before the real
  // reply. Only the last block is kept, and its status is read from bytes 9 to 11.
  if (auto last = h.headers.rfind("HTTP/1.1 "); last != std::string::npos) {
    h.headers = h.headers.substr(last);
    h.code = std::stoi(h.headers.substr(9, 3));
  }
  return h;
}

TEST(Serve, PrintsOneURLAndServesThePageAndTheAPI) {
  Served s;
  // The vault's folder exists now, private to the user.
  struct stat st {};
  // The configuration folder is checked for mode 0700: readable, writable and searchable by the
  // owner only.
  ASSERT_EQ(stat((s.home.dir.Path() / ".config" / "quillot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto page = curl({s.base + "/"});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

  auto specs = curl({s.base + "/specs.json"});
  EXPECT_EQ(specs.code, 200);
  EXPECT_EQ(specs.header("Content-Encoding"), "gzip");
  EXPECT_EQ(specs.header("Content-Type"), "application/json");
  EXPECT_EQ(specs.header("Cache-Control"), "max-age=86400");
  auto decoded = curl({"--compressed", s.base + "/specs.json"});
  EXPECT_TRUE(nlohmann::json::parse(decoded.body).is_object());

  const std::string hdr = "X-Quillot-Token: " + s.token;
  // An uppercased token is refused, so the comparison is case-sensitive. A wrong header is not
  // rescued by a correct query token.
  std::string upper = s.token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(curl({"-H", hdr, s.base + "/api/history"}).code, 200);
  EXPECT_EQ(curl({s.base + "/api/history?t=" + s.token}).code, 200);
  EXPECT_EQ(curl({"-H", "X-Quillot-Token: " + upper, s.base + "/api/history"}).code, 403);
  EXPECT_EQ(curl({"-H", "X-Quillot-Token: x", s.base + "/api/history?t=" + s.token}).code, 403);
  auto forbidden = curl({s.base + "/api/history"});
  EXPECT_EQ(forbidden.code, 403);
  EXPECT_EQ(forbidden.body, "forbidden\n");

  EXPECT_EQ(curl({s.base + "/api/unknown"}).code, 404);
  EXPECT_EQ(curl({"-H", hdr, s.base + "/api/unknown"}).code, 404);
  auto post = curl({"-X", "POST", "-H", hdr, s.base + "/api/unknown"});
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");

  auto get = curl({"-H", hdr, s.base + "/api/history"});
  auto head = curl({"-I", "-H", hdr, s.base + "/api/history"});
  EXPECT_EQ(head.code, 200);
  // HEAD reports the same Content-Length as the body a GET returns.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));

  testsupport::TempDir dir("app-body");
  // Writes a JSON file of exactly `size` bytes and returns "@path" so that --data-binary reads it.
  // The prefix is 12 bytes and the suffix 2, so a size of 1048576 holds 1048562 'x' characters.
  auto body = [&](std::size_t size) {
    std::string prefix = "{\"command\":\"", suffix = "\"}";
    auto path = dir.Path() / std::to_string(size);
    testsupport::WriteFile(path, prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix);
    return "@" + path.string();
  };
  const std::string json = "Content-Type: application/json";
  // A body of exactly 1 MiB (1048576 bytes) is accepted with 204, while one more byte is refused
  // with 400 and the fixed error body.
  EXPECT_EQ(curl({"-H", hdr, "-H", json, "--data-binary", body(1048576), s.base + "/api/history"}).code, 204);
  auto over = curl({"-H", hdr, "-H", json, "--data-binary", body(1048577), s.base + "/api/history"});
  EXPECT_EQ(over.code, 400);
  EXPECT_EQ(over.body, "{\"error\":\"http: request body too large\"}\n");
  // 2 << 20 is 2097152 bytes. With a bad token the answer is 403, not the size error, so the token
  // refusal comes first for an oversized body.
  EXPECT_EQ(curl({"-H", "X-Quillot-Token: bad", "--data-binary", body(2 << 20), s.base + "/api/history"}).code, 403);

  // Nothing more is written to standard output.
  EXPECT_EQ(s.child->readRest(200ms), "");
}

TEST(Serve, EveryRunHasItsOwnToken) {
  // Two -serve runs at once must get different tokens and different ports.
  Served a, b;
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.base, b.base);
}

}  // namespace
