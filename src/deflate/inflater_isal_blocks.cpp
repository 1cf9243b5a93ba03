// The ISA-L inflater's block headers, read by zlib's rules before ISA-L is
// started at the block, and its stored blocks, copied here. Both read the
// input as the checkpoint keeps it: the lead bits, the held bytes, the span.
#include "inflater_isal_blocks.h"

#include "inflater_isal_replay.h"

#include <cstring>

namespace {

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

} // namespace

inflater_step inflater_read_header(inflater *f, inflater_io *io)
{
    // Whether the stop is here needs no bit of the block: the input may end
    // right before it. Until the first byte is taken, the block begins
    // start_skip bits into it.
    if (f->stop_bit != inflater_no_stop) {
        uint64_t at = f->start_skip > 0 ? f->start_skip : inflater_input_bit(f);
        if (at >= f->stop_bit) {
            f->stopped_bit = at;
            return step_stopped;
        }
    }
    if (f->lead_bits == 0) {
        if (f->held_size == 0 && f->pos == f->span_end)
            return step_wait;
        pull_lead_byte(f);
        if (f->start_skip > 0) {
            f->lead >>= f->start_skip;
            f->lead_bits -= f->start_skip;
            f->start_skip = 0;
        }
    }
    if (f->stop_bit != inflater_no_stop && f->stop_before_final && (f->lead & 1) != 0) {
        f->stopped_bit = inflater_input_bit(f);
        return step_stopped;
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
        if (f->pos + from_span != f->span_end || !inflater_hold_rest_of_span(f, f->pos)) {
            f->mode = mode_failed;
            return step_damaged;
        }
        f->pos = f->span_end;
        return step_wait;
    }

    // The block begins here: a checkpoint.
    inflater_sync_window(f, io);
    output_window_save(&f->window);
    f->checkpoint_produced = f->produced;
    f->checkpoint_in_block = false;
    inflater_mark_at_pos(f);
    f->block_final = header.final;
    f->header_skip = skip;
    f->header_bits = header.bits;
    memcpy(f->header_copy, bytes, (skip + header.bits + 7) / 8);
    if (header.type == deflate_stored) {
        drop_bits(f, header.bits);
        inflater_mark_at_pos(f);
        f->stored_left = header.stored_length;
        // Its bytes never pass through ISA-L's buffer.
        f->isal_history = f->isal_history && header.stored_length == 0;
        f->mode = mode_stored;
    } else if (header.complete) {
        inflater_start_isal(f);
    } else {
        return inflater_start_zlib(f, 0);
    }
    return step_again;
}

inflater_step inflater_copy_stored(inflater *f, inflater_io *io)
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
        inflater_deliver(f, io, count);
        f->stored_left -= static_cast<uint32_t>(count);
    }
    if (f->stored_left > 0)
        return step_wait;
    inflater_mark_at_pos(f);
    return inflater_end_block(f);
}
