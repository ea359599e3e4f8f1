/*
 * Keeps data encrypted at rest under one data key held by Key. Open reads a JSON key file and
 * checks its version and Argon2id parameters. It then derives a key-encrypting key from the
 * passphrase and opens the wrapped data key with it. Every blob, the wrapped data key included, is
 * nonce || ciphertext || tag from XChaCha20-Poly1305, with a label bound in as associated data, so
 * a blob opens only under the label it was sealed with. Key's Seal and Open and their file forms
 * then work under that key, and secret buffers are wiped with sodium_memzero once they are done
 * with.
 */
#include "atrest/atrest.h"

#include <argon2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sysx/base64.h"
#include "sysx/files.h"

namespace atrest {

// Open returns these sentinels as they are, so callers can tell a wrong passphrase or an absent
// key file from other failures. An unreadable key file returns its sentinel wrapped with the parse
// detail.
const errs::Error ErrWrongPassphrase = errs::Error::Sentinel("wrong passphrase");
const errs::Error ErrNoKeyfile = errs::Error::Sentinel("no keyfile");
const errs::Error ErrKeyfileUnreadable = errs::Error::Sentinel("keyfile is not readable");

namespace {

// Bound before every label in the associated data, so that our blobs can never
// be taken for another program's.
constexpr std::string_view context = "quillot.atrest.v1/";

constexpr size_t nonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t tagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr size_t keyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
// Salt is counted in bytes. Memory is counted in KiB, as Argon2 counts it, so 8192 is 8 MiB.
constexpr size_t minSalt = 16;
constexpr uint32_t minMemory = 8192;

// sodium_init must run before any random bytes or encryption. Each public entry point calls this
// first, and call_once makes it run a single time across threads.
void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) abort();  // the library cannot work at all
  });
}

// Example: label "x" gives the bytes of "quillot.atrest.v1/x".
Bytes aad(std::string_view label) {
  Bytes out(context.size() + label.size());
  std::copy(label.begin(), label.end(), std::copy(context.begin(), context.end(), out.begin()));
  return out;
}

// Empty buffers are skipped, because their data pointer may be null.
void zero(Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

errs::Result<> checkKey(const Bytes& key) {
  if (key.size() != keyLen)
    return errs::Fail(errs::Error(fmt::format("xchacha20poly1305: bad key length {}, want {}", key.size(), keyLen)));
  return {};
}

// The first nonceLen bytes get a fresh random nonce. The encryption writes ciphertext and tag
// right after it and reads the nonce from that same place. Example: 10 bytes of plaintext give 24
// + 10 + 16 = 50 bytes.
Bytes sealWith(const Bytes& key, std::string_view label, std::span<const uint8_t> plaintext) {
  Bytes out(nonceLen + plaintext.size() + tagLen);
  randombytes_buf(out.data(), nonceLen);
  const Bytes ad = aad(label);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonceLen, &clen, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, out.data(), key.data());
  return out;
}

// Opens blob (nonce || ciphertext || tag); false when it does not open.
bool openWith(const Bytes& key, std::string_view label, std::span<const uint8_t> blob, Bytes& out) {
  // A blob shorter than a nonce plus a tag cannot be valid. This check also keeps the size
  // arithmetic below from wrapping.
  if (blob.size() < nonceLen + tagLen) return false;
  const Bytes ad = aad(label);
  // Sized for the largest possible plaintext, then trimmed to the length decryption reports.
  out.resize(blob.size() - nonceLen - tagLen);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, blob.data() + nonceLen,
                                                 blob.size() - nonceLen, ad.data(), ad.size(), blob.data(),
                                                 key.data()) != 0) {
    // A failed open may already have written into out, so it is wiped before being emptied.
    zero(out);
    out.clear();
    return false;
  }
  out.resize(mlen);
  return true;
}

// Half of the machine's memory in KiB: Argon2id asking for more would hang
// the process or get it killed.
uint64_t memoryCeilingKiB() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  // When the memory size cannot be learned, the ceiling is the largest uint32, so no Memory value
  // read from a key file is refused.
  if (pages <= 0 || size <= 0) return std::numeric_limits<uint32_t>::max();
  // Example: 4194304 pages of 4096 bytes make 16777216 KiB, so the ceiling is 8388608 KiB.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 1024 / 2;
}

