// Forking a process that has run parallel work.
//
// The pool's workers stay alive between passes, and for a while after a pass
// they keep their places in its arena. A process forked at such a moment
// gives its child the pool's bookkeeping of those workers but none of the
// threads, and the child's next pass may wait for them forever. Before a
// fork, the workers are therefore let go when no parallel work is running;
// both processes start new ones on their next pass. When they cannot be let
// go (another thread is running a pass), the child runs its passes on its
// own thread alone, never asking the pool for the workers it lacks.
//
//   kodara::register_pool_fork_handler();  // once the pool may exist
#pragma once

namespace kodara {

// Registers, once per process, the handler that runs before every fork.
void register_pool_fork_handler() noexcept;

}  // namespace kodara
