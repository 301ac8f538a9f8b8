// Random identifiers shared by the modules of the package.
#pragma once

#include "rt/py/object.h"

namespace inference {

// A random (version 4) UUID in its canonical text form (36 lower-case characters).
nb::str uuid4_text();

}  // namespace inference
