// The inflater on ISA-L's streaming raw inflate.
#include "inflater.h"

#include <cstdint>
#include <cstdlib>
#include <isa-l/igzip_lib.h>

struct inflater {
    inflate_state state;
};

inflater *inflater_open()
{
    inflater *state = static_cast<inflater *>(malloc(sizeof(inflater)));
    if (state == nullptr)
        return nullptr;
    inflater_reset(state);
    return state;
}

static uint32_t clamp_u32(size_t size)
{
    return size < UINT32_MAX ? static_cast<uint32_t>(size) : UINT32_MAX;
}

inflater_result inflater_run(inflater *state, inflater_io *io)
{
    inflate_state *s = &state->state;
    uint32_t in = clamp_u32(io->avail_in);
    uint32_t out = clamp_u32(io->avail_out);
    s->next_in = const_cast<uint8_t *>(io->next_in);
    s->avail_in = in;
    s->next_out = io->next_out;
    s->avail_out = out;
    int result = isal_inflate(s);
    io->next_in += in - s->avail_in;
    io->avail_in -= in - s->avail_in;
    io->returned_count = 0;
    // A call that finds the data damaged gives nothing: ISA-L copies a match
    // before it checks how far back it reaches, so a match from before the
    // member's start fills bytes from the inflater's own memory, whatever it
    // held. The calls before it gave only what the data says.
    if (result < 0 || result == ISAL_NEED_DICT)
        return inflater_damaged;
    io->next_out += out - s->avail_out;
    io->avail_out -= out - s->avail_out;
    if (s->block_state != ISAL_BLOCK_FINISH)
        return inflater_more;

    // ISA-L loads input ahead into a 64-bit bit buffer, so at the end of the
    // final block it may hold up to 8 bytes that follow the deflate data (the
    // trailer). The bits below a byte boundary are the last byte's padding;
    // the whole bytes above them are handed back, oldest first, or the
    // trailer and the next member would be lost.
    int bits = s->read_in_length > 0 ? s->read_in_length : 0;
    uint64_t held = s->read_in >> (bits % 8);
    size_t count = static_cast<size_t>(bits / 8);
    for (size_t i = 0; i < count && i < sizeof io->returned; i++)
        io->returned[i] = static_cast<unsigned char>(held >> (8 * i));
    io->returned_count = count < sizeof io->returned ? count : sizeof io->returned;
    s->read_in = 0;
    s->read_in_length = 0;
    return inflater_member_end;
}

void inflater_reset(inflater *state)
{
    isal_inflate_init(&state->state);
    state->state.crc_flag = ISAL_DEFLATE; // raw deflate: no wrapper, no checksum
}

void inflater_close(inflater *state)
{
    free(state);
}

const char *inflater_name()
{
    return "ISA-L";
}
