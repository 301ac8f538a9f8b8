#include "rt/base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace rt::base {
namespace {

// The descriptors open in this process, or none when the folder cannot be opened (it
// takes a descriptor of its own, which an exhausted process may not have).
std::optional<long> open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  long count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the folder's own
}

}  // namespace

std::optional<std::string> descriptors_exhausted(int error_number) {
  if (error_number != EMFILE && error_number != ENFILE) return std::nullopt;
  rlimit limit{};
  bool limited = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  std::optional<long> open = open_descriptors();
  // EMFILE: no number below the limit is free, so at least that many are open.
  if (!open && error_number == EMFILE && limited) open = static_cast<long>(limit.rlim_cur);
  std::string text = error_number == EMFILE ? "the process reached its limit of open file descriptors ("
                                            : "the system reached its limit of open files (";
  text += std::strerror(error_number);
  if (open) text += ": " + std::to_string(*open) + " open in this process";
  if (limited) text += std::string(open ? "," : ":") + " RLIMIT_NOFILE " + std::to_string(limit.rlim_cur);
  return text + ")";
}

}  // namespace rt::base
