// What is written never carries the secret part of a URL's user-info: a password
// becomes "****" ("https://user:****@host/"), and user-info without a password
// (a token) is masked whole ("https://****@host/"). The user-info is all of the
// netloc before its last "@", whatever characters it holds. Results returned
// to the caller are never changed; only what is written (the log lines here,
// and the command line's output through the module quorvel_master._native).
#pragma once

#include "runtime/ref.hpp"

namespace pic::config {

// A URL inserted as a value, masked where urllib.parse.urlsplit finds its
// netloc (with a scheme or scheme-relative "//..."); the same object when there
// is nothing to hide. Non-str values are returned as given.
Object redact(const Object& url);

// Free text (an exception's text, say): every "//" starts a netloc, which runs
// to the next '/', '?' or '#', whether a scheme precedes it or not.
Object redact_text(const Object& text);

// A string someone gave as an index URL: secret-bearing even when urlsplit
// finds no netloc in it ("https:/u:p@h", "u:p@h", "https:///u:p@h"). Its
// authority-like part (after a "scheme:" followed by slashes, else after any
// leading slashes, else from the start) is masked before its last '@'; the rest
// is searched as free text. Where urlsplit finds a netloc with a user-info,
// this is exactly redact.
Object redact_given_url(const Object& url);

// format(e, "") of the exception for the {e} of a log message, masked as free text.
Object error_text(const PyError& error);

}  // namespace pic::config
