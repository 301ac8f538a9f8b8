// The transport's exception classes (made by define_module) and its instances of them,
// for every unit that raises or matches a transport failure without driving a transfer.
#pragma once

#include <string>
#include <string_view>

#include "rt/base/lines.h"
#include "rt/py/object.h"

namespace rt::http {

// The exception kinds of the transport, by class name.
enum class ErrorKind {
  Transport, ConnectTimeout, ReadTimeout, WriteTimeout, PoolTimeout, Connect,
  NameResolution, TLS, Read, Write, RemoteProtocol, Proxy, ForbiddenAddress, TooLarge
};

// The exception class of `kind`, from the module made by define_module.
nb::handle error_class(ErrorKind kind);
nb::handle status_error_class();
// An instance of `kind` with `message`.
nb::object make_exception(ErrorKind kind, const std::string& message);
// The ResponseTooLargeError of `refusal`, marked as the client's own (rt/py/refusal.h);
// `context` follows its text (the request, as " (GET url)").
nb::object make_refusal(const rt::base::TooLarge& refusal, std::string_view context = {});

}  // namespace rt::http
