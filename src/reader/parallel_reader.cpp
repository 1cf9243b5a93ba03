// The reader over the decode engine's pieces.
#include "parallel_reader.h"

#include "decode_engine.h"
#include "member_decoder.h"
#include "reader_buffer.h"

#include <cstdlib>
#include <cstring>

// The next bytes are those of the stitch, then those of the current piece
// from position on. A view shows one or the other, never both.
struct parallel_reader {
    decode_engine *engine;
    engine_buffer *current;
    size_t position;
    // The piece after the current one, taken as soon as it is there.
    engine_buffer *ahead;
    unsigned char *stitch; // parallel_reader_prefix_most bytes
    size_t stitch_start, stitch_end;
    bool over; // the engine has handed over its last piece: outcome holds
    decode_outcome outcome;
    bool end_shown; // a read has come back short at the end of the data
};

static size_t in_current(const parallel_reader *reader)
{
    return reader->current != nullptr ? reader->current->size - reader->position : 0;
}

static size_t in_stitch(const parallel_reader *reader)
{
    return reader->stitch_end - reader->stitch_start;
}

// What a view of the stitch shows: it may begin with more than a view.
static size_t shown_of_stitch(const parallel_reader *reader)
{
    return in_stitch(reader) < gzip_reader_buffer_size ? in_stitch(reader) : gzip_reader_buffer_size;
}

// What a view of the current piece shows: a piece may hold more than a view.
static size_t shown_of_current(const parallel_reader *reader)
{
    return in_current(reader) < gzip_reader_buffer_size ? in_current(reader)
                                                        : gzip_reader_buffer_size;
}

static size_t buffered(const parallel_reader *reader)
{
    return in_stitch(reader) + in_current(reader) +
           (reader->ahead != nullptr ? reader->ahead->size : 0);
}

static bool failed(const parallel_reader *reader)
{
    return reader->over && reader->outcome.state < 0;
}

// Gives the used-up piece back and takes the next; false when none will come.
static bool next_piece(parallel_reader *reader)
{
    if (reader->current != nullptr) {
        decode_engine_give_back(reader->engine, reader->current);
        reader->current = nullptr;
    }
    reader->position = 0;
    if (reader->ahead != nullptr) {
        reader->current = reader->ahead;
        reader->ahead = nullptr;
    } else {
        if (reader->over)
            return false;
        reader->current = decode_engine_take(reader->engine, &reader->outcome);
        reader->over = reader->current == nullptr;
        if (reader->over)
            return false;
    }
    reader->ahead = decode_engine_try_take(reader->engine);
    return true;
}

// Once the caller has every byte decoded so far, the decoding is waited
// for up to the next byte or the end, so that at end answers at once.
static void look_past_delivered(parallel_reader *reader)
{
    if (buffered(reader) == 0)
        next_piece(reader);
}

// Joins bytes behind the stitch's until it holds wanted or the data ends.
static void extend_stitch(parallel_reader *reader, size_t wanted)
{
    if (parallel_reader_prefix_most - reader->stitch_end < wanted - in_stitch(reader)) {
        memmove(reader->stitch, reader->stitch + reader->stitch_start, in_stitch(reader));
        reader->stitch_end -= reader->stitch_start;
        reader->stitch_start = 0;
    }
    while (in_stitch(reader) < wanted) {
        if (in_current(reader) == 0 && !next_piece(reader))
            break;
        size_t count = wanted - in_stitch(reader);
        if (count > in_current(reader))
            count = in_current(reader);
        memcpy(reader->stitch + reader->stitch_end, reader->current->data + reader->position, count);
        reader->stitch_end += count;
        reader->position += count;
    }
}

parallel_reader *parallel_reader_open(int descriptor, const decode_engine_tuning *tuning,
                                      int cpus, const decode_start *start,
                                      const unsigned char *prefix, size_t prefix_size)
{
    parallel_reader *reader = static_cast<parallel_reader *>(calloc(1, sizeof(parallel_reader)));
    if (reader == nullptr)
        return nullptr;
    reader->stitch = static_cast<unsigned char *>(malloc(parallel_reader_prefix_most));
    if (reader->stitch != nullptr)
        reader->engine = decode_engine_open(descriptor, tuning, cpus, start);
    if (reader->engine == nullptr) {
        free(reader->stitch);
        free(reader);
        return nullptr;
    }
    if (prefix_size > 0)
        memcpy(reader->stitch, prefix, prefix_size);
    reader->stitch_end = prefix_size;
    return reader;
}

