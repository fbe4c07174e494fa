// Tasks that must all be done before the caller goes on, run on the pool with
// the calling thread among the workers.
#pragma once

#include <functional>
#include <vector>

namespace kodara {

// Runs every task and returns once all are done; a fault in one is rethrown
// here once the others are done or cancelled. While it waits, the calling
// thread runs these tasks only, never other work on the pool (a column's
// fitting, say), so that it is back as soon as they are done.
void run_together(std::vector<std::function<void()>>& tasks);

}  // namespace kodara
