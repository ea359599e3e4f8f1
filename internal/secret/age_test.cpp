/*
 * Tests the age code against public test vectors and by round trips. One test opens the scrypt
 * vectors through decrypt with their passphrase. The other feeds the remaining groups through
 * parseHeader, verifyMac and decryptPayload with each vector's own file key and names the outcome
 * the way the vectors do. The rest encrypt and decrypt across chunk boundaries and check that
 * wrong passphrases, tampering, truncation and out-of-range work factors are refused.
 */
#include "secret/age.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace age = secret::age;
namespace fs = std::filesystem;

namespace {

const fs::path vectorDir = fs::path(QUILLOT_SOURCE_DIR) / "internal/secret/testdata";

// One public test vector: "key: value" lines, a blank line, then the file
// (zlib-compressed when the "compressed" line says so).
struct Vector {
  std::string name;
  // Several lines may share a key; get answers one of its values, or an empty string when the key
  // is absent.
  std::multimap<std::string, std::string> meta;
  std::string file;
  std::string get(const std::string& k) const {
    auto it = meta.find(k);
    return it == meta.end() ? "" : it->second;
  }
};

// Inflates in 64 KiB steps, appending each step's output, until inflate stops returning Z_OK; any
// result other than Z_STREAM_END then fails the test.
std::string inflateAll(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

Vector readVector(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  Vector v;
  v.name = p.filename().string();
  // Metadata runs up to the first empty line, each line splitting at its first ": "; everything
  // after the blank line is the file.
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    auto colon = line.find(": ");
    v.meta.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  v.file = all.substr(pos);
  if (v.get("compressed") == "zlib") v.file = inflateAll(v.file);
  return v;
}

std::vector<Vector> vectors(std::string_view prefixOrEmpty) {
  std::vector<Vector> out;
  for (const auto& e : fs::directory_iterator(vectorDir)) {
    auto name = e.path().filename().string();
    // Only names without a dot are vectors; an empty prefix keeps them all, and sorting by name
    // fixes the run order.
    if (name.find('.') != std::string::npos) continue;
    if (!prefixOrEmpty.empty() && !name.starts_with(prefixOrEmpty)) continue;
    out.push_back(readVector(e.path()));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// Vectors give the payload as its lowercase hex SHA-256, the form sodium_bin2hex writes; the
// buffer leaves room for the terminating NUL.
std::string sha256hex(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

age::FileKey fileKey(const Vector& v) {
  age::FileKey k{};
  std::string hex = v.get("file key");
  EXPECT_EQ(sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr), 0) << v.name;
  return k;
}

// Runs a vector through the header parser, the MAC check and the payload
// stream with its given file key, and names the outcome the way the vectors do.
std::string outcomeWithFileKey(const Vector& v, std::string* payload) {
  auto h = age::parseHeader(v.file);
  if (!h) {
    EXPECT_TRUE(h.error().Is(age::errHeader)) << h.error().Text();
    return "header failure";
  }
  if (!age::verifyMac(*h, fileKey(v))) return "HMAC failure";
  auto p = age::decryptPayload(fileKey(v), std::string_view(v.file).substr(h->payloadOffset));
  if (!p) {
    if (p.error().Is(age::errHeader)) return "header failure";
    EXPECT_TRUE(p.error().Is(age::errPayload)) << p.error().Text();
    return "payload failure";
  }
  *payload = *p;
  return "success";
}

TEST(AgeVectors, OnlyTheGoodScryptFileOpens) {
  auto all = vectors("scrypt");
  // Requiring more than 20 vectors keeps a missing folder from passing the test vacuously.
  ASSERT_GT(all.size(), 20u);
  for (const auto& v : all) {
    SCOPED_TRACE(v.name);
    auto out = age::decrypt(v.file, v.get("passphrase"));
    // Only the vector named exactly "scrypt" is valid; every other one must fail, with its class
    // checked only for "no match" and "header failure".
    if (v.name == "scrypt") {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(sha256hex(*out), v.get("payload"));
      continue;
    }
    ASSERT_FALSE(out);
    std::string expect = v.get("expect");
    if (expect == "no match") {
      EXPECT_TRUE(out.error().Is(age::errNoMatch)) << out.error().Text();
    } else if (expect == "header failure") {
      EXPECT_TRUE(out.error().Is(age::errHeader)) << out.error().Text();
    }
  }
}

TEST(AgeVectors, HeaderMacAndStreamWithTheirFileKey) {
  int checked = 0;
  for (const char* prefix : {"stream_", "hmac_", "stanza_", "header_", "empty", "version_"}) {
    for (const auto& v : vectors(prefix)) {
      SCOPED_TRACE(v.name);
      std::string payload;
      EXPECT_EQ(outcomeWithFileKey(v, &payload), v.get("expect"));
      if (v.get("expect") == "success") {
        EXPECT_EQ(sha256hex(payload), v.get("payload"));
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
}

TEST(Age, RoundTripAcrossChunkBoundaries) {
  // 0 gives one tag-only chunk, 65536 one full final chunk, 65537 a full chunk plus a 1-byte final
  // one, 200000 three full chunks plus 3392 bytes; work factor 4 keeps scrypt cheap.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                        std::size_t{131072}, std::size_t{200000}}) {
    SCOPED_TRACE(n);
    std::string plain(n, '\0');
    randombytes_buf(plain.data(), plain.size());
    auto file = age::encrypt(plain, "pässword", 4);
    ASSERT_TRUE(file) << file.error().Text();
    auto back = age::decrypt(*file, "pässword");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, plain);
    // The header is the canonical scrypt one.
    EXPECT_TRUE(file->starts_with("age-encryption.org/v1\n-> scrypt "));
    auto h = age::parseHeader(*file);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->stanzas.size(), 1u);
    EXPECT_EQ(h->stanzas[0].args.at(2), "4");
  }
}

TEST(Age, RefusesWrongPassphraseTamperingAndHighWorkFactors) {
  auto file = age::encrypt("name: value\n", "right", 3);
  ASSERT_TRUE(file);

  auto wrong = age::decrypt(*file, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(age::errNoMatch));

  auto tooCostly = age::decrypt(*file, "right", 2);
  ASSERT_FALSE(tooCostly);
  EXPECT_TRUE(tooCostly.error().Is(age::errHeader));

  auto h = age::parseHeader(*file);
  ASSERT_TRUE(h);
  std::string headerFlip = *file;
  // Offset 34 is two characters into the salt's Base64. The flip either makes that Base64 invalid
  // or changes the salt, so the error class varies and only failure is checked.
  headerFlip[34] ^= 1;  // inside the salt
  EXPECT_FALSE(age::decrypt(headerFlip, "right"));

  std::string payloadFlip = *file;
  // Twenty bytes past the header is beyond the 16-byte nonce, inside the first chunk's ciphertext.
  payloadFlip[h->payloadOffset + 20] ^= 1;
  auto damaged = age::decrypt(payloadFlip, "right");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Is(age::errPayload)) << damaged.error().Text();

  std::string truncated = file->substr(0, file->size() - 1);
  auto cut = age::decrypt(truncated, "right");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(age::errPayload));

  EXPECT_FALSE(age::decrypt("", "right"));
}

TEST(Age, WritesNoFileThatCannotBeOpened) {
  // Values just outside 1 to 22 at both ends, plus one far outside; the error text must name the
  // refused value.
  for (int wf : {0, -1, 23, 30}) {
    auto file = age::encrypt("x", "p", wf);
    ASSERT_FALSE(file) << wf;
    EXPECT_NE(file.error().Text().find(std::to_string(wf)), std::string::npos) << file.error().Text();
  }
}

}  // namespace
