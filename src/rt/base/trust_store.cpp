/*
 * Picks a client's certificate store from its own setting or the environment and tests at once
 * whether it can be read. The first source that is set decides, even when its path is unusable:
 * the problem is recorded in the result and no later source is tried.
 */
#include "rt/base/trust_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rt::base {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// What is wrong with the file or folder at `path`, as one line; "" when it can be read.
std::string check(const std::string& path, bool folder) {
  struct stat st;
  int error = stat(path.c_str(), &st) != 0 ? errno : 0;
  if (!error && S_ISDIR(st.st_mode) != folder) return folder ? "is not a folder" : "is a folder, not a file";
  // A folder needs search permission as well as read, since the files in it are opened by name.
  if (!error && access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) error = errno;
  return error ? std::string("cannot be read: ") + std::strerror(error) : std::string();
}

// The path is kept even with a problem, so system() stays false.
TrustStore named(std::string path, bool folder, const char* variable) {
  TrustStore t;
  t.variable = variable ? variable : "";
  std::string problem = check(path, folder);
  if (!problem.empty())
    t.problem = (variable ? std::string(variable) + " names " + path + ", which "
                          : "The file of trusted certificates " + path + " ") +
                problem;
  (folder ? t.dir : t.file) = std::move(path);
  return t;
}

}  // namespace

TrustStore trust_store(const std::string& ca_file, const char* own_variable) {
  if (!ca_file.empty()) return named(ca_file, false, nullptr);
  if (own_variable)
    if (const char* path = env(own_variable)) return named(path, false, own_variable);
  if (const char* path = env("SSL_CERT_FILE")) return named(path, false, "SSL_CERT_FILE");
  if (const char* path = env("SSL_CERT_DIR")) return named(path, true, "SSL_CERT_DIR");
  // Both paths are empty, which system() reports as the system's store.
  return {};
}

}  // namespace rt::base
