#include "rt/py/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rt::py {

nb::bytes read_file(nb::handle path) {
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  std::string file(PyBytes_AS_STRING(encoded.ptr()),
                   static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  if (file.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  std::string content;
  int err = 0;
  {
    nb::gil_scoped_release release;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        err = EISDIR;
      } else {
        if (st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
        char buf[1 << 16];
        while (true) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
          }
          if (n == 0) break;
          content.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
    }
  }
  if (err != 0) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
  }
  return nb::bytes(content.data(), content.size());
}

}  // namespace rt::py
