// Log lines never carry the secret part of a URL's user-info: a password
// becomes "****" ("https://user:****@host/"), and user-info without a password
// (a token) is masked whole ("https://****@host/"). Results returned to the
// caller are never changed; only what is written to the log.
#pragma once

#include "runtime/ref.hpp"

namespace pic::config {

// The URL (or any text holding URLs) with every user-info masked; the same
// object when there is nothing to hide. Non-str values are returned as given.
Object redact(const Object& text);

// format(e, "") of the exception, redacted, for the {e} of a log message.
Object error_text(const PyError& error);

}  // namespace pic::config
