// The types of the decode engine's interface (decode_engine.h), which its
// own units use too.
#pragma once

#include "member_decoder.h"
#include "piece_listing.h"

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
    // For the engine's own pieces, where the tuning names a lister: its
    // buffer, and whether it listed the piece and what.
    unsigned char *listed;
    bool has_listing;
    piece_listing listing;
};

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
    // Compressed bytes the engine judges the data's form by, each time
    // (member_form.h): 0 for the default.
    uint64_t form_stretch = 0;
    // Hand the rest back to the one-thread reader at each verdict, whatever
    // the form: for tests of every place where that can happen.
    bool form_alternate = false;
    // Lists each full piece a worker decodes, on that worker, for the reader
    // to find with it (engine_buffer.listing); null for none.
    piece_lister lister = nullptr;
};

constexpr size_t decode_engine_no_chunks = SIZE_MAX;

// The default and largest input block.
constexpr size_t decode_engine_block_most = 128 * 1024;

// An outcome's state where the engine has handed the rest of the data back
// to the one-thread reader (decode_engine_hand_back).
constexpr int decode_handed_back = 3;

// How the data ended, once every piece has been taken.
struct decode_outcome {
    int state;                 // decoder_end, decode_handed_back, or the failure's state
                               // (member_decoder.h)
    bool last_member_had_data; // gzip: the last member decoded to at least one byte
};

// Where the engine starts in a gzip file, and the input read before it
// starts: count bytes (at most a block) from file offset `offset` on, a
// multiple of the block size, and whether the input ended after them.
// Decoding begins at seam (a member's header, or bytes after the last
// member), within those bytes; with no seam, at the file's first byte.
struct decode_start {
    const unsigned char *bytes;
    size_t count;
    bool ended;
    bool read_error;
    uint64_t offset;
    const member_seam *seam;
};
