// Awaiting many awaitables at once from C++.
#pragma once

#include <vector>

#include "rt/coro/task.h"

namespace rt::coro {

// Runs the awaitables (C++ or Python coroutines, futures) concurrently as tasks of
// the running loop and returns their results in order. The first failure is raised
// and the others are cancelled; so are all of them when the gather is cancelled.
Task<nb::list> gather(std::vector<nb::object> awaitables);

}  // namespace rt::coro
