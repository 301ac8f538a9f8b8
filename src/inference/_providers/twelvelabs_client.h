// The TwelveLabs API client's replies as our invokers read them.
#pragma once

#include "rt/py/object.h"

namespace inference::providers {

// The wire object under a reply record of our client, or an invalid handle for any
// other value.
nb::handle twelvelabs_reply_wire(nb::handle reply);

}  // namespace inference::providers
