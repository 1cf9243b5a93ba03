// The decode engine's scheduling: how many threads, how large its window
// and pieces, which task a free worker takes, where speculation starts, and
// how the chain of confirmed tasks passes from one to the next.
#pragma once

#include "decode_state.h"

// The CPUs the decoding threads are to use, for a process that may use cpus
// CPUs: none for one (the one-thread reader has no hand-over to pay for),
// else all of them, up to a cap.
int schedule_cpu_count(int cpus);

// The settings of an engine whose threads may use cpus CPUs, from a tuning
// whose zero sizes take the defaults: a decoding thread for members on each
// CPU, up to a cap, and threads that decode chunks of a member on the CPUs
// beyond two. Their input span and slot size hold for the one-thread reader
// too: every mode calls the inflater alike.
decode_settings schedule_settings(const decode_engine_tuning *tuning, int cpus);

// Whether a task can make progress now. Under the lock.
bool schedule_runnable(const decode_engine *engine, const engine_task *task);

// The task a free worker runs next, marked running, or null: the last
// confirmed task first, as the reader waits for it; then speculative tasks in
// file order; then a new speculative task on the next guess far enough on.
// Under the lock.
engine_task *schedule_pick(decode_engine *engine);

// After a member of task ended, trailer read, at offset at: true when the
// task stops there, because the next task begins there; end is then set. A
// confirmed task drops the speculative tasks that begin before at: it has
// decoded through their starts. Under the lock.
bool schedule_reached_next(decode_engine *engine, engine_task *task, uint64_t at);

// A confirmed task's input has reached offset at, inside a member: the
// speculative tasks that begin before it were wrong guesses. Under the lock.
void schedule_passed(decode_engine *engine, uint64_t at);

// A task has finished. When it is confirmed, the chain passes on to the task
// it stopped at, and on through those that have finished already; at the
// end of the data or a failure the chain is over and every later task is
// dropped. A task the chain reaches while a worker is on it is only marked
// (confirm_pending), and confirmed when its step is done. Under the lock.
void schedule_finished(decode_engine *engine, engine_task *task);

// Makes task, which the chain has reached, the last confirmed one. Under the
// lock.
void schedule_confirm(decode_engine *engine, engine_task *task);
