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
// - Stored blocks are copied here.
#include "deflate_header.h"
#include "inflater.h"
#include "output_window.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace {

enum inflater_mode {
    mode_header, // at a block's first bit: its header is read next
    mode_isal,   // ISA-L decodes the block
    mode_zlib,   // zlib decodes the block from the checkpoint
    mode_stored, // a stored block's bytes are copied
    mode_ended,  // the final block has ended
    mode_failed,
};

// What a step of the decoding leaves the call to do.
enum step {
    step_again,  // go on in this call
    step_wait,   // return: the room is full or the input used up
    step_member_end,
    step_damaged,
    step_no_memory,
};

constexpr unsigned lead_most_bits = 64;
static_assert(8 + deflate_header_most_bytes <= inflater_returned_most,
              "a member's end can hand back the lead's bytes and the held ones");

} // namespace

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

    // The current span: where the inflater reads next, and where it ends.
    const unsigned char *pos;
    const unsigned char *span_end;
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
};

namespace {

uint32_t clamp_u32(size_t size)
{
    return size < UINT32_MAX ? static_cast<uint32_t>(size) : UINT32_MAX;
}

uint64_t low_bits(uint64_t value, unsigned count)
{
    return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
}

unsigned bit_at(const unsigned char *bytes, size_t index)
{
    return (bytes[index / 8] >> (index % 8)) & 1u;
}

void put_bit(unsigned char *bytes, size_t index, unsigned bit)
{
    if (index % 8 == 0)
        bytes[index / 8] = 0;
    bytes[index / 8] |= static_cast<unsigned char>(bit << (index % 8));
}

void sync_window(inflater *f, const inflater_io *io)
{
    output_window_add(&f->window, f->synced, static_cast<size_t>(io->next_out - f->synced));
    f->synced = io->next_out;
}

void deliver(inflater *f, inflater_io *io, size_t count)
{
    io->next_out += count;
    io->avail_out -= count;
    f->produced += count;
}

// The checkpoint's span input goes on at pos.
void mark_at_pos(inflater *f)
{
    f->mark = f->pos < f->span_end ? f->pos : nullptr;
}

// Takes a byte into the empty lead, from the held bytes or the span.
void pull_lead_byte(inflater *f)
{
    if (f->held_size > 0) {
        f->lead = f->held[0];
        memmove(f->held, f->held + 1, --f->held_size);
    } else {
        f->lead = *f->pos++;
    }
    f->lead_bits = 8;
}

// Drops count bits from the front of the input: lead, held bytes, span. The
// count ends on a byte boundary of the input.
void drop_bits(inflater *f, size_t count)
{
    if (count < f->lead_bits) {
        f->lead >>= count;
        f->lead_bits -= static_cast<unsigned>(count);
        return;
    }
    size_t bytes = (count - f->lead_bits) / 8;
    f->lead = 0;
    f->lead_bits = 0;
    size_t from_held = bytes < f->held_size ? bytes : f->held_size;
    memmove(f->held, f->held + from_held, f->held_size - from_held);
    f->held_size -= from_held;
    f->pos += bytes - from_held;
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
    sync_window(f, io);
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

step end_block(inflater *f)
{
    if (f->block_final) {
        f->mode = mode_ended;
        return step_member_end;
    }
    f->mode = mode_header;
    return step_again;
}

// zlib takes the block over from the checkpoint; skip is what it makes
// again that was delivered already.
step start_zlib(inflater *f, uint64_t skip)
{
    z_stream *z = &f->z;
    inflateReset(z);
    // The bits from the checkpoint to the held bytes: the block's header
    // first when the checkpoint is inside the block. Its final bit is set, so
    // that zlib stops at the block's end.
    unsigned char bits[sizeof f->zlib_lead + 1];
    size_t count = 0;
    if (f->checkpoint_in_block) {
        for (size_t i = 0; i < f->header_bits; i++)
            put_bit(bits, count++, i == 0 ? 1 : bit_at(f->header_copy, f->header_skip + i));
    }
    for (unsigned i = 0; i < f->lead_bits; i++) {
        unsigned bit = count == 0 ? 1 : static_cast<unsigned>(f->lead >> i) & 1u;
        put_bit(bits, count++, bit);
    }
    // The held bytes and the span go on at a byte boundary: the bits in
    // front of them that do not make whole bytes go in first, by themselves.
    unsigned loose = static_cast<unsigned>(count % 8);
    if (loose > 0) {
        unsigned value = 0;
        for (unsigned i = 0; i < loose; i++)
            value |= bit_at(bits, i) << i;
        inflatePrime(z, static_cast<int>(loose), static_cast<int>(value));
    }
    f->zlib_lead_size = (count - loose) / 8;
    for (size_t i = 0; i < count - loose; i++)
        put_bit(f->zlib_lead, i, bit_at(bits, loose + i));
    size_t window_size;
    const unsigned char *window = output_window_saved(&f->window, &window_size);
    if (window_size > 0 &&
        inflateSetDictionary(z, window, static_cast<uInt>(window_size)) != Z_OK)
        return step_no_memory;
    f->zlib_lead_next = 0;
    f->zlib_held_next = 0;
    f->zlib_pos = f->mark != nullptr ? f->mark : f->span_end;
    f->zlib_skip = skip;
    f->holding_byte = false;
    f->mode = mode_zlib;
    return step_again;
}

// ISA-L's reading is not to be trusted from the checkpoint on: zlib decodes
// the block again from there. The output of the call that failed was never
// delivered.
step replay(inflater *f)
{
    return start_zlib(f, f->produced - f->checkpoint_produced);
}

void start_isal(inflater *f)
{
    inflate_state *s = &f->isal;
    isal_inflate_init(s);
    s->crc_flag = ISAL_DEFLATE;
    size_t window_size;
    const unsigned char *window = output_window_saved(&f->window, &window_size);
    if (window_size > 0)
        isal_inflate_set_dict(s, const_cast<uint8_t *>(window), static_cast<uint32_t>(window_size));
    // The bits ISA-L starts with, the block's final bit set.
    s->read_in = f->lead | 1;
    s->read_in_length = static_cast<int32_t>(f->lead_bits);
    f->held_given = 0;
    f->mode = mode_isal;
}

step read_header(inflater *f, inflater_io *io)
{
    if (f->lead_bits == 0) {
        if (f->held_size == 0 && f->pos == f->span_end)
            return step_wait;
        pull_lead_byte(f);
    }
    // The input from the lead on, in one piece, the lead's bits ending on a
    // byte boundary.
    unsigned char bytes[8 + 2 * deflate_header_most_bytes];
    unsigned skip = (8 - f->lead_bits % 8) % 8;
    uint64_t shifted = f->lead << skip;
    size_t size = (f->lead_bits + skip) / 8;
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<unsigned char>(shifted >> (8 * i));
    memcpy(bytes + size, f->held, f->held_size);
    size += f->held_size;
    size_t from_span = static_cast<size_t>(f->span_end - f->pos);
    if (from_span > deflate_header_most_bytes)
        from_span = deflate_header_most_bytes;
    memcpy(bytes + size, f->pos, from_span);
    size += from_span;

    deflate_header header;
    switch (deflate_header_read(bytes, size, skip, &header)) {
    case deflate_header_whole:
        break;
    case deflate_header_refused:
        f->mode = mode_failed;
        return step_damaged;
    case deflate_header_short:
        if (f->pos == f->span_end)
            return step_wait;
        // The header goes on in the next span: keep what there is of it.
        if (f->held_size + from_span > sizeof f->held || f->pos + from_span != f->span_end) {
            f->mode = mode_failed;
            return step_damaged;
        }
        memcpy(f->held + f->held_size, f->pos, from_span);
        f->held_size += from_span;
        f->pos = f->span_end;
        f->mark = nullptr;
        return step_wait;
    }

    // The block begins here: a checkpoint.
    sync_window(f, io);
    output_window_save(&f->window);
    f->checkpoint_produced = f->produced;
    f->checkpoint_in_block = false;
    mark_at_pos(f);
    f->block_final = header.final;
    f->header_skip = skip;
    f->header_bits = header.bits;
    memcpy(f->header_copy, bytes, (skip + header.bits + 7) / 8);
    if (header.type == deflate_stored) {
        drop_bits(f, header.bits);
        mark_at_pos(f);
        f->stored_left = header.stored_length;
        f->mode = mode_stored;
    } else if (header.complete) {
        start_isal(f);
    } else {
        return start_zlib(f, 0);
    }
    return step_again;
}

step copy_stored(inflater *f, inflater_io *io)
{
    while (f->stored_left > 0 && io->avail_out > 0) {
        size_t count;
        if (f->lead_bits >= 8) {
            *io->next_out = static_cast<unsigned char>(f->lead);
            f->lead >>= 8;
            f->lead_bits -= 8;
            count = 1;
        } else if (f->held_size > 0) {
            count = f->held_size;
            if (count > f->stored_left)
                count = f->stored_left;
            if (count > io->avail_out)
                count = io->avail_out;
            memcpy(io->next_out, f->held, count);
            memmove(f->held, f->held + count, f->held_size - count);
            f->held_size -= count;
        } else if (f->pos < f->span_end) {
            count = static_cast<size_t>(f->span_end - f->pos);
            if (count > f->stored_left)
                count = f->stored_left;
            if (count > io->avail_out)
                count = io->avail_out;
            memcpy(io->next_out, f->pos, count);
            f->pos += count;
        } else {
            return step_wait;
        }
        deliver(f, io, count);
        f->stored_left -= static_cast<uint32_t>(count);
    }
    if (f->stored_left > 0)
        return step_wait;
    mark_at_pos(f);
    return end_block(f);
}

step run_isal(inflater *f, inflater_io *io)
{
    inflate_state *s = &f->isal;
    // The held bytes (a header that began in an earlier span) go first.
    bool from_held = f->held_given < f->held_size;
    const unsigned char *in = from_held ? f->held + f->held_given : f->pos;
    size_t in_size = from_held ? f->held_size - f->held_given
                               : static_cast<size_t>(f->span_end - f->pos);
    s->next_in = const_cast<uint8_t *>(in);
    s->avail_in = clamp_u32(in_size);
    s->next_out = io->next_out;
    s->avail_out = clamp_u32(io->avail_out);
    uint32_t room = s->avail_out;
    uint32_t given = s->avail_in;
    int result = isal_inflate(s);
    size_t taken = given - s->avail_in;
    if (result < 0 || result == ISAL_NEED_DICT)
        return replay(f);
    size_t made = room - s->avail_out;
    deliver(f, io, made);
    if (from_held)
        f->held_given += taken;
    else
        f->pos += taken;

    if (s->block_state == ISAL_BLOCK_FINISH) {
        // The block has ended: ISA-L's bits beyond it, and any held bytes
        // it did not take, begin the next block.
        f->lead_bits = static_cast<unsigned>(s->read_in_length);
        f->lead = low_bits(s->read_in, f->lead_bits);
        memmove(f->held, f->held + f->held_given, f->held_size - f->held_given);
        f->held_size -= f->held_given;
        f->held_given = 0;
        f->holding_byte = false;
        mark_at_pos(f);
        return end_block(f);
    }
    if (taken == 0 && made == 0)
        return replay(f);
    if (from_held)
        return s->avail_in == 0 ? step_again : step_wait;
    if (f->pos < f->span_end)
        return step_wait; // the room is full
    // The span is used up.
    if (isal_settled(s)) {
        take_checkpoint_in_block(f, io);
        // The input ends inside the block: zlib decodes what ISA-L's bits
        // still hold, as far as it can.
        return io->input_final ? replay(f) : step_wait;
    }
    if (s->block_state == ISAL_BLOCK_HDR || s->block_state == ISAL_BLOCK_NEW_HDR) {
        // ISA-L is still in the header: the checkpoint, at the block's
        // start, keeps the bytes of it that the span held.
        size_t rest = f->mark != nullptr ? static_cast<size_t>(f->span_end - f->mark) : 0;
        if (f->held_size + rest > sizeof f->held) {
            f->mode = mode_failed;
            return step_damaged;
        }
        memcpy(f->held + f->held_size, f->mark, rest);
        f->held_size += rest;
        f->held_given = f->held_size;
        f->mark = nullptr;
        return io->input_final ? replay(f) : step_wait;
    }
    f->holding_byte = true;
    return step_wait;
}

// The block ended in zlib's decoding: the bits after it, in the byte zlib
// took last, then what zlib did not take, begin the next block.
step end_zlib_block(inflater *f)
{
    unsigned unused = static_cast<unsigned>(f->z.data_type & 7);
    f->lead = unused > 0 ? static_cast<uint64_t>(f->last_byte >> (8 - unused)) : 0;
    f->lead_bits = unused;
    for (; f->zlib_lead_next < f->zlib_lead_size; f->zlib_lead_next++) {
        if (f->lead_bits + 8 > lead_most_bits) {
            f->mode = mode_failed;
            return step_damaged;
        }
        f->lead |= static_cast<uint64_t>(f->zlib_lead[f->zlib_lead_next]) << f->lead_bits;
        f->lead_bits += 8;
    }
    memmove(f->held, f->held + f->zlib_held_next, f->held_size - f->zlib_held_next);
    f->held_size -= f->zlib_held_next;
    // zlib may stop before where ISA-L had read: reading goes on from there.
    f->pos = f->zlib_pos;
    f->holding_byte = false;
    mark_at_pos(f);
    return end_block(f);
}

step run_zlib(inflater *f, inflater_io *io)
{
    z_stream *z = &f->z;
    const unsigned char *in;
    size_t in_size;
    int source;
    if (f->zlib_lead_next < f->zlib_lead_size) {
        in = f->zlib_lead + f->zlib_lead_next;
        in_size = f->zlib_lead_size - f->zlib_lead_next;
        source = 0;
    } else if (f->zlib_held_next < f->held_size) {
        in = f->held + f->zlib_held_next;
        in_size = f->held_size - f->zlib_held_next;
        source = 1;
    } else {
        in = f->zlib_pos;
        in_size = static_cast<size_t>(f->span_end - f->zlib_pos);
        source = 2;
    }
    size_t room = io->avail_out;
    bool skipping = f->zlib_skip > 0;
    if (skipping && room > f->zlib_skip)
        room = static_cast<size_t>(f->zlib_skip);
    z->next_in = const_cast<Bytef *>(in);
    z->avail_in = clamp_u32(in_size);
    z->next_out = io->next_out;
    z->avail_out = clamp_u32(room);
    uInt given = z->avail_in, offered = z->avail_out;
    int result = inflate(z, Z_BLOCK);
    size_t taken = given - z->avail_in;
    size_t made = offered - z->avail_out;
    if (taken > 0)
        f->last_byte = in[taken - 1];
    if (source == 0)
        f->zlib_lead_next += taken;
    else if (source == 1)
        f->zlib_held_next += taken;
    else
        f->zlib_pos += taken;
    if (source == 2 && f->zlib_pos > f->pos)
        f->pos = f->zlib_pos;
    if (skipping)
        f->zlib_skip -= made;
    else
        deliver(f, io, made);

    if (result == Z_MEM_ERROR)
        return step_no_memory;
    if (result != Z_OK && result != Z_BUF_ERROR) {
        f->mode = mode_failed;
        return step_damaged;
    }
    // With Z_BLOCK, zlib returns right after a block's end-of-block code.
    if (z->data_type & 128)
        return end_zlib_block(f);
    return taken == 0 && made == 0 ? step_wait : step_again;
}

void begin_call(inflater *f, inflater_io *io)
{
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
    sync_window(f, io);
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
    step next = step_wait;
    do {
        switch (f->mode) {
        case mode_header:
            next = read_header(f, io);
            break;
        case mode_isal:
            next = run_isal(f, io);
            break;
        case mode_zlib:
            next = run_zlib(f, io);
            break;
        case mode_stored:
            next = copy_stored(f, io);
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
    f->holding_byte = false;
    output_window_clear(&f->window);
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
