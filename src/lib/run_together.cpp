/*
 * Spawns the tasks as one group and waits for it inside an isolated region.
 */
#include "lib/run_together.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace kodara {

void run_together(std::vector<std::function<void()>>& tasks) {
  tbb::this_task_arena::isolate([&tasks] {
    tbb::task_group group;
    // Each closure refers into `tasks`, which must stay unchanged until wait() returns.
    for (std::function<void()>& task : tasks) group.run([&task] { task(); });
    group.wait();
  });
}

}  // namespace kodara
