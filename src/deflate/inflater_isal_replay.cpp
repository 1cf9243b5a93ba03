// The inflater on ISA-L, when zlib decodes a block: the block's header and
// the bits from the checkpoint are fed to zlib first (some through
// inflatePrime, so that the span's bytes that follow go on at a byte
// boundary), with the window there; the bytes zlib makes that were
// delivered already are dropped. zlib stops at the block's end: the block
// is marked final in what it is given, and Z_BLOCK returns right after the
// end-of-block code, before the padding a final block ends with is dropped.
#include "inflater_isal_replay.h"

#include <cstring>

namespace {

constexpr unsigned lead_most_bits = 64;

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

// The block ended in zlib's decoding: the bits after it, in the byte zlib
// took last, then what zlib did not take, begin the next block.
inflater_step end_zlib_block(inflater *f)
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
    inflater_mark_at_pos(f);
    return inflater_end_block(f);
}

} // namespace

inflater_step inflater_start_zlib(inflater *f, uint64_t skip)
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
    f->isal_history = false;
    f->mode = mode_zlib;
    return step_again;
}

inflater_step inflater_run_zlib(inflater *f, inflater_io *io)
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
        inflater_deliver(f, io, made);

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
