// The certificate authorities a TLS client trusts, decided in one place for every
// transport (libcurl, our gRPC connections, the websocket client) as httpx decides them
// when a client is made: the PEM file that SSL_CERT_FILE names, else the folder of
// hashed names (`openssl rehash`) that SSL_CERT_DIR names, else the system's store. The
// one named replaces the system's store rather than adding to it; a variable set to ""
// counts as unset.
#pragma once

#include <string>

namespace rt::base {

struct TrustStore {
  std::string file;      // a PEM bundle
  std::string dir;       // a folder of hashed names
  std::string variable;  // the environment variable that named it; "" for a client's own setting
  // "" when the file (or folder) can be read; else what is wrong with it, naming where
  // it came from. A client whose store has a problem fails every TLS connection with it.
  std::string problem;

  bool system() const { return file.empty() && dir.empty(); }
  bool operator==(const TrustStore& o) const { return file == o.file && dir == o.dir; }
};

// The store of a client made now. `ca_file`, a client's own setting, wins; then
// `own_variable`, a transport's own variable naming a PEM file (grpcio's
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH), when given; then SSL_CERT_FILE, then SSL_CERT_DIR.
TrustStore trust_store(const std::string& ca_file = {}, const char* own_variable = nullptr);

}  // namespace rt::base
