// The threads that decode chunks. They run at the priority of the engine's
// other threads (a thread at idle priority may get no CPU at all for
// seconds while every CPU is busy with other work, and the process cannot
// end before each of its threads has run once more), and leave the CPUs to
// the engine's other threads by themselves: a step waits at its gate
// (engine_chunk_gate) while those want every CPU.
#pragma once

#include "decode_state.h"

// Starts settings.chunk_threads threads; fewer, or none, when threads
// cannot be made. Under the lock. The engine joins them when it stops.
void chunk_threads_start(decode_engine *engine);

// Starts one more, when one can be made. Under the lock.
void chunk_threads_add(decode_engine *engine);
