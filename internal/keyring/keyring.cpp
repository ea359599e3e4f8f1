#include "keyring/keyring.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "keyring/run.h"
#include "sysx/proc.h"

namespace keyring {

const errs::Error ErrNotFound = errs::Error::Sentinel("not in keyring");

namespace {

constexpr std::string_view service = "quillot";
constexpr int statusNotFound = 44;

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One argument of an interactive-mode command line, in double quotes with
// backslash escapes.
std::string quoteArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The tool prints a value that holds a byte outside printable ASCII as
// hexadecimal. Gives the decoded bytes when text could be that form.
std::optional<std::string> hexForm(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string bin(text.size() / 2, '\0');
  std::size_t n = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(), text.size(), nullptr, &n,
                     nullptr) != 0 ||
      n != bin.size())
    return std::nullopt;
  if (std::all_of(bin.begin(), bin.end(), [](char c) { return printable(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return bin;
}

class MacKeychain final : public Backend {
 public:
  MacKeychain(std::string account, std::string program) : account_(std::move(account)), program_(std::move(program)) {}

  errs::Result<void> Delete() const override {
    auto r = detail::run(program_, {"delete-generic-password", "-s", std::string(service), "-a", account_}, {}, false);
    if (!r.failure) return {};
    if (r.exitStatus == statusNotFound) return errs::Fail(ErrNotFound);
    return errs::Fail(errs::Errorf("keychain: {}", *r.failure));
  }

  errs::Result<std::string> Get() const override {
    auto r = detail::run(program_, {"find-generic-password", "-s", std::string(service), "-a", account_, "-w"}, {},
                         true);
    if (r.failure) {
      sodium_memzero(r.out.data(), r.out.size());
      if (r.exitStatus == statusNotFound) return errs::Fail(ErrNotFound);
      return errs::Fail(errs::Errorf("keychain: {}", *r.failure));
    }
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    auto bin = hexForm(r.out);
    if (!bin) return std::move(r.out);
    // A printable value made only of hex digits (a digest, a number) looks
    // the same; the attribute listing tells the two apart ("0x..." for the
    // hexadecimal form, a quoted text otherwise).
    auto g = detail::run(program_, {"find-generic-password", "-s", std::string(service), "-a", account_, "-g"}, {},
                         false);
    bool hex = g.err.find("password: 0x") != std::string::npos;
    sodium_memzero(g.err.data(), g.err.size());
    if (g.failure) {
      sodium_memzero(r.out.data(), r.out.size());
      sodium_memzero(bin->data(), bin->size());
      if (g.exitStatus == statusNotFound) return errs::Fail(ErrNotFound);
      return errs::Fail(errs::Errorf("keychain: {}", *g.failure));
    }
    if (hex) {
      sodium_memzero(r.out.data(), r.out.size());
      while (!bin->empty() && bin->back() == '\n') bin->pop_back();
      return std::move(*bin);
    }
    sodium_memzero(bin->data(), bin->size());
    return std::move(r.out);
  }

  std::string Name() const override { return "macOS Keychain"; }

  errs::Result<void> Set(std::string_view value) const override {
    // The value goes to the tool's interactive mode on standard input, one
    // command per line, so it never shows in the process list.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
      return errs::Fail(errs::Error("keychain: the value holds a line break or NUL byte"));
    std::string line = fmt::format("add-generic-password -s {} -a {} -U -w {} -l {}\n", quoteArg(service),
                                   quoteArg(account_), quoteArg(value), quoteArg(service));
    auto r = detail::run(program_, {"-i"}, line, false);
    sodium_memzero(line.data(), line.size());
    if (r.failure) return errs::Fail(errs::Errorf("keychain: {}", trimSpace(r.err)));
    return {};
  }

 private:
  std::string account_;
  std::string program_;
};

}  // namespace

std::unique_ptr<Backend> Named(std::string_view account) {
  auto program = sysx::LookPath("security");
  if (!program) return nullptr;
  return std::make_unique<MacKeychain>(std::string(account), std::move(*program));
}

std::unique_ptr<Backend> Default() { return Named("master-passphrase"); }

}  // namespace keyring
