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

void inflater_start_isal(inflater *f)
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
