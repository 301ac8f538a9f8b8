// The HTTP proxy a gRPC connection goes through, read from the environment as grpcio
// reads one: grpc_proxy, https_proxy, then http_proxy, unless no_grpc_proxy or no_proxy
// names the host.
#pragma once

#include <optional>
#include <string>

namespace rt::grpc::h2 {

struct Proxy {
  std::string host;
  int port = 80;
  std::string authorization;  // "Basic ..." when the URL holds a user
  std::string error;          // a proxy setting we cannot use
};

// The proxy for a connection to `host`, or nothing when it goes direct.
std::optional<Proxy> proxy_for(const std::string& host);

}  // namespace rt::grpc::h2
