// Whole-file reads that fail with the host's own operating-system errors.
#pragma once

#include "rt/py/object.h"

namespace rt::py {

// The content of the file at `path` (a text), read without the interpreter lock.
// Raises OSError (FileNotFoundError, IsADirectoryError, ...) naming the path.
nb::bytes read_file(nb::handle path);

}  // namespace rt::py
