// ravu_inference._providers.bedrock: the credentials our Bedrock clients sign with,
// from the arguments, the environment or botocore's default chain, kept on the session
// and refreshed when botocore says so.
#include "inference/_providers/bedrock_credentials.h"

#include "inference/_providers/client_args.h"
#include "rt/coro/loop.h"

namespace inference::providers::bedrock {
namespace {

namespace crypto = rt::base::crypto;

// The pair from `k` when it gives one; PartialCredentialsError for half a pair.
std::optional<crypto::AwsCredentials> pair_of(const Keys& k, const char* provider, const char* key_name,
                                              const char* secret_name) {
  if (!k.any()) return std::nullopt;
  if (!k.key) raise_botocore("PartialCredentialsError", nb::arg("provider") = provider, nb::arg("cred_var") = key_name);
  if (!k.secret)
    raise_botocore("PartialCredentialsError", nb::arg("provider") = provider, nb::arg("cred_var") = secret_name);
  return crypto::AwsCredentials{*k.key, *k.secret, k.token.value_or("")};
}

// Credentials given as arguments (the client's, else the session's) or in the
// environment; nothing when none of them gives a key.
std::optional<crypto::AwsCredentials> static_credentials(const Keys& client, const Session& session) {
  if (auto c = pair_of(client, "explicit", "aws_access_key_id", "aws_secret_access_key")) return c;
  if (auto c = pair_of(session.given, "explicit", "aws_access_key_id", "aws_secret_access_key")) return c;
  Keys from_env{env_nonempty("AWS_ACCESS_KEY_ID"), env_nonempty("AWS_SECRET_ACCESS_KEY"),
                env_nonempty("AWS_SESSION_TOKEN")};
  return pair_of(from_env, "env", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY");
}

crypto::AwsCredentials freeze(nb::handle frozen) {
  nb::object token = frozen.attr("token");
  return {nb::cast<std::string>(frozen.attr("access_key")), nb::cast<std::string>(frozen.attr("secret_key")),
          token.is_none() ? std::string() : nb::cast<std::string>(token)};
}

// Runs in the loop's default executor (or in the caller's thread for blocking clients):
// botocore's default chain, as (credentials, frozen) or None.
nb::object resolve_chain() {
  nb::object session;
  try {
    session = rt::py::import("botocore.session").attr("get_session")();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError)) return nb::none();
    throw;
  }
  nb::object credentials = session.attr("get_credentials")();
  if (credentials.is_none()) return nb::none();
  return nb::make_tuple(credentials, credentials.attr("get_frozen_credentials")());
}

nb::object refreeze(nb::object credentials) {
  return nb::make_tuple(credentials, credentials.attr("get_frozen_credentials")());
}

using rt::py::truthy;

// True when the chain must run (again): nothing kept yet, or kept credentials that
// botocore says need refreshing.
bool needs_resolving(const Session& s) {
  if (!s.frozen) return true;
  if (!s.chain.is_valid() || !nb::hasattr(s.chain, "refresh_needed")) return false;
  return truthy(s.chain.attr("refresh_needed")());
}

// Keeps what `resolve_chain` or `refreeze` gave on the session.
void keep(Session& s, nb::handle result) {
  if (result.is_none()) raise_botocore("NoCredentialsError");
  s.chain = nb::borrow(result[0]);
  s.frozen = freeze(result[1]);
}

}  // namespace

std::optional<crypto::AwsCredentials> ready_credentials(const Keys& keys, const Session& session) {
  if (auto given = static_credentials(keys, session)) return given;
  if (needs_resolving(session)) return std::nullopt;
  return session.frozen;
}

rt::coro::Task<crypto::AwsCredentials> chain_credentials(nb::object session) {
  const Session& s = nb::cast<Session&>(session);
  nb::object work = s.chain.is_valid()
                        ? nb::object(nb::cpp_function([chain = s.chain]() { return refreeze(chain); }))
                        : nb::object(nb::cpp_function(&resolve_chain));
  nb::object loop = rt::coro::running_loop();
  nb::object result = co_await rt::coro::await_py(loop.attr("run_in_executor")(nb::none(), work));
  Session& kept = nb::cast<Session&>(session);
  keep(kept, result);
  co_return *kept.frozen;
}

crypto::AwsCredentials chain_credentials_blocking(Session& s) {
  keep(s, s.chain.is_valid() ? refreeze(s.chain) : resolve_chain());
  return *s.frozen;
}

}  // namespace inference::providers::bedrock
