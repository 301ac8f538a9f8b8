// Log-safe error texts.
#pragma once

#include "rt/py/object.h"

namespace inference::exceptions {

// `text` with the user information, query and fragment of every URL in it removed, so
// no credential carried in a URL (a key in the query, a password) reaches a message or
// a debug record. Texts without such URLs come back as the very same object.
nb::object redact_urls(nb::handle text);

}  // namespace inference::exceptions
