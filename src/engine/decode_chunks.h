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

// Gives a chunk's slot back to the pool, and wakes a chunk thread that
// waits for one. Under the lock.
void chunks_free(decode_engine *engine, engine_chunk *chunk);

// The chain's task has moved on: true, once, when its member proves long
// enough for a chunk ahead of it, and the chunk threads are to start now
// (chunk_threads_start); else wakes one when it may make a chunk now. Under
// the lock.
bool chunks_chain_moved(decode_engine *engine);

// A chunk that a free chunk thread, or the reader out of pieces, runs next,
// marked running, or null: one that can go on, else a new one ahead of the
// chain's task; none before the chain's member has proved long enough for
// chunks (chunks_chain_moved). Under the lock.
engine_chunk *chunks_pick(decode_engine *engine);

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

// Whether the input that has come lets a chunk thread go on: past where a
// new chunk would begin, or more for a chunk parked for it. Under the lock.
bool chunks_want_input(const decode_engine *engine);

// The chain's task reads window block block_index: drops the chunks not
// done that read blocks before it. They are late, and they hold the window
// where the task may be about to wait for it to move on. Under the lock.
void chunks_passed(decode_engine *engine, uint64_t block_index);

// Drops every chunk, at once or once its step is done. Under the lock.
void chunks_cancel_all(decode_engine *engine);
