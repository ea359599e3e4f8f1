#include "sshkey/openssl_error.h"

#include <openssl/err.h>

namespace sshkey {

errs::Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errs::Error(fmt::format("{} failed", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errs::Error(fmt::format("{}: {}", what, buf));
}

}  // namespace sshkey
