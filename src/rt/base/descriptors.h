// The process running out of file descriptors, as the client words it: a socket that
// cannot be opened for want of one is the client's own resource limit, not the network's.
#pragma once

#include <optional>
#include <string>

namespace rt::base {

// For EMFILE and ENFILE, what ran out: "the process reached its limit of open file
// descriptors (Too many open files: 256 open in this process, RLIMIT_NOFILE 256)", the
// count read from /proc/self/fd at the call; for any other errno, nothing.
std::optional<std::string> descriptors_exhausted(int error_number);

}  // namespace rt::base
