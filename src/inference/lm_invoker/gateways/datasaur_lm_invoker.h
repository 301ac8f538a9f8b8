// DatasaurLMInvoker internals shared by its translation units.
#pragma once

#include "rt/py/object.h"

namespace inference::lm_invoker::datasaur {

// `_build_jwe_key`: the symmetric JSON Web Key {"kty": "oct", "k": ...} made from the
// invoker's JWE secret, cut or padded with zero bytes to the configured key length.
nb::dict build_jwe_key(nb::handle self);
// `_create_jwe_token`: a fresh compact JWE of the claim set; any failure is raised as
// ProviderAuthError with the failure as its cause.
nb::str create_jwe_token(nb::handle self);
// Warns, without the value, when the secret of `config` is shorter than its key.
void warn_if_short_secret(nb::handle logger, nb::handle config);

}  // namespace inference::lm_invoker::datasaur
