// Key files made by ssh-keygen for the tests of this folder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshkey/wire.h"
#include "support/sshd.h"
#include "sysx/base64.h"

namespace sshkey::testing {

struct MadeKey {
  std::filesystem::path path;
  std::string text;        // the private key file
  std::string publicLine;  // the .pub file's line, without its line feed
};

// ssh-keygen -q -f dir/name -N passphrase -C test <args...>.
inline MadeKey keygen(const std::filesystem::path& dir, const std::string& name, const std::string& passphrase,
                      std::vector<std::string> args) {
  MadeKey k{dir / name, {}, {}};
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", k.path.string(), "-N", passphrase, "-C", "test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  k.text = testsupport::ReadFile(k.path);
  k.publicLine = testsupport::ReadFile(k.path.string() + ".pub");
  while (!k.publicLine.empty() && k.publicLine.back() == '\n') k.publicLine.pop_back();
  return k;
}

// The private key file at path written anew by `openssl pkcs8 -topk8`
// under the passphrase, with the given options (say "-iter", "1000").
inline std::string pkcs8(const std::filesystem::path& path, const std::string& passphrase,
                         std::vector<std::string> options) {
  const std::string out = path.string() + ".p8";
  std::vector<std::string> argv = {"openssl", "pkcs8", "-topk8",  "-in", path.string(),
                                   "-out",    out,     "-passout", "env:TEST_KEY_PASSPHRASE"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto r = testsupport::RunProgram(argv, {"TEST_KEY_PASSPHRASE=" + passphrase});
  EXPECT_EQ(r.status, 0) << r.output;
  return testsupport::ReadFile(out);
}

// A PEM block of that label whose body is no key at all.
inline std::string malformedBlock(const std::string& label) {
  return "-----BEGIN " + label + "-----\nAAAA\n-----END " + label + "-----\n";
}

// A PKCS#8 key whose passphrase check would take the given PBKDF2
// iterations: only the header is real (its work is never done here).
inline std::string pkcs8WithIterations(int iterations) {
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  X509_ALGOR* alg = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, salt, sizeof salt, nullptr, NID_hmacWithSHA256);
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* slot = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_getm(sig, &slot, &digest);
  X509_ALGOR_copy(slot, alg);
  X509_ALGOR_free(alg);
  ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8(bio, sig);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_SIG_free(sig);
  return out;
}

// An OpenSSH key file whose clear header asks for that many bcrypt rounds
// (the rest is as it was: only the header is real).
inline std::string withRounds(const std::string& pem, uint32_t rounds) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  std::string b64;
  for (char c : pem.substr(begin.size(), pem.size() - begin.size() - end.size()))
    if (c != '\n') b64.push_back(c);
  const std::string bin = sysx::FromBase64(b64).value();
  sshkey::WireReader r(bin);
  EXPECT_TRUE(r.expect(std::string_view("openssh-key-v1\0", 15)));
  const std::string cipher(*r.string()), kdf(*r.string());
  sshkey::WireReader opts(*r.string());
  const std::string salt(*opts.string());
  sshkey::WireWriter o, w;
  o.string(salt);
  o.u32(rounds);
  w.raw(std::string_view("openssh-key-v1\0", 15));
  w.string(cipher);
  w.string(kdf);
  w.string(o.bytes());
  w.raw(r.rest());
  std::string out = begin;
  const std::string enc = sysx::ToBase64(w.bytes());
  for (size_t i = 0; i < enc.size(); i += 70) out += enc.substr(i, 70) + "\n";
  return out + end;
}

// What f gives, or nothing when it has not returned within a minute; it is
// then left running on a thread of its own until the process ends, so f
// must own all that it uses.
template <class T>
std::optional<T> withinAMinute(std::function<T()> f) {
  std::packaged_task<T()> task(std::move(f));
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    worker.detach();
    return std::nullopt;
  }
  // Joined, so that what the thread leaves to its end (OpenSSL's state of
  // the thread) is freed before the process ends.
  worker.join();
  return done.get();
}

}  // namespace sshkey::testing
