// Encryption at rest: the vault's key file and blobs sealed with its data key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace atrest {

using Bytes = std::vector<uint8_t>;

// A key file or sealed file larger than this is refused: room for the largest
// vault and the seal around it.
inline constexpr size_t maxFileBytes = (64 << 20) + 4096;

// Fixed failures, tested by identity.
extern const errs::Error ErrWrongPassphrase;  // "wrong passphrase"
extern const errs::Error ErrNoKeyfile;        // "no keyfile"
// Wrapped by every failure to read the key file as a document ("keyfile is
// not readable: ..."), whatever the parser said.
extern const errs::Error ErrKeyfileUnreadable;  // "keyfile is not readable"

// Labels that bind a sealed blob to its use.
inline constexpr std::string_view labelDataKey = "data-key";
inline constexpr std::string_view labelVault = "vault";
inline constexpr std::string_view labelHistory = "history";
inline constexpr std::string_view labelSessionLog = "session-log";

// Argon2id parameters of the key file ("kdf").
struct Params {
  uint32_t Memory = 0;  // KiB
  uint32_t Time = 0;
  uint8_t Threads = 0;
  Bytes Salt;

  errs::Result<> validate() const;
};

// The key file document.
struct keyfile {
  int64_t Version = 0;
  atrest::Params Params;
  Bytes Wrapped;
};

// The unwrapped data key. Made only by Open; never changed afterwards, so it
// may be shared between threads.
class Key {
 public:
  errs::Result<Bytes> Seal(std::string_view label, std::span<const uint8_t> plaintext) const;
  errs::Result<Bytes> Open(std::string_view label, std::span<const uint8_t> blob) const;
  errs::Result<> SealToFile(const std::string& path, std::string_view label, std::span<const uint8_t> plaintext) const;
  errs::Result<Bytes> OpenFile(const std::string& path, std::string_view label) const;

  const std::string& path() const { return path_; }

  // The data key is overwritten with zeros when the last holder lets go.
  ~Key();

 private:
  friend errs::Result<std::shared_ptr<const Key>> Open(const std::string& path, std::string_view passphrase);
  friend std::shared_ptr<const Key> KeyForTest(Bytes dek);
  friend errs::Result<std::shared_ptr<const Key>> CreateKeyfileForTest(const std::string& path,
                                                                       std::string_view passphrase, Params params);
  Bytes dek_;
  std::string path_;
  keyfile kf_;
};

using KeyPtr = std::shared_ptr<const Key>;

// Reads the key file at path and unwraps its data key with the passphrase.
errs::Result<KeyPtr> Open(const std::string& path, std::string_view passphrase);

// True when the file's status can be read.
bool Exists(const std::string& path);

// A key over a given data key, for tests of the code that seals with it.
KeyPtr KeyForTest(Bytes dek);

// Writes a key file for the passphrase with a fresh data key and returns it.
// Nothing in the program makes key files; tests and tools do.
errs::Result<KeyPtr> CreateKeyfileForTest(const std::string& path, std::string_view passphrase, Params params);

}  // namespace atrest
