// The decode engine, for gzip files: the file read once, from start to end,
// by a thread of its own into a bounded window of input blocks; gzip members decoded by
// worker threads, those further on speculatively from guessed starts; and
// the decoded bytes handed to the reader in file order, a piece at a time.
// Bytes, the point of a failure and the way the data ends are exactly those
// that the one-thread reader gives for the same file.
#pragma once

#include "decode_engine_types.h"

#include <cstddef>

struct decode_engine;

// The CPUs an engine's threads are to use in a process that may use cpus
// CPUs: 0 for one (the one-thread reader has no hand-over to pay for), else
// all of them up to a cap.
int decode_engine_cpu_count(int cpus);

// The input span and room size that every mode's inflater calls use with
// this tuning, the one-thread reader's included: every mode calls the
// inflater alike.
size_t decode_engine_block_size(const decode_engine_tuning *tuning);

// Starts an engine whose decoding threads may use `cpus` CPUs (a thread for
// members on each, up to a cap, and threads for chunks of one member on
// those beyond two; decode_schedule.h) on descriptor, which stays the
// caller's (nothing but reads is done on it), whose gzip data begins with
// start's bytes; the engine reads on from the descriptor's position.
// Null when the engine cannot start: no memory, no thread, or reads of this
// descriptor that could not be stopped once begun; nothing has then been
// read, and the caller reads on one thread.
decode_engine *decode_engine_open(int descriptor, const decode_engine_tuning *tuning, int cpus,
                                  const decode_start *start);

// The next piece in file order, the caller's until given back; waits for it.
// Null once no more will come: *outcome then tells how the data ended, on
// this call and every later one. Pieces are never empty.
engine_buffer *decode_engine_take(decode_engine *engine, decode_outcome *outcome);

// The next piece when one is there now, else null; never waits, and says
// nothing of the end.
engine_buffer *decode_engine_try_take(decode_engine *engine);

void decode_engine_give_back(decode_engine *engine, engine_buffer *piece);

// After decode_engine_take has reported decode_handed_back (the data reads
// faster on one thread, by its form): stops the engine's threads, waiting
// for a read under way to end, and sets *seam to where the one-thread
// reader goes on. The input the engine read past the seam stays in it
// until it closes (decode_engine_held); *ended and *read_error tell whether
// the input ended after it; *member_gains_nothing, whether the member at
// the seam gained nothing from threads (its chunks failed), so that it is
// better left to one thread to its end. The descriptor stands just past
// that input.
void decode_engine_hand_back(decode_engine *engine, member_seam *seam, bool *ended,
                             bool *read_error, bool *member_gains_nothing);

// After decode_engine_hand_back: the index-th block of the input held, from
// the one that holds the seam's offset on, in file order (its bytes, their
// count and the file offset of the first); false past the last.
bool decode_engine_held(const decode_engine *engine, size_t index, const unsigned char **bytes,
                        size_t *size, uint64_t *offset);

// Stops every thread, waits for them and releases the engine. Never waits on
// input: a read that waits for a pipe is woken.
void decode_engine_close(decode_engine *engine);
