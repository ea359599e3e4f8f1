// Makes and reads the encrypted files of a vault folder for the API tests,
// with the project's own key-file and secrets-file code (the program never
// creates a key file):
//
//   api_fixture seal <vault path> <passphrase>      the YAML on standard input
//                                                   sealed as <vault>.enc, with
//                                                   a new key file <vault>.key
//   api_fixture open <vault path> <passphrase>      prints the sealed vault
//   api_fixture secrets <path> <passphrase> name=value...
//                                                   a secrets file (low work factor)
//   api_fixture reveal <path> <passphrase>          prints "name=value" lines
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "secret/secret.h"
#include "store/store.h"

namespace {

int fail(const std::string& what) {
  std::cerr << "api_fixture: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return fail("usage: seal|open|secrets|reveal <path> <passphrase> ...");
  const std::string& cmd = args[0];
  const std::string& path = args[1];
  const std::string& pass = args[2];

  if (cmd == "seal") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // Small Argon2 parameters: the tests open the vault many times.
    auto key = atrest::CreateKeyfileForTest(store::KeyPath(path), pass, atrest::Params{8192, 1, 1, {}});
    if (!key) return fail(key.error().Text());
    auto sealed = (*key)->SealToFile(store::EncPath(path), atrest::labelVault,
                                     std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!sealed) return fail(sealed.error().Text());
    return 0;
  }
  if (cmd == "open") {
    auto key = atrest::Open(store::KeyPath(path), pass);
    if (!key) return fail(key.error().Text());
    auto text = (*key)->OpenFile(store::EncPath(path), atrest::labelVault);
    if (!text) return fail(text.error().Text());
    std::cout << std::string(text->begin(), text->end());
    return 0;
  }
  auto secrets = secret::New(path, [&](bool) -> errs::Result<std::string> { return pass; });
  if (cmd == "secrets") {
    secrets.WorkFactor = 10;
    for (std::size_t i = 3; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      if (eq == std::string::npos) return fail("not name=value: " + args[i]);
      if (auto r = secrets.Set(args[i].substr(0, eq), args[i].substr(eq + 1)); !r) return fail(r.error().Text());
    }
    if (auto r = secrets.Save(); !r) return fail(r.error().Text());
    return 0;
  }
  if (cmd == "reveal") {
    auto names = secrets.Refs();
    if (!names) return fail(names.error().Text());
    for (const auto& n : *names) std::cout << n << "=" << secrets.Get(n).value() << "\n";
    return 0;
  }
  return fail("unknown command " + cmd);
}
