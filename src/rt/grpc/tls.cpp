// The client's TLS settings per trust store, and OpenSSL's error text (tls.h).
#include "rt/grpc/tls.h"

#include <openssl/err.h>

#include <map>
#include <utility>

namespace rt::grpc::h2 {

// One failure can queue several errors, so the loop reads until the queue gives 0 and joins them
// oldest first.
std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The client's TLS settings for one trust store, made once per process.
SSL_CTX* tls_context(const rt::base::TrustStore& trust, std::string& error) {
  // Never freed: the map owns the contexts until the process ends, and callers get a borrowed
  // pointer.
  static auto* contexts = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
  std::pair<std::string, std::string> key{trust.file, trust.dir};
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = ssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A write may take part of the data, and a retried write may pass the same bytes from another
  // address, as a growing buffer does.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // The ALPN wire form puts a length byte before each name.
  static const unsigned char alpn[] = {2, 'h', '2'};
  // OpenSSL takes null, not "", for a file or directory that is not given.
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  bool roots = trust.system() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                              : SSL_CTX_load_verify_locations(ctx, path(trust.file), path(trust.dir)) == 1;
  // Unlike its neighbours, SSL_CTX_set_alpn_protos returns 0 on success.
  if (!roots || SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) {
    if (trust.system()) error = "Could not load the system's trusted roots";
    else if (trust.variable.empty()) error = "Could not read the trusted roots in " + trust.file;
    else error = trust.variable + " names " + (trust.file.empty() ? trust.dir : trust.file) +
                 ", in which no trusted roots could be read";
    // Errors left in the thread's queue would be blamed on a later, unrelated call.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Only a finished context is kept, so a failed load is tried again on the next call.
  return contexts->emplace(std::move(key), ctx).first->second;
}

}  // namespace rt::grpc::h2
