// A decoding step of one of the decode engine's tasks.
#pragma once

#include "decode_state.h"

// The refill of every task's input: the rest of its block up to the next
// span boundary, or the next window block. A confirmed task waits for that
// block; a speculative one comes back later (input_later) rather than hold
// its worker. Takes the lock itself when it needs the window.
input_refill engine_task_refill(member_input *input);

// One step of a task, on a worker, outside the lock: from its phase on,
// through headers, members' data and trailers, until something needs the
// scheduler: the piece cannot take the inflater's next room, a trailer has
// been read, the data ends or fails, or the input's next bytes are not there.
void engine_run_step(decode_engine *engine, engine_task *task);

// After a step, outside the lock: the piece the task fills, once it can take
// no more, is listed with the engine's lister, where the task lists pieces.
void engine_list_piece(decode_engine *engine, engine_task *task);

// What a step's outcome means for the task and the others (pieces handed
// over, the task finished, started over or dropped, the chain passed on),
// then, when the chain reached the task during the step, its confirmation.
// Under the lock.
void engine_after_step(decode_engine *engine, engine_task *task);
