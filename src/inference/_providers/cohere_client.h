// The Cohere API client's reply as our invokers read it.
#pragma once

#include "rt/py/object.h"

namespace inference::providers {

// The wire object of an `embed` reply of our client, or an invalid object for any other
// value.
nb::object cohere_reply_wire(nb::handle reply);

}  // namespace inference::providers
