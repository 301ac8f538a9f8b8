// The client's TLS for gRPC connections (OpenSSL): its settings for one trust store,
// and the text of OpenSSL's queued errors.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "rt/base/trust_store.h"

namespace rt::grpc::h2 {

// The settings (TLS 1.2 or later, the peer verified against `trust`, ALPN "h2"), made
// once per process and trust store; nullptr with `error` set when they cannot be made.
SSL_CTX* tls_context(const rt::base::TrustStore& trust, std::string& error);
// OpenSSL's queued errors, taken off the queue ("unknown error" when none).
std::string ssl_error_text();

}  // namespace rt::grpc::h2
