#include "rt/codec/libmagic.h"

#include <magic.h>

#include <mutex>
#include <stdexcept>

namespace rt::codec {
namespace {

// One cookie for the process: loading the database costs far more than a lookup, and a
// cookie may serve one thread at a time.
struct Cookie {
  magic_t handle = nullptr;
  std::mutex lock;
  Cookie() {
    handle = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (handle && magic_load(handle, nullptr) != 0) {
      magic_close(handle);
      handle = nullptr;
    }
  }
};

Cookie& cookie() {
  static auto* c = new Cookie();  // never closed: lives until the process ends
  return *c;
}

}  // namespace

std::string libmagic_mime_type(std::string_view data) {
  Cookie& c = cookie();
  if (!c.handle) throw std::runtime_error("libmagic could not load its database");
  std::lock_guard<std::mutex> guard(c.lock);
  const char* type = magic_buffer(c.handle, data.data(), data.size());
  if (!type) {
    const char* why = magic_error(c.handle);
    throw std::runtime_error(std::string("libmagic failed: ") + (why ? why : "unknown error"));
  }
  return type;
}

}  // namespace rt::codec
