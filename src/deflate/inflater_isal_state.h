// The ISA-L inflater's state, and the steps that its parts share: the
// window, the delivery of output, the end of a block and ISA-L's start.
// The parts, each on this one: inflater_isal_replay.cpp (zlib decoding a
// block again from the checkpoint), inflater_isal_blocks.cpp (block headers
// and stored blocks), and inflater_isal.cpp (ISA-L, the checkpoints, the
// calls), each calling only those before it.
#pragma once

#include "deflate_header.h"
#include "inflater.h"
#include "output_window.h"

#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

enum inflater_mode {
    mode_header, // at a block's first bit: its header is read next
    mode_isal,   // ISA-L decodes the block
    mode_zlib,   // zlib decodes the block from the checkpoint
    mode_stored, // a stored block's bytes are copied
    mode_ended,  // the final block has ended
    mode_failed,
};

// What a step of the decoding leaves the call to do.
enum inflater_step {
    step_again, // go on in this call
    step_wait,  // return: the room is full or the input used up
    step_member_end,
    step_stopped, // at the block boundary asked for
    step_damaged,
    step_no_memory,
};

// One member's decoding at a time; inflater_reset starts the next.
struct inflater {
    inflate_state isal;
    z_stream z;
    output_window window;
    inflater_mode mode;
    uint64_t produced; // the member's bytes delivered

    // The checkpoint. Its input is the lead bits, then the held bytes, then
    // the current span from mark (null: from the start of the next span).
    uint64_t lead;
    unsigned lead_bits;
    unsigned char held[deflate_header_most_bytes];
    size_t held_size;
    const unsigned char *mark;
    uint64_t checkpoint_produced;
    bool checkpoint_in_block; // past the header of a Huffman block

    // The current span: where the inflater reads next, and where it ends;
    // its first byte is input bit span_first_bit.
    const unsigned char *pos;
    const unsigned char *span_end;
    const unsigned char *span_begin;
    uint64_t span_first_bit;
    bool span_done; // the last call reported the span taken: a new one comes
    // ISA-L took the whole span but still owes output, for want of room:
    // one byte is reported untaken, so that the span stays until ISA-L has
    // delivered everything and a checkpoint can be made.
    bool holding_byte;
    unsigned char *synced; // this call's output before it is in the window

    // The block being decoded.
    bool block_final;
    unsigned char header_copy[deflate_header_most_bytes]; // from bit header_skip
    unsigned header_skip;
    size_t header_bits;
    uint32_t stored_left;
    size_t held_given; // held bytes ISA-L has taken

    // zlib's decoding: the bits before the held bytes as whole bytes (some
    // bits went to inflatePrime), then the held bytes, then the span.
    unsigned char zlib_lead[deflate_header_most_bytes + 16];
    size_t zlib_lead_size, zlib_lead_next, zlib_held_next;
    const unsigned char *zlib_pos;
    uint64_t zlib_skip; // bytes it makes again that were delivered already
    unsigned char last_byte;

    // ISA-L's own buffer holds the member's latest output in a row, up to
    // the block about to start: ISA-L goes on to it without being given
    // the window again. Cleared where other output came between.
    bool isal_history;
    // The input of the last block ISA-L decoded. After a short one, ISA-L
    // reads the next header with little input in view, where it makes
    // smaller tables, quicker to make than to use on a long block.
    uint64_t last_block_input;
    uint64_t block_start_bit; // the input bit of the block ISA-L decodes

    // Where the member's decoding begins and where it is to stop.
    unsigned start_skip; // bits of the first input byte passed over
    uint64_t stop_bit;
    bool stop_before_final;
    uint64_t stopped_bit;
};

// The input bit where the inflater reads next: after the lead bits and the
// held bytes.
inline uint64_t inflater_input_bit(const inflater *f)
{
    return f->span_first_bit + 8 * static_cast<uint64_t>(f->pos - f->span_begin) -
           8 * static_cast<uint64_t>(f->held_size) - f->lead_bits;
}

// A count for ISA-L's and zlib's 32-bit fields: at most what they hold.
inline uint32_t clamp_u32(size_t size)
{
    return size < UINT32_MAX ? static_cast<uint32_t>(size) : UINT32_MAX;
}

// The call's output so far goes into the window.
void inflater_sync_window(inflater *f, const inflater_io *io);

// The rest of the span, from `from` on, is part of a header that goes on in
// the next span: the checkpoint keeps it, as the span will be gone. False
// when it does not fit (no header is that long).
bool inflater_hold_rest_of_span(inflater *f, const unsigned char *from);

// ISA-L takes the block whose header was read, from the lead bits on, with
// the checkpoint's window: its own where it holds it (isal_history), else
// given to it.
void inflater_start_isal(inflater *f);

// The most output the next ISA-L call may make, in a room of room bytes.
// Beyond the first 32 KiB of its buffer, ISA-L decodes into the caller's
// room only once its buffer is empty, and its matches there see no further
// back than that call's output: so where its buffer holds more, the call
// is kept short of emptying it.
size_t inflater_isal_room(const inflater *f, size_t room);

// Hands count bytes written at io->next_out to the caller.
void inflater_deliver(inflater *f, inflater_io *io, size_t count);

// The checkpoint's span input goes on at pos.
void inflater_mark_at_pos(inflater *f);

// The block has ended: the member, or the next block's header follows.
inflater_step inflater_end_block(inflater *f);
