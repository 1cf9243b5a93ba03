// A chunk's step, run outside the engine's lock by a chunk thread or by the
// reader while it has no piece to take: the search for the first block
// boundary at or after the chunk's start, then the decoding from there
// without the window, up to the first boundary at or after its end.
#pragma once

#include "decode_state.h"

// How many window blocks from the one a step reads a block header may
// span: the blocks a dropped step may still read.
size_t chunk_step_reach(size_t block_size);

// A step of a chunk, outside the lock: its search, then its decoding, over
// the window blocks there were when it was picked, looking at the engine's
// gate between parts. On the reader's thread (on_reader) the step ends
// where the gate says the reader has pieces to take: the chunk, still
// searching or decoding and not waiting for input, goes on at its next step.
void chunk_run_step(decode_engine *engine, engine_chunk *chunk, bool on_reader);
