// The state document and unlocking, through the running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"

namespace {

using nlohmann::json;
using testsupport::Program;

TEST(State, EmptyVault) {
  testsupport::TempDir home("api-state");
  Program p(QUILLOT_APP, home.path());
  auto r = p.call("GET", "/api/state");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, R"({"hosts":[],"groups":[],"snippets":[],"tunnels":[],"locked":false,"vault_locked":false,)"
                    R"("encrypted":false,"theme":"","vault":")" +
                        p.vaultFile().string() + "\"}\n");
  EXPECT_EQ(p.call("GET", "/api/state", {}, false).code, 403);
}

TEST(Unlock, PlainVaultWithoutSecretsFile) {
  testsupport::TempDir home("api-unlock");
  Program p(QUILLOT_APP, home.path(), {.keychain = true});
  auto r = p.call("POST", "/api/unlock", R"({"passphrase":"correct horse","remember":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(json::parse(r.body)["locked"].get<bool>());
  EXPECT_EQ(p.keychainItem("master-passphrase"), "correct horse");
  auto bad = p.call("POST", "/api/unlock", R"({"passphrase":)");
  EXPECT_EQ(bad.code, 400);
}

}  // namespace
