#include "gui/app/app.h"

#include <chrono>
#include <filesystem>
#include <map>

namespace gui {

const errs::Error errLocked = errs::Error::Sentinel("locked");

App::App(std::string vaultPath, std::string secretsPath, store::Store vault, bool vaultLocked)
    : vaultPath_(std::move(vaultPath)),
      secretsPath_(std::move(secretsPath)),
      tunnels_(tunnel::NewManager()),
      store_(std::make_shared<store::Store>(std::move(vault))),
      lock_(vaultLocked) {
  // The history and the session log live beside the vault file.
  auto dir = std::filesystem::path(vaultPath_).parent_path();
  history_.SetPath((dir / "history.json").string());
  sessions_.SetPath((dir / "sessions.jsonl").string());
  // The secrets file is read on first use, with the passphrase the
  // application gives it.
  secrets_ = std::make_shared<secret::Store>(secret::New(secretsPath_, [this](bool create) {
    return askPassphrase(create);
  }));
}

App::~App() { shutdown(); }

errs::Result<std::string> App::edit(const std::function<errs::Result<>(Held&)>& change) {
  std::lock_guard lock(mu_);
  Held held(*this);
  if (auto changed = change(held); !changed) return errs::Fail(changed.error());
  if (auto saved = store_->Save(); !saved) return errs::Fail(saved.error());
  return held.stateText();
}

// The keychain item of the master passphrase, looked up once (mu_ held).
keyring::Backend* App::keyringBackend() {
  if (!ring_) ring_ = keyring::Default();
  return ring_->get();
}

// The keychain's value of the master passphrase; nullopt when there is no
// keychain or the read fails (a failure is not reported).
std::optional<std::string> App::remembered() {
  auto* item = keyringBackend();
  if (item == nullptr) return std::nullopt;
  auto value = item->Get();
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The secrets store's passphrase callback, reached only while mu_ is held:
// the passphrase at hand, else for an existing file the keychain's (then
// cached), else errLocked.
errs::Result<std::string> App::askPassphrase(bool create) {
  switch (lock_.passphraseAsked(create)) {
    case Lock::Answer::passphrase:
      return lock_.passphrase();
    case Lock::Answer::keychain:
      if (lock_.keychainAnswered(remembered())) return lock_.passphrase();
      break;
    case Lock::Answer::locked:
      break;
  }
  return errs::Fail(errLocked);
}

App::Terminal::~Terminal() {
  std::lock_guard lock(app_.termMu_);
  app_.terminals_.erase(id_);
  app_.termCv_.notify_all();
}

std::unique_ptr<App::Terminal> App::openTerminal(std::function<void()> end) {
  std::lock_guard lock(termMu_);
  if (closing_) return nullptr;
  auto id = nextTerminal_++;
  terminals_.emplace(id, std::move(end));
  return std::unique_ptr<Terminal>(new Terminal(*this, id));
}

void App::shutdown() {
  std::map<std::uint64_t, std::function<void()>> open;
  {
    std::lock_guard lock(termMu_);
    if (closing_) return;
    closing_ = true;
    open = terminals_;
  }
  for (auto& [_, end] : open) end();
  {
    std::unique_lock lock(termMu_);
    termCv_.wait_for(lock, std::chrono::seconds(3), [&] { return terminals_.empty(); });
  }
  tunnels_->StopAll();
}

}  // namespace gui
