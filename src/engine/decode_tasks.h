// The decode engine's tasks and pools: taking and dropping tasks, where a
// task's input stands in the window, the window's blocks and the decoded
// pieces, and waking the reader and the input thread when they may go on.
// Every operation here runs under the engine's lock.
#pragma once

#include "decode_state.h"

engine_buffer *engine_pop_buffer(engine_buffer **list);
void engine_push_buffer(engine_buffer **list, engine_buffer *buffer);

// Whether the input thread, out of free blocks, should read again.
bool engine_input_may_read(const decode_engine *engine);

// The first task alive, whose pieces the reader takes; null when none.
engine_task *engine_reader_task(const decode_engine *engine);

// The pieces of the engine's pool a task may hold for the reader.
size_t engine_task_piece_limit(const decode_engine *engine, const engine_task *task);

// Whether the reader, out of bytes, should be woken.
bool engine_reader_may_go(const decode_engine *engine);

// Wake the reader or the input thread when it waits and may go on.
void engine_wake_reader(decode_engine *engine);
void engine_wake_input(decode_engine *engine);

// Counts again the engine's threads that want a CPU (the chunk threads
// aside), after one of them began or ended a wait or a step, and lets a
// chunk thread through the gate when a CPU is left for it. Under the lock.
void engine_update_demand(decode_engine *engine);

// Whether `more` chunk threads may work beside those that do and the
// engine's other threads that want a CPU. Not under the lock.
bool engine_cpu_left(const decode_engine *engine, int more);

// Between parts of a chunk's step. On a chunk thread: waits while the
// engine's other threads want every CPU, or until the chunk is dropped or
// the engine stops, and returns true. On the reader's thread: false once
// the reader has pieces to take or the engine stops, and the step is to
// end there, to go on later; counts in reader_late the times the chain's
// task held all the pieces it may by then. Not under the lock.
bool engine_chunk_gate(decode_engine *engine, const engine_chunk *chunk, bool on_reader);

// Gives a window block back to the pool, for the input thread to fill.
void engine_free_block(decode_engine *engine, engine_buffer *block);

// The window block of the given index, which must be in the window.
engine_buffer *engine_window_block(const decode_engine *engine, uint64_t index);

// Sets input to the span of block (which begins at block_start) that
// begins at offset: up to the next multiple of the input span, or the
// block's end.
void engine_set_span(const decode_engine *engine, member_input *input, const engine_buffer *block,
                     uint64_t block_start, uint64_t offset);

// Puts the task's input at offset, which lies in the window, with nothing
// returned, ended or run out.
void engine_place_input(decode_engine *engine, engine_task *task, uint64_t offset);

// A task on the guess at start, speculative, in the free task; null when
// there is none. Under the lock.
engine_task *engine_new_task(decode_engine *engine, uint64_t start);

// Drops a task that no worker is on: its pieces and its slot go back to the
// pools. Under the lock.
void engine_drop_task(decode_engine *engine, engine_task *task);

// Drops a task, at once or, when a worker is on it, once its step is done.
// Under the lock.
void engine_cancel_task(decode_engine *engine, engine_task *task);

// Returns to the pool the window blocks that no task will read again, and
// forgets the guesses in them. Under the lock.
void engine_release_blocks(decode_engine *engine);
