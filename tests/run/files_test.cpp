// Folder listings through the running program: on this machine, and on a
// host over SFTP (a loopback sshd that sees the same file system).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"
#include "support/vaultfile.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using nlohmann::json;
using ts::Program;

// json::parse throws on a body that is not JSON, so a reply that is not JSON fails the test that
// reads it.
json body(const ts::HttpReply& r) { return json::parse(r.body); }

// Keeps the listing's own order, so comparing the result with an expected vector also checks how
// entries are sorted.
std::vector<std::string> names(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["Name"]);
  return out;
}

// Members are built in declaration order: the key is made inside home's SSH folder before sshd
// authorizes its public line. p stays empty until SetUp, so the program starts only once the host
// is trusted and the vault is written.
class Files : public ::testing::Test {
 protected:
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id_ed25519");
  ts::Sshd sshd{{.authorized = {key.publicLine}}};
  ts::TempDir folder{"files-listing"};
  std::optional<Program> p;

  // The folder gets two files of different sizes, a directory, a symlink to that directory and a
  // symlink to nothing, so the listings exercise Size, IsDir and Link.
  void SetUp() override {
    home.TrustHost(sshd);
    ts::WriteVault(home.Dir(), {{.id = "a", .port = sshd.Port(), .key = key.privatePath.string()}});
    p.emplace(QUILLOT_APP, home.Dir());
    ts::WriteFile(folder.Path() / "b.txt", "bbbb");
    ts::WriteFile(folder.Path() / "a.txt", "a");
    fs::create_directory(folder.Path() / "Dir");
    fs::create_directory_symlink(folder.Path() / "Dir", folder.Path() / "link");
    fs::create_symlink(folder.Path() / "missing", folder.Path() / "broken");
  }
  // The query is appended as given, without URL encoding.
  std::string route(const std::string& id, const std::string& query) const {
    return "/api/files/" + id + "?" + query;
  }
};

// The local side ignores the ID: "nothing" is not in the vault, yet home is still listed.
TEST_F(Files, LocalSideListsHomeWhateverTheID) {
  for (const std::string id : {"a", "nothing"}) {
    auto r = p->Call("GET", route(id, "side=local"));
    ASSERT_EQ(r.code, 200) << r.body;
    auto b = body(r);
    EXPECT_EQ(b["path"], home.Dir().string());
    auto got = names(b["entries"]);
    EXPECT_NE(std::find(got.begin(), got.end(), ".ssh"), got.end()) << b;
    EXPECT_NE(std::find(got.begin(), got.end(), ".config"), got.end()) << b;
  }
  auto missing = p->Call("GET", route("a", "side=local&path=" + (folder.Path() / "none").string()));
  EXPECT_EQ(missing.code, 400);
  EXPECT_FALSE(body(missing).value("error", "").empty());
}

TEST_F(Files, RemoteFolderMatchesTheLocalListing) {
  const std::string path = folder.Path().string();
  auto local = p->Call("GET", route("a", "side=local&path=" + path));
  auto remote = p->Call("GET", route("a", "path=" + path));
  ASSERT_EQ(local.code, 200) << local.body;
  ASSERT_EQ(remote.code, 200) << remote.body;
  EXPECT_EQ(body(remote)["path"], path);
  auto l = body(local)["entries"], r = body(remote)["entries"];
  // Entries are matched by name, not position, because only the local order is checked here.
  EXPECT_EQ(names(l), (std::vector<std::string>{"Dir", "a.txt", "b.txt", "broken", "link"}));
  ASSERT_EQ(r.size(), l.size()) << r;
  for (const auto& le : l) {
    auto re = std::find_if(r.begin(), r.end(), [&](const json& e) { return e["Name"] == le["Name"]; });
    ASSERT_NE(re, r.end()) << le;
    for (const char* k : {"Size", "IsDir", "Mode", "Link"}) EXPECT_EQ((*re)[k], le[k]) << le["Name"] << " " << k;
    // Whole seconds over SFTP.
    EXPECT_EQ((*re)["ModTime"].get<std::string>().substr(0, 19), le["ModTime"].get<std::string>().substr(0, 19));
  }
  // Each request must close its SFTP connection before the test ends.
  EXPECT_TRUE(sshd.WaitNoConnections());
}

TEST_F(Files, RemoteFailures) {
  // rfind with position 0 succeeds only when the path begins with "/".
  auto home = p->Call("GET", "/api/files/a");  // no path: the login folder
  ASSERT_EQ(home.code, 200) << home.body;
  EXPECT_EQ(body(home)["path"].get<std::string>().rfind("/", 0), 0u);

  // Unlike the local side, the remote side resolves the ID, so an unknown one is a 502.
  auto unknown = p->Call("GET", "/api/files/nothing");
  EXPECT_EQ(unknown.code, 502);
  EXPECT_EQ(body(unknown)["error"], R"(host "nothing": not found)");

  auto missing = p->Call("GET", route("a", "path=" + (folder.Path() / "none").string()));
  EXPECT_EQ(missing.code, 400);
  EXPECT_FALSE(body(missing).value("error", "").empty());
  EXPECT_TRUE(sshd.WaitNoConnections());
}

}  // namespace
