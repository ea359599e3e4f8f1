// OpenSSL's failures as errors of this module.
#pragma once

#include <string_view>

#include "errs/error.h"

namespace sshkey {

// "<what>: <OpenSSL's first queued reason>" ("<what> failed" when OpenSSL
// queued none); OpenSSL's queue is emptied.
errs::Error opensslError(std::string_view what);

}  // namespace sshkey
