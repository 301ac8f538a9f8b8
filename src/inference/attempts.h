// The attempts of a provider call under the companion's retry runner (ravu_core.retry),
// which tries any Exception again. An attempt's failure that asking again cannot mend
// (the client's own bound passed or resource exhausted, rt::py::meets_own_limit) or that
// the caller was already shown ends the run at once: it leaves the attempt wrapped in a
// BaseException, which the runner lets through untried and untranslated, and `retry`
// unwraps and translates it as the runner would have. Every retried provider call of
// the package runs through `retry`.
#pragma once

#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::attempts {

// Raises the wrapper of `error`, an attempt's failure not to be tried again (one the
// caller was already shown, say).
[[noreturn]] void raise_final(nb::handle error);

// `error` through the error translators of `retry_config` (a RetryConfig or a mapping)
// in order, as the runner translates a failure: the raw error becomes the cause of what
// they give. TypeError when what they give in the end is no exception.
nb::object translate(nb::handle retry_config, nb::object error);

// Whether an attempt's failure is one asking again cannot mend: the client's own bound
// passed or resource exhausted.
bool is_final(nb::handle error);

// Awaits `runner(func, *args, retry_config=retry_config)`, each attempt's failure of the
// client's own limit ending the run at once, translated. `runner` is the companion's
// retry (or a name bound to it).
rt::coro::Task<nb::object> retry(nb::object runner, nb::object func, nb::tuple args,
                                 nb::object retry_config);
// The same for an `attempt` of our own that ends the run itself (raise_final for what
// is_final finds, and for what else it must not repeat): handed to the runner as it is.
rt::coro::Task<nb::object> run(nb::object runner, nb::object attempt, nb::tuple args,
                               nb::object retry_config);

}  // namespace inference::attempts