errs::Result<> checkMachine(const Params& p) {
  const uint64_t ceiling = memoryCeilingKiB();
  if (p.Memory > ceiling)
    return errs::Fail(errs::Error(fmt::format("argon2 memory {} KiB is more than this machine can give ({} KiB)",
                                              p.Memory, ceiling)));
  return {};
}

// Runs Argon2id over the file's time, memory, lanes and salt to get the 32-byte key-encrypting
// key. The output depends on the lane count but not on the thread count, so threads may follow the
// machine.
errs::Result<Bytes> derive(std::string_view passphrase, const Params& p) {
  Bytes kek(keyLen);
  // The lanes are the file's; the threads that fill them follow the machine.
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  argon2_context ctx{};
  ctx.out = kek.data();
  ctx.outlen = static_cast<uint32_t>(kek.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(passphrase.data()));
  ctx.pwdlen = static_cast<uint32_t>(passphrase.size());
  ctx.salt = const_cast<uint8_t*>(p.Salt.data());
  ctx.saltlen = static_cast<uint32_t>(p.Salt.size());
  ctx.t_cost = p.Time;
  ctx.m_cost = p.Memory;
  ctx.lanes = p.Threads;
  // Example: Threads 4 on a 2-CPU machine gives 4 lanes filled by 2 threads. When the CPU count is
  // unknown, one thread is used.
  ctx.threads = std::min<uint32_t>(p.Threads, cpus > 0 ? static_cast<uint32_t>(cpus) : 1);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // A failed run may leave partial output, which is wiped.
    zero(kek);
    return errs::Fail(errs::Error(fmt::format("argon2id: {}", argon2_error_message(rc))));
  }
  return kek;
}

errs::Result<Bytes> unwrap(const Bytes& wrapped, std::string_view passphrase, const Params& p) {
  // A blob too short to hold a nonce is reported as a wrong passphrase without spending time in
  // Argon2.
  if (wrapped.size() < nonceLen) return errs::Fail(ErrWrongPassphrase);
  auto kek = derive(passphrase, p);
  if (!kek) return errs::Fail(kek.error());
  Bytes dek;
  const bool ok = openWith(*kek, labelDataKey, wrapped, dek);
  zero(*kek);
  // Any failure to open, whether from the passphrase or a damaged blob, reads as a wrong
  // passphrase. The key-encrypting key has already been wiped either way.
  if (!ok) return errs::Fail(ErrWrongPassphrase);
  return dek;
}

// At most maxFileBytes are read.
errs::Result<Bytes> readFile(const std::string& path) { return sysx::ReadBytes(path, maxFileBytes); }

// Writes through path + ".tmp", forced to disk before the rename. A link or
// file planted under the temporary name is removed first, and the new file is
// created exclusively, so the write can never land elsewhere.
errs::Result<> writeAtomic(const std::string& path, std::span<const uint8_t> data) {
  // The parent folders are created before the replacement.
  if (auto r = sysx::MakeFolders(sysx::ParentOf(path)); !r) return r;
  return sysx::ReplaceFile(path, data, sysx::TempName::TargetPlus(".tmp"));
}

// JSON reading of the key file: numbers must fit their fields, texts must be
// standard Base64; unknown members are ignored and missing ones read as zero.
struct Unreadable {
  std::string why;
};

// Example: threads 300 exceeds uint8's 255 and throws. A memory of -1 is below uint32's minimum of
// 0 and throws. 1.5 is not an integer and throws.
template <class T>
T number(const nlohmann::json& j, const char* name) {
  if (!j.is_number_integer() && !j.is_number_unsigned())
    throw Unreadable{fmt::format("{} is not an integer", name)};
  // Values beyond int64's range arrive as unsigned and are compared as uint64.
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      throw Unreadable{fmt::format("{} {} does not fit", name, v)};
    return static_cast<T>(v);
  }
  const int64_t v = j.get<int64_t>();
  // Only positive values are widened to uint64, so a negative never turns into a huge number here.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    throw Unreadable{fmt::format("{} {} does not fit", name, v)};
  return static_cast<T>(v);
}

