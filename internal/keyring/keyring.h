// Keychain items: small secrets kept in the user's default keychain as
// generic-password items under the service "quillot", one per account,
// reached through the `security` command-line tool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace keyring {

// "not in keyring": Get or Delete of an item that does not exist.
extern const errs::Error ErrNotFound;

// One keychain item.
class Backend {
 public:
  virtual ~Backend() = default;
  // Removes the item.
  virtual errs::Result<void> Delete() const = 0;
  // The item's secret value.
  virtual errs::Result<std::string> Get() const = 0;
  // The backend's display name.
  virtual std::string Name() const = 0;
  // Creates the item, or replaces its value.
  virtual errs::Result<void> Set(std::string_view value) const = 0;
};

// The item for account, or nullptr when the `security` tool is not found on
// an absolute entry of PATH (no keychain: nothing is read or remembered).
std::unique_ptr<Backend> Named(std::string_view account);

// The item holding the master passphrase.
std::unique_ptr<Backend> Default();

}  // namespace keyring
