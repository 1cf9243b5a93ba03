// The steps the ISA-L inflater's parts share (inflater_isal_state.h).
#include "inflater_isal_state.h"

#include <cstring>

void inflater_sync_window(inflater *f, const inflater_io *io)
{
    output_window_add(&f->window, f->synced, static_cast<size_t>(io->next_out - f->synced));
    f->synced = io->next_out;
}

bool inflater_hold_rest_of_span(inflater *f, const unsigned char *from)
{
    size_t rest = static_cast<size_t>(f->span_end - from);
    if (f->held_size + rest > sizeof f->held)
        return false;
    memcpy(f->held + f->held_size, from, rest);
    f->held_size += rest;
    f->mark = nullptr;
    return true;
}

namespace {

// ISA-L's own buffer: twice the window, and its look-ahead.
constexpr size_t isal_buffer = 2 * ISAL_DEF_HIST_SIZE;
// Output its buffer must have room for when a block starts on it: else the
// window moves to the buffer's front first (a copy of 32 KiB).
constexpr size_t least_isal_room = 8 * 1024;
// What ISA-L may leave unfilled in its buffer before it stops for room.
constexpr size_t isal_room_slack = 1024;

} // namespace

void inflater_start_isal(inflater *f)
{
    inflate_state *s = &f->isal;
    if (f->isal_history && s->block_state == ISAL_BLOCK_FINISH &&
        s->tmp_out_processed == s->tmp_out_valid) {
        if (isal_buffer - static_cast<size_t>(s->tmp_out_valid) < least_isal_room) {
            memmove(s->tmp_out_buffer, s->tmp_out_buffer + s->tmp_out_valid - ISAL_DEF_HIST_SIZE,
                    ISAL_DEF_HIST_SIZE);
            s->tmp_out_valid = s->tmp_out_processed = ISAL_DEF_HIST_SIZE;
        }
        s->block_state = ISAL_BLOCK_NEW_HDR;
        s->bfinal = 0;
    } else {
        isal_inflate_init(s);
        s->crc_flag = ISAL_DEFLATE;
        size_t window_size;
        const unsigned char *window = output_window_saved(&f->window, &window_size);
        if (window_size > 0)
            isal_inflate_set_dict(s, const_cast<uint8_t *>(window), static_cast<uint32_t>(window_size));
    }
    f->isal_history = true;
    f->block_start_bit = inflater_input_bit(f);
    // The bits ISA-L starts with, the block's final bit set.
    s->read_in = f->lead | 1;
    s->read_in_length = static_cast<int32_t>(f->lead_bits);
    f->held_given = 0;
    f->mode = mode_isal;
}

size_t inflater_isal_room(const inflater *f, size_t room)
{
    const inflate_state *s = &f->isal;
    const auto valid = static_cast<size_t>(s->tmp_out_valid);
    if (valid <= ISAL_DEF_HIST_SIZE || s->block_state == ISAL_BLOCK_INPUT_DONE)
        return room;
    size_t buffered = valid - static_cast<size_t>(s->tmp_out_processed);
    size_t free = valid < isal_buffer ? isal_buffer - valid : 0;
    // With no room in its buffer, ISA-L only hands out what it holds: one
    // byte of it stays.
    size_t limit = free > isal_room_slack ? buffered + free - isal_room_slack
                                          : (buffered > 0 ? buffered - 1 : 0);
    return room < limit ? room : limit;
}

void inflater_deliver(inflater *f, inflater_io *io, size_t count)
{
    io->next_out += count;
    io->avail_out -= count;
    f->produced += count;
}

void inflater_mark_at_pos(inflater *f)
{
    f->mark = f->pos < f->span_end ? f->pos : nullptr;
}

inflater_step inflater_end_block(inflater *f)
{
    if (f->block_final) {
        f->mode = mode_ended;
        return step_member_end;
    }
    f->mode = mode_header;
    return step_again;
}
