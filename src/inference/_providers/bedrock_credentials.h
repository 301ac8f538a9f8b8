// The AWS credentials of our Bedrock clients (ravu_inference._providers.bedrock): given
// as arguments (the client's, else its session's), found in the environment, or from
// botocore's default chain, which runs on first need and again when botocore says the
// credentials it gave need refreshing; a session keeps what the chain gave.
#pragma once

#include <optional>
#include <string>

#include "inference/_providers/bedrock_errors.h"
#include "rt/base/crypto/sigv4.h"
#include "rt/coro/task.h"

namespace inference::providers::bedrock {

namespace nb = nanobind;

struct Keys {
  std::optional<std::string> key, secret, token;
  bool any() const { return key || secret; }
};

// Our `Session`: the keys it was made with, and the credentials of botocore's chain.
struct Session {
  Keys given;
  // Credentials of botocore's default chain, resolved on first need and kept.
  nb::object chain;  // botocore's Credentials, or an invalid object
  std::optional<rt::base::crypto::AwsCredentials> frozen;
};

// The credentials of a client given `keys` and made from `session`, when they are
// given or kept (and fresh); nothing when botocore's chain must run (again).
// PartialCredentialsError for half a pair.
std::optional<rt::base::crypto::AwsCredentials> ready_credentials(const Keys& keys,
                                                                  const Session& session);

// Runs botocore's chain (or refreshes what it gave) for `session`, our Session, in the
// loop's default executor; keeps and returns its credentials. NoCredentialsError when
// the chain finds none or botocore is not installed.
rt::coro::Task<rt::base::crypto::AwsCredentials> chain_credentials(nb::object session);
// The same in the caller's thread, for blocking clients.
rt::base::crypto::AwsCredentials chain_credentials_blocking(Session& session);

}  // namespace inference::providers::bedrock