bool parallel_reader_handed_back(const parallel_reader *reader)
{
    return reader->over && reader->outcome.state == decode_handed_back;
}

size_t parallel_reader_rest(const parallel_reader *reader, const unsigned char **bytes)
{
    *bytes = reader->stitch + reader->stitch_start;
    return in_stitch(reader);
}

decode_engine *parallel_reader_hand_back(parallel_reader *reader, member_seam *seam, bool *ended,
                                         bool *read_error, bool *member_gains_nothing)
{
    decode_engine_hand_back(reader->engine, seam, ended, read_error, member_gains_nothing);
    return reader->engine;
}

void parallel_reader_release(parallel_reader *reader)
{
    if (reader->current != nullptr)
        decode_engine_give_back(reader->engine, reader->current);
    if (reader->ahead != nullptr)
        decode_engine_give_back(reader->engine, reader->ahead);
    free(reader->stitch);
    free(reader);
}

int parallel_reader_read(parallel_reader *reader, unsigned char *out, size_t room)
{
    if (room == 0) {
        // Whether the next bytes are a failure is known only once they are
        // looked at.
        while (buffered(reader) == 0 && next_piece(reader)) {
        }
        return buffered(reader) == 0 && failed(reader) ? -1 : 0;
    }
    size_t delivered = in_stitch(reader) < room ? in_stitch(reader) : room;
    memcpy(out, reader->stitch + reader->stitch_start, delivered);
    reader->stitch_start += delivered;
    while (delivered < room) {
        if (in_current(reader) == 0 && !next_piece(reader))
            break;
        size_t count = room - delivered < in_current(reader) ? room - delivered : in_current(reader);
        memcpy(out + delivered, reader->current->data + reader->position, count);
        reader->position += count;
        delivered += count;
    }
    look_past_delivered(reader);
    if (delivered == 0 && failed(reader))
        return -1;
    // A read shows the end by coming back short.
    if (reader->over && reader->outcome.state == decoder_end && delivered < room)
        reader->end_shown = true;
    return static_cast<int>(delivered);
}

size_t parallel_reader_view(parallel_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (in_stitch(reader) == 0) {
        if (in_current(reader) == 0 && !next_piece(reader))
            return 0;
        if (in_current(reader) >= wanted) {
            *bytes = reader->current->data + reader->position;
            return shown_of_current(reader);
        }
        // The bytes wanted run into the next piece: join them.
        reader->stitch_start = 0;
        reader->stitch_end = in_current(reader);
        memcpy(reader->stitch, reader->current->data + reader->position, reader->stitch_end);
        reader->position = reader->current->size;
    }
    if (in_stitch(reader) < wanted)
        extend_stitch(reader, wanted);
    *bytes = reader->stitch + reader->stitch_start;
    return shown_of_stitch(reader);
}

size_t parallel_reader_listed(const parallel_reader *reader, const unsigned char **listing,
                              size_t *listing_size)
{
    const engine_buffer *piece = reader->current;
    if (in_stitch(reader) > 0 || piece == nullptr || !piece->has_listing ||
        piece->listing.begin != reader->position)
        return 0;
    *listing = piece->listed;
    *listing_size = piece->listing.size;
    return piece->listing.end - piece->listing.begin;
}

void parallel_reader_pass_listed(parallel_reader *reader)
{
    reader->position = reader->current->listing.end;
    look_past_delivered(reader);
}

void parallel_reader_consume(parallel_reader *reader, size_t count)
{
    // A view shows the stitch while it holds bytes, else the current piece.
    if (in_stitch(reader) > 0)
        reader->stitch_start += count < shown_of_stitch(reader) ? count : shown_of_stitch(reader);
    else
        reader->position += count < shown_of_current(reader) ? count : shown_of_current(reader);
    look_past_delivered(reader);
}

bool parallel_reader_at_end(const parallel_reader *reader)
{
    if (!reader->over || reader->outcome.state != decoder_end || buffered(reader) != 0)
        return false;
    // A member that ends with the last byte shows its end with that byte; an
    // empty member after it, only through one more read.
    return reader->end_shown || reader->outcome.last_member_had_data;
}

int parallel_reader_close(parallel_reader *reader)
{
    decode_engine *engine = reader->engine;
    int result = failed(reader) ? reader->outcome.state : 0;
    parallel_reader_release(reader);
    decode_engine_close(engine);
    return result;
}
