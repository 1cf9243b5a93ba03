// The inflater on zlib's raw inflate.
#include "inflater.h"

#include <climits>
#include <cstdlib>
#include <zlib.h>

struct inflater {
    z_stream z;
    // The member's decoding begins at a block boundary, skip bits into the
    // first input byte, which is primed into zlib by hand.
    bool start_pending;
    unsigned start_skip;
    uint64_t primed_bytes;
    // Where to stop, and the block boundary zlib stands at, if any.
    uint64_t stop_bit;
    bool stop_before_final;
    bool at_boundary;
    uint64_t boundary_bit;
    unsigned boundary_unused; // bits of last_byte after the boundary
    bool no_memory;           // the start's window could not be taken
    unsigned char last_byte; // the input byte zlib took last
};

inflater *inflater_open()
{
    inflater *state = static_cast<inflater *>(calloc(1, sizeof(inflater)));
    if (state == nullptr)
        return nullptr;
    if (inflateInit2(&state->z, -15) != Z_OK) {
        free(state);
        return nullptr;
    }
    inflater_reset(state);
    return state;
}

static uInt clamp_uint(size_t size)
{
    return size < UINT_MAX ? static_cast<uInt>(size) : UINT_MAX;
}

// Whether the block zlib stands before is the final one: 1 or 0, or -1
// when that bit is not in yet.
int next_block_final(const inflater *state, const inflater_io *io)
{
    unsigned unused = state->boundary_unused;
    if (unused > 0)
        return (state->last_byte >> (8 - unused)) & 1;
    return io->avail_in > 0 ? io->next_in[0] & 1 : -1;
}

inflater_result inflater_run(inflater *state, inflater_io *io)
{
    z_stream *z = &state->z;
    io->returned_count = 0;
    if (state->no_memory)
        return inflater_no_memory;
    if (state->start_pending) {
        if (io->avail_in == 0)
            return inflater_more;
        state->last_byte = io->next_in[0];
        inflatePrime(z, static_cast<int>(8 - state->start_skip), state->last_byte >> state->start_skip);
        io->next_in++;
        io->avail_in--;
        state->primed_bytes = 1;
        state->start_pending = false;
    }
    for (;;) {
        bool stopping = state->stop_bit != inflater_no_stop;
        if (stopping && state->at_boundary) {
            if (state->boundary_bit >= state->stop_bit)
                return inflater_stopped;
            if (state->stop_before_final) {
                int final = next_block_final(state, io);
                if (final < 0)
                    return inflater_more;
                if (final == 1)
                    return inflater_stopped;
            }
        }
        uInt in = clamp_uint(io->avail_in);
        uInt out = clamp_uint(io->avail_out);
        z->next_in = const_cast<Bytef *>(io->next_in);
        z->avail_in = in;
        z->next_out = io->next_out;
        z->avail_out = out;
        // Z_BLOCK returns after each block, where a stop may be due.
        int result = inflate(z, stopping ? Z_BLOCK : Z_NO_FLUSH);
        uInt taken = in - z->avail_in;
        uInt made = out - z->avail_out;
        if (taken > 0)
            state->last_byte = io->next_in[taken - 1];
        io->next_in += taken;
        io->avail_in -= taken;
        io->next_out += made;
        io->avail_out -= made;
        if (result == Z_OK && stopping && (z->data_type & 128) != 0) {
            // 64: the block that ended was the final one; the next call
            // ends the member.
            state->at_boundary = (z->data_type & 64) == 0;
            state->boundary_unused = static_cast<unsigned>(z->data_type & 7);
            state->boundary_bit = 8 * (state->primed_bytes + z->total_in) - state->boundary_unused;
            continue;
        }
        if (taken > 0 || made > 0)
            state->at_boundary = false;
        // zlib stops exactly at the end of the deflate data: nothing to hand back.
        switch (result) {
        case Z_OK:
        case Z_BUF_ERROR: // no progress possible; the caller sees that
            return inflater_more;
        case Z_STREAM_END:
            return inflater_member_end;
        case Z_MEM_ERROR:
            return inflater_no_memory;
        default:
            return inflater_damaged;
        }
    }
}

void inflater_reset(inflater *state)
{
    inflateReset(&state->z);
    state->start_pending = false;
    state->start_skip = 0;
    state->primed_bytes = 0;
    state->stop_bit = inflater_no_stop;
    state->stop_before_final = false;
    state->at_boundary = true;
    state->boundary_bit = 0;
    state->boundary_unused = 0;
    state->no_memory = false;
}

void inflater_start_at_block(inflater *state, unsigned skip_bits, const unsigned char *window,
                             size_t window_size)
{
    if (window_size > 0 &&
        inflateSetDictionary(&state->z, window, static_cast<uInt>(window_size)) != Z_OK)
        state->no_memory = true;
    state->start_skip = skip_bits;
    state->start_pending = skip_bits > 0;
    state->boundary_bit = skip_bits;
    state->boundary_unused = skip_bits > 0 ? 8 - skip_bits : 0;
}

void inflater_stop_at(inflater *state, uint64_t bit, bool before_final)
{
    state->stop_bit = bit;
    state->stop_before_final = before_final;
}

uint64_t inflater_stopped_bit(const inflater *state)
{
    return state->boundary_bit;
}

size_t inflater_window(const inflater *state, unsigned char *out)
{
    uInt size = 0;
    inflateGetDictionary(const_cast<z_stream *>(&state->z), out, &size);
    return size;
}

void inflater_close(inflater *state)
{
    if (state == nullptr)
        return;
    inflateEnd(&state->z);
    free(state);
}

const char *inflater_name()
{
    return "zlib";
}
