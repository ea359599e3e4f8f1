// The build's include check of the server's layers (layers.cmake), run by
// cmake on small trees laid out like internal/gui.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/sshd.h"

namespace gui {
namespace {

namespace fs = std::filesystem;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

// A file and its text, under internal/gui of the tree.
using Files = std::vector<std::pair<std::string, std::string>>;

// What every tree has: one header of each layer, the assembly, another module.
const Files base = {
    {"transport/http.h", "#pragma once\n"},      {"transport/ws.h", "#include \"gui/transport/loop.h\"\n"},
    {"transport/loop.h", "#pragma once\n"},
    {"transport/jsonio.h", "#pragma once\n"},    {"transport/server.h", "#include \"gui/transport/http.h\"\n"},
    {"transport/router.h", "#pragma once\n"},    {"transport/ws_testutil.h", "#include \"gui/transport/server.h\"\n"},
    {"app/app.h", "#include \"errs/error.h\"\n"}, {"app/json.h", "#pragma once\n"},
    {"features.h", "#include \"gui/app/app.h\"\n#include \"gui/transport/http.h\"\n"},
    {"gui.h", "#include \"gui/app/app.h\"\n#include \"gui/transport/server.h\"\n"},
    {"routes.cpp", "#include \"gui/features.h\"\n#include \"gui/gui.h\"\n#include \"gui/transport/server.h\"\n"},
};

// The outcome of one run of the layer check: passed is cmake's exit status being 0, and output is
// what it printed, which the tests search for the rule it names.
struct Checked {
  bool passed;
  std::string output;
};

// Builds a fresh tree under a temporary folder and runs layers.cmake on it in cmake's script mode,
// with GUI_DIR pointing at the tree and STAMP at a file the check writes.
Checked check(const Files& extra) {
  TempDir dir;
  const fs::path gui = dir.Path() / "internal" / "gui";
  fs::create_directories(gui / "transport");
  fs::create_directories(gui / "app");
  // app/app.h in the base tree includes "errs/error.h", so the tree also has that header under
  // internal/errs.
  fs::create_directories(dir.Path() / "internal" / "errs");
  WriteFile(dir.Path() / "internal" / "errs" / "error.h", "#pragma once\n");
  // The base files are written first and extra after them, so an extra file with a base file's
  // name replaces it; this is how the interface-header cases rewrite transport/ws.h or
  // transport/loop.h.
  for (const auto& files : {base, extra})
    for (const auto& [name, text] : files) WriteFile(gui / name, text);
  const fs::path stamp = dir.Path() / "checked";
  auto ran = RunProgram({QUILLOT_CMAKE, "-DGUI_DIR=" + gui.string(), "-DSTAMP=" + stamp.string(), "-P",
                         QUILLOT_SOURCE_DIR "/internal/gui/layers.cmake"});
  // The stamp must exist exactly when cmake succeeded; a passing run without a stamp, or a failing
  // one with it, is reported here along with cmake's output.
  EXPECT_EQ(ran.status == 0, fs::exists(stamp)) << ran.output;
  return {ran.status == 0, ran.output};
}

TEST(Layers, EachLayerUsesWhatItMay) {
  // Each file stays within what its layer may use: app/ includes its own headers (one by its bare
  // name) and system headers, transport/ includes router.h, a feature includes app, features.h and
  // the interface headers jsonio.h and ws.h, and a test may include gui.h and ws_testutil.h.
  auto checked = check({
      {"app/state.cpp", "#include \"gui/app/app.h\"\n#include \"json.h\"\n#include \"errs/error.h\"\n#include <map>\n"},
      {"transport/server.cpp", "#include \"gui/transport/server.h\"\n#include \"router.h\"\n"},
      {"host_routes.cpp",
       "#include \"gui/app/json.h\"\n#include \"gui/features.h\"\n#include \"gui/transport/jsonio.h\"\n"
       "#include \"gui/transport/ws.h\"\n#include \"app/app.h\"\n"},
      {"host_routes_test.cpp", "#include \"gui/gui.h\"\n#include \"gui/transport/ws_testutil.h\"\n"},
  });
  EXPECT_TRUE(checked.passed) << checked.output;
}

TEST(Layers, EveryCrossingFailsTheBuildAndIsNamed) {
  struct Case {
    std::string file, include, why;
  };
  // Each case adds one file holding one include; why is the start of the rule text the check must
  // print for it.
  const std::vector<Case> cases = {
      {"app/unlock.cpp", "\"gui/transport/http.h\"", "the application state (app/) uses only its own headers"},
      {"app/app.cpp", "\"gui/features.h\"", "the application state (app/) uses only its own headers"},
      {"app/lock.h", "\"../transport/ws.h\"", "the application state (app/) uses only its own headers"},
      {"transport/files.cpp", "\"gui/app/app.h\"", "the transport (transport/) uses only its own headers"},
      {"transport/ws.cpp", "\"../features.h\"", "the transport (transport/) uses only its own headers"},
      {"transport/server.cpp", "<gui/gui.h>", "the transport (transport/) uses only its own headers"},
      {"term.cpp", "\"gui/transport/server.h\"", "a feature reaches the transport only through"},
      {"mosh_term.cpp", "\"transport/router.h\"", "a feature reaches the transport only through"},
      {"relay.h", "\"gui/transport/ws_testutil.h\"", "a feature reaches the transport only through"},
      {"tunnel_routes.cpp", "\"gui/gui.h\"", "gui.h and routes.cpp assemble the server from the features"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.include);
    // The directive is written with blanks before and after "#", so the check must still recognise
    // it; the cases also use angle brackets and "../" paths.
    auto checked = check({{c.file, "  #  include " + c.include + "\n"}});
    EXPECT_FALSE(checked.passed);
    // The expected message is the file's path under internal/gui, " includes ", the include
    // exactly as written, ": " and the rule, e.g. internal/gui/term.cpp includes
    // "gui/transport/server.h": a feature reaches the transport only through.
    EXPECT_NE(checked.output.find("internal/gui/" + c.file + " includes " + c.include + ": " + c.why),
              std::string::npos)
        << checked.output;
  }
}

// An interface header is no way round the rule: what it brings in of the
// transport, at any depth, counts as included by the feature.
TEST(Layers, AFeatureReachesNoMoreThroughAnInterfaceHeader) {
  struct Case {
    std::string name;
    Files tree;
    std::string reached;  // empty: the tree passes
  };
  // In the first tree term.cpp reaches only ws.h and, through the base ws.h, loop.h, so it passes.
  // The third case goes term.cpp, ws.h, loop.h, router.h: a forbidden header two levels below the
  // feature's own include.
  const std::vector<Case> cases = {
      {"interface headers among themselves", {{"term.cpp", "#include \"gui/transport/ws.h\"\n"}}, ""},
      {"the server through ws.h",
       {{"transport/ws.h", "#include \"server.h\"\n"}, {"term.cpp", "#include \"gui/transport/ws.h\"\n"}},
       "ws.h brings in transport/server.h"},
      {"the router two headers down",
       {{"transport/loop.h", "#include \"gui/transport/router.h\"\n"},
        {"term.cpp", "#include \"gui/transport/ws.h\"\n"}},
       "ws.h brings in transport/router.h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(c.tree);
    EXPECT_EQ(checked.passed, c.reached.empty()) << checked.output;
    // A passing tree has no message to look for.
    if (c.reached.empty()) continue;
    // The failure is charged to the feature's own include of ws.h, not to the header that pulls in
    // the forbidden one.
    EXPECT_NE(checked.output.find("internal/gui/term.cpp includes \"gui/transport/ws.h\": a feature reaches the "
                                  "transport only through"),
              std::string::npos)
        << checked.output;
    // The message must also name the forbidden transport header that was reached through ws.h.
    EXPECT_NE(checked.output.find(c.reached), std::string::npos) << checked.output;
  }
}

}  // namespace
}  // namespace gui
