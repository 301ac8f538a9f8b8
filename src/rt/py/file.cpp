/*
 * Turns a Python path into file-system bytes under the interpreter lock, reads the file without
 * the lock, and carries any failure back as a plain errno to raise once the lock is held again.
 */
#include "rt/py/file.h"
#include "rt/py/unlocked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rt::py {

std::string fs_path(nb::handle path) {
  if (!PyUnicode_Check(path.ptr()))
    raise_type_error("expected a text path, not " +
                     std::string(Py_TYPE(path.ptr())->tp_name));
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  std::string file(PyBytes_AS_STRING(encoded.ptr()),
                   static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  // `open` takes a C string, so "a\0b" would otherwise open "a".
  if (file.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return file;
}

int read_whole_file(const std::string& file, std::string& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory opens read-only without error, so it is refused here.
    err = EISDIR;
  } else {
    // The size only presizes the buffer; the loop reads to end of file, even where it is 0.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return err;
}

void raise_os_error(int err, nb::handle path) {
  // The next call builds the exception from the global errno, so the saved value goes back first.
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw nb::python_error();
}

nb::bytes read_file(nb::handle path) {
  std::string file = fs_path(path);
  std::string content;
  int err = 0;
  {
    rt::py::WithoutGil release;
    err = read_whole_file(file, content);
  }
  if (err != 0) raise_os_error(err, path);
  return nb::bytes(content.data(), content.size());
}

}  // namespace rt::py
