// Whole-file reads that fail with the host's own operating-system errors.
#pragma once

#include <string>

#include "rt/py/object.h"

namespace rt::py {

// The file name of the text `path` in the file system's encoding. Raises TypeError for
// a non-text and ValueError for an embedded NUL, as the host's `open` does.
std::string fs_path(nb::handle path);

// Reads the whole file at `file` into `out` without touching Python (so it can run
// without the interpreter lock). Returns 0 or the errno of the failure.
int read_whole_file(const std::string& file, std::string& out);

// Raises the OSError subclass that the host gives for `err`, naming `path`.
[[noreturn]] void raise_os_error(int err, nb::handle path);

// The content of the file at `path` (a text), read with the interpreter lock released.
nb::bytes read_file(nb::handle path);

}  // namespace rt::py
