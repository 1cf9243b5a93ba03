// The decode engine, for gzip files: the file read once, from start to end,
// by a thread of its own into a bounded window of input blocks; gzip members decoded by
// worker threads, those further on speculatively from guessed starts; and
// the decoded bytes handed to the reader in file order, a piece at a time.
// Bytes, the point of a failure and the way the data ends are exactly those
// that the one-thread reader gives for the same file.
#pragma once

#include <cstddef>
#include <cstdint>

struct engine_chunk;

// A block of input or a piece of decoded bytes.
struct engine_buffer {
    unsigned char *data;
    size_t size;
    engine_buffer *next;
    // A piece of a chunk's bytes, which are filled in before the reader has
    // them; null for the engine's own pieces.
    engine_chunk *chunk;
    int fill; // for a chunk's piece: a piece_fill (decode_chunk_handover.h)
};

struct decode_engine;

// How an engine decodes: zero sizes take the defaults. Tests and benchmarks
// make the sizes small, so that the threaded paths are taken on small
// inputs; every choice gives the same bytes.
struct decode_engine_tuning {
    size_t block_size = 0;    // bytes of each input block and half a decoded piece (32 to
                              // decode_engine_block_most; 0 for the default)
    size_t window_blocks = 0; // input blocks held at once (at least 4; 0 for the default)
    uint64_t spacing = 0;     // least distance between guessed member starts that
                              // are decoded ahead (0 for the default)
    // Each decoding thread pauses this long after each of its steps, and a
    // chunk's step at each part of it too, so that turns of the threads that
    // are rare otherwise come often: for tests. 0 for none.
    unsigned step_pause_microseconds = 0;
    // Compressed bytes of a member that a thread with no member of its own
    // decodes ahead of the one being read: 0 for the default size (none when
    // block_size is given), decode_engine_no_chunks for none.
    size_t chunk_size = 0;
};

constexpr size_t decode_engine_no_chunks = SIZE_MAX;

// The default and largest input block.
constexpr size_t decode_engine_block_most = 128 * 1024;

// The CPUs an engine's threads are to use in a process that may use cpus
// CPUs: 0 for one (the one-thread reader has no hand-over to pay for), else
// all of them up to a cap.
int decode_engine_cpu_count(int cpus);

// The input span and room size that every mode's inflater calls use with
// this tuning, the one-thread reader's included: every mode calls the
// inflater alike.
size_t decode_engine_block_size(const decode_engine_tuning *tuning);

// How the data ended, once every piece has been taken.
struct decode_outcome {
    int state;                 // decoder_end, or the failure's state (member_decoder.h)
    bool last_member_had_data; // gzip: the last member decoded to at least one byte
};

// The start of a gzip file, read before the engine starts: count bytes (at
// most a block), and whether the input ended after them.
struct decode_start {
    const unsigned char *bytes;
    size_t count;
    bool ended;
    bool read_error;
};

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

// Stops every thread, waits for them and releases the engine. Never waits on
// input: a read that waits for a pipe is woken.
void decode_engine_close(decode_engine *engine);
