#pragma once

#include <string_view>

#include "base/error.h"

namespace halvex::crypto {

// An Error "<what>: <OpenSSL's reason>" built from this thread's OpenSSL error queue, which it empties.
// Call ERR_clear_error() before the operation so that the reason is the operation's own.
Error OpenSSLError(std::string_view what);

}  // namespace halvex::crypto
