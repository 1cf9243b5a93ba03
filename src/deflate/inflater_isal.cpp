// The inflater on ISA-L, which reads every member exactly as zlib's raw
// inflater does, damaged ones included, at ISA-L's speed.
//
// ISA-L decodes about twice as fast as zlib, but reads damage its own way:
// it takes Huffman code sets that zlib refuses and decodes bytes that are
// not in the data; it copies a match before it checks how far back the
// match reaches; and what it delivers before an error depends on how its
// calls were cut. So here:
// - each block's header is read first, by zlib's rules (deflate_header.h).
//   ISA-L is then started at the block, with the window and the bits that
//   precede the next input byte, and the block is marked final in the bits
//   it is given: it stops at the block's end, where the next header is read.
// - A checkpoint is kept where decoding can start over: each block's start,
//   and each point where ISA-L has used up a span of input with all it
//   decoded delivered. Its input (the bits not decoded yet, then the span)
//   and the window there are kept.
// - When ISA-L finds damage, or the input ends inside the data, or a block's
//   code sets leave codes unused (zlib takes some such sets), zlib decodes the
//   block from the checkpoint (with the block's header in front when the
//   checkpoint is inside the block), and the bytes ISA-L delivered already
//   are dropped from its output. zlib's bytes stand, up to where zlib fails.
// - Stored blocks are copied (inflater_isal_blocks.cpp, with the headers).
#include "inflater.h"

#include "inflater_isal_blocks.h"
#include "inflater_isal_replay.h"
#include "inflater_isal_state.h"

#include <cstdlib>
#include <cstring>

