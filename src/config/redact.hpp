// Log lines never carry the secret part of a URL's user-info: a password
// becomes "****" ("https://user:****@host/"), and user-info without a password
// (a token) is masked whole ("https://****@host/"). The user-info is all of the
// netloc before its last "@", whatever characters it holds. Results returned
// to the caller are never changed; only what is written to the log.
#pragma once

#include "runtime/ref.hpp"

namespace pic::config {

// A URL inserted as a value, masked where urllib.parse.urlsplit finds its
// netloc (with a scheme or scheme-relative "//..."); the same object when there
// is nothing to hide. Non-str values are returned as given.
Object redact(const Object& url);

// format(e, "") of the exception for the {e} of a log message, with every
// netloc that follows a "//" in it masked.
Object error_text(const PyError& error);

}  // namespace pic::config
