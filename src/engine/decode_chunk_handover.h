// The handover of a chunk decoded ahead to the chain's task that stopped
// exactly where the chunk begins (see decode_chunks.h), and the chunk's
// bytes on their way to the reader.
#pragma once

#include "decode_state.h"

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

// Where a piece of a chunk handed over stands.
enum piece_fill {
    piece_unfilled, // its bytes are not filled in, and no thread fills them
    piece_filling,  // a chunk thread fills them in now
    piece_filled,   // they are the member's true bytes
};

// Fills in a piece of a chunk's bytes in place, unless it is filled
// already: for the reader that has taken it, or for a chunk thread that
// picked it (chunks_pick_fill). Outside the lock.
void chunks_fill_piece(engine_buffer *piece);

// The last piece, in file order, of a chunk handed over that no thread
// fills in yet, marked piece_filling, while a CPU is left for a chunk
// thread; else null. Wakes another chunk thread when more wait. On many
// cores the fill would keep the reader, which walks every record, from
// keeping up with the chunks. Under the lock.
engine_buffer *chunks_pick_fill(decode_engine *engine);

// A chunk thread has filled in the piece it picked. Under the lock.
void chunks_filled(decode_engine *engine, engine_buffer *piece);

// The reader gave back a piece of a chunk: the chunk is free once all have
// come back. Under the lock.
void chunks_piece_back(decode_engine *engine, engine_buffer *piece);
