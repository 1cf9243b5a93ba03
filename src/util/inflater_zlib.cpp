// The inflater on zlib's raw inflate.
#include "inflater.h"

#include <climits>
#include <cstdlib>
#include <zlib.h>

struct inflater {
    z_stream z;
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
    return state;
}

static uInt clamp_uint(size_t size)
{
    return size < UINT_MAX ? static_cast<uInt>(size) : UINT_MAX;
}

inflater_result inflater_run(inflater *state, inflater_io *io)
{
    z_stream *z = &state->z;
    uInt in = clamp_uint(io->avail_in);
    uInt out = clamp_uint(io->avail_out);
    z->next_in = const_cast<Bytef *>(io->next_in);
    z->avail_in = in;
    z->next_out = io->next_out;
    z->avail_out = out;
    int result = inflate(z, Z_NO_FLUSH);
    io->next_in += in - z->avail_in;
    io->avail_in -= in - z->avail_in;
    io->next_out += out - z->avail_out;
    io->avail_out -= out - z->avail_out;
    // zlib stops exactly at the end of the deflate data: nothing to hand back.
    io->returned_count = 0;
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

void inflater_reset(inflater *state)
{
    inflateReset(&state->z);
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
