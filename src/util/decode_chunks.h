// Chunks of a member's deflate data decoded ahead of the chain of confirmed
// tasks by workers that have no member to decode, and handed over to the
// chain's task when it stops exactly where a chunk begins. A chunk never
// decides anything: its bytes are used only when the chain's own decoding
// reached its first bit at a block boundary, and the chain decodes every
// part it does not take, failures included, itself.
#pragma once

#include "decode_state.h"

// Takes the chunk slots' memory when the settings ask for chunks; false
// when it cannot be had (the engine then makes none). chunks_close gives
// it back.
bool chunks_open(decode_engine *engine);
void chunks_close(decode_engine *engine);

// The chain's task has moved on: starts the chunk threads once its member
// proves long enough for a chunk ahead of it, and wakes one when it may make
// a chunk now. Under the lock. (The engine joins the threads when it stops.)
void chunks_chain_moved(decode_engine *engine);

// A chunk a free chunk thread runs next, marked running, or null: one that can go
// on, else a new one ahead of the chain's task. Under the lock.
engine_chunk *chunks_pick(decode_engine *engine);

// A step of a chunk, on a chunk thread, outside the lock: its search, then
// its decoding, over the window blocks there were when it was picked,
// waiting at the engine's gate between parts.
void chunk_run_step(decode_engine *engine, engine_chunk *chunk);

// Publishes what the step found; drops the chunk when it failed or was
// cancelled. Under the lock.
void chunk_after_step(decode_engine *engine, engine_chunk *chunk);

// Where the chain's task is to stop next, in file bits: where the first
// chunk may begin; UINT64_MAX when there is none. Under the lock.
uint64_t chunks_stop_target(const decode_engine *engine);

// The chain's task stopped at a block boundary (its decoder's stopped_bit):
// takes the chunk that begins there, when it is done, as the task's
// handover; drops the chunks the task has passed, and those it reached
// before they were done. Under the lock.
void chunks_chain_stopped(decode_engine *engine, engine_task *task);

// Takes the task's window where its handover begins, and makes the window
// where it ends. With a window shorter than 32 KiB (a member that began
// less than that before the chunk), fills the whole chunk in at once, and
// refuses the handover when a byte is named from before the member's
// start. Outside the lock.
void chunks_handover_step(engine_task *task);

// The task's handover is ready or refused. When ready, the chunk's bytes
// go to the reader after the task's own pieces (its filling piece must be
// handed over first), and the task decodes on from the chunk's end; when
// refused, the chunk goes back to the pool. Under the lock.
void chunks_end_handover(decode_engine *engine, engine_task *task);

// Fills in a piece of a chunk's bytes, in place, for the reader that has
// taken it. Outside the lock.
void chunks_fill_piece(engine_buffer *piece);

// The reader gave back a piece of a chunk: the chunk is free once all have
// come back. Under the lock.
void chunks_piece_back(decode_engine *engine, engine_buffer *piece);

// Whether the input that has come lets a chunk thread go on: past where a
// new chunk would begin, or more for a chunk parked for it. Under the lock.
bool chunks_want_input(const decode_engine *engine);

// The chain's task reads window block block_index: drops the chunks not
// done that read blocks before it. They are late, and they hold the window
// where the task may be about to wait for it to move on. Under the lock.
void chunks_passed(decode_engine *engine, uint64_t block_index);

// Drops every chunk, at once or once its step is done. Under the lock.
void chunks_cancel_all(decode_engine *engine);