Bytes base64(const nlohmann::json& j, const char* name) {
  // A null member reads as empty, like a missing one.
  if (j.is_null()) return {};
  if (!j.is_string()) throw Unreadable{fmt::format("{} is not text", name)};
  auto out = sysx::FromBase64Bytes(j.get_ref<const std::string&>());
  if (!out) throw Unreadable{fmt::format("{} is not valid Base64", name)};
  return std::move(*out);
}

// JSON syntax and type errors and the Unreadable cases all end up as ErrKeyfileUnreadable with
// their detail. Only the shapes of the values are checked here; their ranges are checked by Open.
errs::Result<keyfile> parseKeyfile(const Bytes& data) {
  keyfile kf;
  try {
    const auto j = nlohmann::json::parse(data.begin(), data.end());
    if (!j.is_object()) throw Unreadable{"the document is not an object"};
    // A missing or null version stays zero, which Open refuses as unsupported.
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) kf.Version = number<int64_t>(*it, "version");
    if (auto it = j.find("kdf"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw Unreadable{"kdf is not an object"};
      const auto& k = *it;
      if (auto m = k.find("memory"); m != k.end() && !m->is_null()) kf.Params.Memory = number<uint32_t>(*m, "memory");
      if (auto m = k.find("time"); m != k.end() && !m->is_null()) kf.Params.Time = number<uint32_t>(*m, "time");
      if (auto m = k.find("threads"); m != k.end() && !m->is_null())
        kf.Params.Threads = number<uint8_t>(*m, "threads");
      // A null salt is accepted here as empty; validate later rejects it for its length.
      if (auto m = k.find("salt"); m != k.end()) kf.Params.Salt = base64(*m, "salt");
    }
    if (auto it = j.find("wrapped_dek"); it != j.end()) kf.Wrapped = base64(*it, "wrapped_dek");
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(ErrKeyfileUnreadable.Wrap(fmt::format("{}: {}", ErrKeyfileUnreadable.Text(), e.what())));
  } catch (const Unreadable& u) {
    return errs::Fail(ErrKeyfileUnreadable.Wrap(fmt::format("{}: {}", ErrKeyfileUnreadable.Text(), u.why)));
  }
  return kf;
}

}  // namespace

// The data key is wiped when the Key is destroyed.
Key::~Key() { zero(dek_); }

// Example: Memory 4096 fails as too low, and a 12-byte salt fails with "salt is 12 bytes, want
// 16".
errs::Result<> Params::validate() const {
  if (Memory < minMemory) return errs::Fail(errs::Error(fmt::format("argon2 memory {} KiB is too low", Memory)));
  if (Time == 0) return errs::Fail(errs::Error("argon2 time must be at least 1"));
  if (Threads == 0) return errs::Fail(errs::Error("argon2 threads must be at least 1"));
  if (Salt.size() < minSalt)
    return errs::Fail(errs::Error(fmt::format("salt is {} bytes, want {}", Salt.size(), minSalt)));
  return {};
}

errs::Result<Bytes> Key::Seal(std::string_view label, std::span<const uint8_t> plaintext) const {
  initSodium();
  // A key made by KeyForTest can have any length, so the length is checked on each use.
  if (auto r = checkKey(dek_); !r) return errs::Fail(r.error());
  return sealWith(dek_, label, plaintext);
}

errs::Result<Bytes> Key::Open(std::string_view label, std::span<const uint8_t> blob) const {
  initSodium();
  // A blob shorter than a nonce gets its own message. One long enough for a nonce but not for a
  // tag fails in openWith instead.
  if (blob.size() < nonceLen) return errs::Fail(errs::Error("encrypted file is truncated"));
  if (auto r = checkKey(dek_); !r) return errs::Fail(r.error());
  Bytes out;
  if (!openWith(dek_, label, blob, out))
    return errs::Fail(errs::Error("encrypted file does not open: it is corrupt, or belongs to another vault"));
  return out;
}

// The blob is written only when sealing succeeded.
errs::Result<> Key::SealToFile(const std::string& path, std::string_view label,
                               std::span<const uint8_t> plaintext) const {
  auto blob = Seal(label, plaintext);
  if (!blob) return errs::Fail(blob.error());
  return writeAtomic(path, *blob);
}

