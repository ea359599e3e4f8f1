// The application state's answers, before any HTTP: an edit's refusal or
// failed save, and the refusals of unlocking, each of its kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "gui/app/app.h"
#include "support/sshd.h"

namespace gui {
namespace {

namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"gui-app"};
  std::unique_ptr<App> app_;

  std::string vaultPath() const { return (dir_.Path() / "vault.yaml").string(); }
  std::string secretsPath() const { return (dir_.Path() / "secrets.age").string(); }

  void startPlain() { app_ = std::make_unique<App>(vaultPath(), secretsPath(), store::Empty(vaultPath()), false); }
  // A sealed vault with nothing in it, opened by the passphrase; the
  // application starts with it closed.
  void startSealed(const std::string& passphrase) {
    auto key = atrest::CreateKeyfileForTest(store::KeyPath(vaultPath()), passphrase, atrest::Params{8192, 1, 1, {}});
    ASSERT_TRUE(key) << key.error().Text();
    const std::string yaml = "version: 1\n";
    ASSERT_TRUE((*key)->SealToFile(store::EncPath(vaultPath()), atrest::labelVault,
                                   std::span(reinterpret_cast<const uint8_t*>(yaml.data()), yaml.size())));
    app_ = std::make_unique<App>(vaultPath(), secretsPath(), store::Empty(vaultPath()), true);
  }
  void secretsFile(const std::string& passphrase) {
    auto s = secret::New(secretsPath(), [&](bool) -> errs::Result<std::string> { return passphrase; });
    s.WorkFactor = 10;
    ASSERT_TRUE(s.Set("pw_x", "secret"));
    ASSERT_TRUE(s.Save());
  }
  errs::Result<std::string> unlock(const std::string& passphrase) {
    return app_->hold([&](App::Held& h) { return h.unlock(passphrase, false); });
  }
  errs::Result<std::string> addHost(const std::string& id) {
    return app_->edit([&](App::Held& h) { return h.store().AddHost({.ID = id, .Address = id + ".lan"}); });
  }
};

TEST_F(AppTest, EditAnswersTheNewStateOrTheRefusal) {
  startPlain();
  auto added = addHost("web");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(json::parse(*added)["hosts"][0]["id"], "web");
  const auto saved = testsupport::ReadFile(vaultPath());

  // A refusal keeps its kind and text, and nothing is saved.
  auto refusedEdit = app_->edit([](App::Held& h) -> errs::Result<> {
    h.store().Vault().UI.Theme = "dark";
    return refuse(Refusal::conflict, "taken");
  });
  ASSERT_FALSE(refusedEdit);
  EXPECT_EQ(refusalOf(refusedEdit.error()), Refusal::conflict);
  EXPECT_EQ(refusedEdit.error().Text(), "taken");
  EXPECT_EQ(testsupport::ReadFile(vaultPath()), saved);
}

TEST_F(AppTest, FailedSaveIsAFailureAndTheChangeWaitsForTheNextSave) {
  startPlain();
  // A folder in the vault file's place: the rename onto it fails.
  fs::create_directories(fs::path(vaultPath()) / "in-the-way");
  auto first = addHost("web");
  ASSERT_FALSE(first);
  EXPECT_EQ(refusalOf(first.error()), Refusal::failed);
  EXPECT_NE(first.error().Text().find(vaultPath()), std::string::npos) << first.error().Text();

  fs::remove_all(vaultPath());
  auto second = addHost("db");
  ASSERT_TRUE(second) << second.error().Text();
  const auto text = testsupport::ReadFile(vaultPath());
  EXPECT_NE(text.find("web.lan"), std::string::npos) << text;
  EXPECT_NE(text.find("db.lan"), std::string::npos) << text;
}

TEST_F(AppTest, UnlockRefusals) {
  struct Case {
    std::string name;
    bool sealed;           // else plain
    bool brokenKey;        // the sealed vault's key file is not one
    std::string secrets;   // the passphrase of a secrets file; empty: none
    std::string passphrase;
    Refusal kind;
    std::string text;  // empty: the failure's own text, whatever it is
  };
  const std::vector<Case> cases{
      {"sealed vault, wrong passphrase", true, false, "", "wrong", Refusal::wrongPassphrase,
       "That passphrase does not open this vault."},
      {"sealed vault, broken key file", true, true, "", "right", Refusal::failed,
       "The vault's key file " + store::KeyPath(vaultPath()) + " is damaged and cannot be read."},
      {"plain vault, secrets of another passphrase", false, false, "other", "wrong", Refusal::wrongPassphrase,
       "That passphrase does not open the secret store."},
      {"plain vault, secrets file and an empty passphrase", false, false, "other", "", Refusal::wrongPassphrase,
       "That passphrase does not open the secret store."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    if (!c.secrets.empty()) secretsFile(c.secrets);
    if (c.sealed) startSealed("right");
    else startPlain();
    if (c.brokenKey) testsupport::WriteFile(store::KeyPath(vaultPath()), "not a key file");
    auto answer = unlock(c.passphrase);
    ASSERT_FALSE(answer);
    EXPECT_EQ(refusalOf(answer.error()), c.kind) << answer.error().Text();
    if (!c.text.empty()) EXPECT_EQ(answer.error().Text(), c.text);
    else EXPECT_NE(answer.error().Text(), "That passphrase does not open this vault.");
  }

  // The right passphrase opens both and answers the state.
  fs::remove_all(dir_.Path());
  fs::create_directories(dir_.Path());
  secretsFile("right");
  startSealed("right");
  auto opened = unlock("right");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(json::parse(*opened)["locked"], false);
  EXPECT_EQ(json::parse(*opened)["vault_locked"], false);
}

}  // namespace
}  // namespace gui