namespace {

static_assert(8 + deflate_header_most_bytes <= inflater_returned_most,
              "a member's end can hand back the lead's bytes and the held ones");

// ISA-L makes its small, single-symbol tables for a block marked final
// whose header it reads with at most this much input in view, and tables
// of two symbols a code with at most twice as much.
constexpr size_t isal_small_tables_input = 2 * 1024;
constexpr size_t isal_double_tables_input = 4 * 1024;

uint64_t low_bits(uint64_t value, unsigned count)
{
    return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
}

// Whether ISA-L, stopped inside a block, has delivered all it decoded and
// taken no part of a symbol: decoding from its bits on gives what it would.
bool isal_settled(const inflate_state *s)
{
    return s->block_state == ISAL_BLOCK_CODED && s->tmp_out_valid == s->tmp_out_processed &&
           s->write_overflow_len == 0 && s->copy_overflow_length == 0 && s->tmp_in_size == 0;
}

void take_checkpoint_in_block(inflater *f, const inflater_io *io)
{
    const inflate_state *s = &f->isal;
    inflater_sync_window(f, io);
    output_window_save(&f->window);
    f->checkpoint_produced = f->produced;
    f->checkpoint_in_block = true;
    f->lead_bits = static_cast<unsigned>(s->read_in_length);
    f->lead = low_bits(s->read_in, f->lead_bits);
    f->held_size = 0;
    f->held_given = 0;
    f->mark = nullptr;
    f->holding_byte = false;
}

// ISA-L's reading is not to be trusted from the checkpoint on: zlib decodes
// the block again from there. The output of the call that failed was never
// delivered.
inflater_step replay(inflater *f)
{
    return inflater_start_zlib(f, f->produced - f->checkpoint_produced);
}

inflater_step run_isal(inflater *f, inflater_io *io)
{
    inflate_state *s = &f->isal;
    // The held bytes (a header that began in an earlier span) go first.
    bool from_held = f->held_given < f->held_size;
    const unsigned char *in = from_held ? f->held + f->held_given : f->pos;
    size_t in_size = from_held ? f->held_size - f->held_given
                               : static_cast<size_t>(f->span_end - f->pos);
    // After short blocks, the next header is read with little input in
    // view, for the tables that are quick to make.
    size_t cut = f->last_block_input <= isal_small_tables_input    ? isal_small_tables_input
                 : f->last_block_input <= isal_double_tables_input ? isal_double_tables_input
                                                                   : SIZE_MAX;
    bool input_cut = !from_held && s->block_state == ISAL_BLOCK_NEW_HDR && in_size > cut;
    if (input_cut)
        in_size = cut;
    s->next_in = const_cast<uint8_t *>(in);
    s->avail_in = clamp_u32(in_size);
    s->next_out = io->next_out;
    s->avail_out = clamp_u32(inflater_isal_room(f, io->avail_out));
    uint32_t room = s->avail_out;
    uint32_t given = s->avail_in;
    const auto given_from = static_cast<size_t>(s->tmp_out_processed);
    int result = isal_inflate(s);
    size_t taken = given - s->avail_in;
    if (result < 0 || result == ISAL_NEED_DICT)
        return replay(f);
    size_t made = room - s->avail_out;
    inflater_deliver(f, io, made);
    if (from_held)
        f->held_given += taken;
    else
        f->pos += taken;

    if (s->block_state == ISAL_BLOCK_FINISH) {
        // ISA-L's buffer holds the output in a row still when the block's
        // last call made all of its bytes there.
        f->isal_history = made == static_cast<size_t>(s->tmp_out_valid) - given_from;
        // The block has ended: ISA-L's bits beyond it, and any held bytes
        // it did not take, begin the next block.
        f->lead_bits = static_cast<unsigned>(s->read_in_length);
        f->lead = low_bits(s->read_in, f->lead_bits);
        memmove(f->held, f->held + f->held_given, f->held_size - f->held_given);
        f->held_size -= f->held_given;
        f->held_given = 0;
        f->holding_byte = false;
        f->last_block_input = (inflater_input_bit(f) - f->block_start_bit) / 8;
        inflater_mark_at_pos(f);
        return inflater_end_block(f);
    }
    if (taken == 0 && made == 0)
        return replay(f);
    if (from_held)
        return s->avail_in == 0 ? step_again : step_wait;
    if (f->pos < f->span_end) {
        // The room is full, or the call was kept short of it or of the span.
        bool cut_short = (made == room && made > 0) || (input_cut && s->avail_in == 0);
        return cut_short && io->avail_out > 0 ? step_again : step_wait;
    }
    // The span is used up.
    if (isal_settled(s)) {
        take_checkpoint_in_block(f, io);
        // The input ends inside the block: zlib decodes what ISA-L's bits
        // still hold, as far as it can.
        return io->input_final ? replay(f) : step_wait;
    }
    if (s->block_state == ISAL_BLOCK_HDR || s->block_state == ISAL_BLOCK_NEW_HDR) {
        // ISA-L is still in the header: the checkpoint is the block's start.
        if (f->mark != nullptr && !inflater_hold_rest_of_span(f, f->mark)) {
            f->mode = mode_failed;
            return step_damaged;
        }
        f->held_given = f->held_size;
        return io->input_final ? replay(f) : step_wait;
    }
    f->holding_byte = true;
    return step_wait;
}

void begin_call(inflater *f, inflater_io *io)
{
    if (f->span_done) {
        f->span_first_bit += 8 * static_cast<uint64_t>(f->span_end - f->span_begin);
        f->span_begin = io->next_in;
    }
    f->span_end = io->next_in + io->avail_in;
    if (f->span_done) {
        f->pos = io->next_in;
        if (f->mark == nullptr)
            f->mark = f->pos;
        if (f->mode == mode_zlib)
            f->zlib_pos = f->pos;
        f->span_done = false;
    }
    f->synced = io->next_out;
    io->returned_count = 0;
}

void end_call(inflater *f, inflater_io *io)
{
    // The caller's room may be gone by the next call: the window keeps what
    // a later checkpoint may need of it, unless the member is over.
    if (f->mode != mode_ended && f->mode != mode_failed)
        inflater_sync_window(f, io);
    const unsigned char *reported = f->holding_byte ? f->span_end - 1 : f->pos;
    io->next_in = reported;
    io->avail_in = static_cast<size_t>(f->span_end - reported);
    f->span_done = io->avail_in == 0;
}

// At the member's end: the whole bytes after the final block's padding,
// which belong to the trailer, go back to the caller.
void hand_back(inflater *f, inflater_io *io)
{
    unsigned padding = f->lead_bits % 8;
    uint64_t bytes = f->lead_bits > padding ? f->lead >> padding : 0;
    size_t count = 0;
    for (unsigned i = 0; i < f->lead_bits / 8; i++)
        io->returned[count++] = static_cast<unsigned char>(bytes >> (8 * i));
    memcpy(io->returned + count, f->held, f->held_size);
    io->returned_count = count + f->held_size;
    f->lead = 0;
    f->lead_bits = 0;
    f->held_size = 0;
}

} // namespace

