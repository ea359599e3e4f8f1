// Seals a plain vault for the browser tests' sealed-vault fixture:
//   seal_vault <vault.yaml> <passphrase>
// writes the key file and the sealed vault beside it and removes the plain
// file. Cheap key-derivation parameters: a fixture, not a real vault.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atrest/atrest.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <vault.yaml> <passphrase>\n", argv[0]);
    return 2;
  }
  const std::string vault = argv[1];
  std::ifstream in(vault, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "read %s\n", vault.c_str());
    return 1;
  }
  auto key = atrest::CreateKeyfileForTest(store::KeyPath(vault), argv[2], atrest::Params{8192, 1, 1, {}});
  if (!key) {
    std::fprintf(stderr, "key file: %s\n", key.error().Text().c_str());
    return 1;
  }
  auto sealed = (*key)->SealToFile(store::EncPath(vault), atrest::labelVault,
                                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) {
    std::fprintf(stderr, "seal: %s\n", sealed.error().Text().c_str());
    return 1;
  }
  std::filesystem::remove(vault);
  return 0;
}