errs::Result<Bytes> Key::OpenFile(const std::string& path, std::string_view label) const {
  auto data = readFile(path);
  if (!data) return errs::Fail(data.error());
  return Open(label, *data);
}

// The cheap checks come first: reading, parsing, version, parameters and the machine's memory are
// all settled before Argon2 runs. A bad file therefore never costs a key derivation or an
// oversized allocation.
errs::Result<KeyPtr> Open(const std::string& path, std::string_view passphrase) {
  initSodium();
  auto data = readFile(path);
  if (!data) {
    // A missing file becomes ErrNoKeyfile, and other read errors pass through.
    if (data.error().Is(std::errc::no_such_file_or_directory)) return errs::Fail(ErrNoKeyfile);
    return errs::Fail(data.error());
  }
  auto kf = parseKeyfile(*data);
  if (!kf) return errs::Fail(kf.error());
  if (kf->Version != 1)
    return errs::Fail(errs::Error(fmt::format("keyfile version {} is not supported by this build", kf->Version)));
  if (auto r = kf->Params.validate(); !r) return errs::Fail(errs::Errorf("keyfile parameters: {}", r.error()));
  if (auto r = checkMachine(kf->Params); !r) return errs::Fail(errs::Errorf("keyfile parameters: {}", r.error()));
  auto dek = unwrap(kf->Wrapped, passphrase, kf->Params);
  if (!dek) return errs::Fail(dek.error());
  // The wrapped key opened but is not 32 bytes long, so it is wiped and refused.
  if (dek->size() != keyLen) {
    const size_t n = dek->size();
    zero(*dek);
    return errs::Fail(errs::Error(fmt::format("keyfile data key is {} bytes, want {}", n, keyLen)));
  }
  // The new Key takes the data key, the path and the parsed file.
  auto key = std::shared_ptr<Key>(new Key());
  key->dek_ = std::move(*dek);
  key->path_ = path;
  key->kf_ = std::move(*kf);
  return KeyPtr(std::move(key));
}

// Any successful stat counts, whatever the file type. Any error, including a lack of permission,
// reads as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// No key file or path stands behind this Key, and the length of dek is checked only when it seals
// or opens.
KeyPtr KeyForTest(Bytes dek) {
  auto key = std::shared_ptr<Key>(new Key());
  key->dek_ = std::move(dek);
  return key;
}

errs::Result<KeyPtr> CreateKeyfileForTest(const std::string& path, std::string_view passphrase, Params params) {
  initSodium();
  // An empty salt is replaced by 16 random bytes. A salt that was given is kept and must pass
  // validate.
  if (params.Salt.empty()) {
    params.Salt.resize(minSalt);
    randombytes_buf(params.Salt.data(), params.Salt.size());
  }
  // Unlike Open, this makes no check against the machine's memory.
  if (auto r = params.validate(); !r) return errs::Fail(r.error());
  Bytes dek(keyLen);
  randombytes_buf(dek.data(), dek.size());
  auto kek = derive(passphrase, params);
  if (!kek) return errs::Fail(kek.error());
  // The data key is wrapped under labelDataKey, the same label unwrap opens it with.
  const Bytes wrapped = sealWith(*kek, labelDataKey, dek);
  zero(*kek);
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["kdf"] = {{"memory", params.Memory},
              {"time", params.Time},
              {"threads", params.Threads},
              {"salt", sysx::ToBase64(params.Salt)}};
  j["wrapped_dek"] = sysx::ToBase64(wrapped);
  // Written with the members in the order set above, a two-space indent and a final newline.
  // parseKeyfile reads them back by name.
  const std::string text = j.dump(2) + "\n";
  if (auto r = writeAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !r)
    return errs::Fail(r.error());
  auto key = std::shared_ptr<Key>(new Key());
  key->dek_ = std::move(dek);
  key->path_ = path;
  // Filled in the order Version, Params, Wrapped, with the same values the written file holds.
  key->kf_ = keyfile{1, std::move(params), wrapped};
  return KeyPtr(std::move(key));
}

}  // namespace atrest