inflater *inflater_open()
{
    inflater *f = static_cast<inflater *>(calloc(1, sizeof(inflater)));
    if (f == nullptr)
        return nullptr;
    if (inflateInit2(&f->z, -15) != Z_OK) {
        free(f);
        return nullptr;
    }
    // zlib takes its window with the first dictionary: take it now, as
    // later a missing window could not be told from damage.
    const unsigned char byte = 0;
    bool window_taken = inflateSetDictionary(&f->z, &byte, 1) == Z_OK;
    if (!output_window_open(&f->window) || !window_taken) {
        inflater_close(f);
        return nullptr;
    }
    inflater_reset(f);
    return f;
}

inflater_result inflater_run(inflater *f, inflater_io *io)
{
    begin_call(f, io);
    inflater_step next = step_wait;
    do {
        switch (f->mode) {
        case mode_header:
            next = inflater_read_header(f, io);
            break;
        case mode_isal:
            next = run_isal(f, io);
            break;
        case mode_zlib:
            next = inflater_run_zlib(f, io);
            break;
        case mode_stored:
            next = inflater_copy_stored(f, io);
            break;
        case mode_ended:
            next = step_member_end;
            break;
        case mode_failed:
            next = step_damaged;
            break;
        }
    } while (next == step_again);
    end_call(f, io);
    switch (next) {
    case step_member_end:
        hand_back(f, io);
        return inflater_member_end;
    case step_stopped:
        return inflater_stopped;
    case step_damaged:
        return inflater_damaged;
    case step_no_memory:
        return inflater_no_memory;
    default:
        return inflater_more;
    }
}

void inflater_reset(inflater *f)
{
    f->mode = mode_header;
    f->produced = 0;
    f->lead = 0;
    f->lead_bits = 0;
    f->held_size = 0;
    f->held_given = 0;
    f->mark = nullptr;
    f->checkpoint_produced = 0;
    f->checkpoint_in_block = false;
    f->span_done = true;
    f->span_begin = f->span_end = f->pos = nullptr;
    f->span_first_bit = 0;
    f->holding_byte = false;
    f->start_skip = 0;
    f->isal_history = false;
    f->last_block_input = SIZE_MAX;
    f->stop_bit = inflater_no_stop;
    f->stop_before_final = false;
    output_window_clear(&f->window);
}

void inflater_start_at_block(inflater *f, unsigned skip_bits, const unsigned char *window,
                             size_t window_size)
{
    f->start_skip = skip_bits;
    output_window_add(&f->window, window, window_size);
}

void inflater_stop_at(inflater *f, uint64_t bit, bool before_final)
{
    f->stop_bit = bit;
    f->stop_before_final = before_final;
}

uint64_t inflater_stopped_bit(const inflater *f)
{
    return f->stopped_bit;
}

size_t inflater_window(const inflater *f, unsigned char *out)
{
    static_assert(inflater_window_most == output_window_size, "one window size");
    return output_window_last(&f->window, out);
}

void inflater_close(inflater *f)
{
    if (f == nullptr)
        return;
    inflateEnd(&f->z);
    output_window_close(&f->window);
    free(f);
}

const char *inflater_name()
{
    return "ISA-L";
}
