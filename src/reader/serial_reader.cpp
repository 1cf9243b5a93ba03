// The one-thread reader: the member decoder fed from the stream a block at a
// time, or the file's bytes unchanged when it is not gzip. Decoded bytes are
// produced ahead into the reader's own buffer, so that the walk's many small
// reads cost a copy, not a call into the inflater.
#include "serial_reader.h"

#include "member_decoder.h"
#include "member_form.h"
#include "platform.h"
#include "reader_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// decoder.state describes the decoding, which runs ahead of what the caller
// has been given: the bytes between decoded_start and decoded_end are still
// to be delivered, and an end or a failure shows to the caller only once
// they are gone.
struct serial_reader {
    FILE *stream;
    unsigned char *input;
    size_t input_size;
    // Room for a whole view and a slot of the inflater's beyond it.
    size_t decoded_size;
    member_decoder decoder;
    unsigned char *decoded;
    size_t decoded_start, decoded_end;
    bool transparent;
    bool end_shown; // a read has come back short at the end of the data
    // The current input span begins here (file offset).
    uint64_t span_start;
    // Watching: the descriptor read in place of the stream, the form of the
    // members decoded since the last verdict, and whether the reader is to
    // stop at the next member's start, or has.
    bool watching;
    bool direct; // reads the descriptor, not the stream: since it first watched
    int descriptor;
    uint64_t stretch, later_stretch;
    bool alternate;
    member_form form;
    bool seam_wanted;
    bool at_seam;
    bool seam_in_member; // at a block boundary in a member's data, not at its start
    bool keep_member;    // no seam before the member it is in has ended
    // Input lent by the engine, taken before the file's: the index of the
    // next block, until all have been taken.
    held_input held;
    bool holding;
    size_t held_next;
};

static int state_of(const serial_reader *reader)
{
    return reader->decoder.state;
}

static bool failed(const serial_reader *reader)
{
    return state_of(reader) < 0;
}

static size_t buffered(const serial_reader *reader)
{
    return reader->decoded_end - reader->decoded_start;
}

// A read that comes back short means the file is over: a regular file or a
// pipe fills the whole request otherwise. After a failed read nothing more
// is asked of the stream, so that the bytes delivered never depend on how
// the reads were cut.
static void note_short_read(serial_reader *reader, size_t got, size_t asked)
{
    if (got < asked) {
        reader->decoder.input.ended = true;
        reader->decoder.input.read_error = ferror(reader->stream) != 0;
    }
}

// A block of the input read straight from the descriptor, whole unless
// the input ends.
static size_t read_descriptor(serial_reader *reader)
{
    size_t size = 0;
    long got = 1;
    while (size < reader->input_size) {
        got = platform_read_some(reader->descriptor, reader->input + size,
                                 reader->input_size - size, nullptr);
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
    }
    if (got <= 0) {
        reader->decoder.input.ended = true;
        reader->decoder.input.read_error = got < 0;
    }
    return size;
}

// The next block lent by the engine as the current span. The last one is
// copied, and the engine let go, before the file is read on.
static void take_held(serial_reader *reader, const unsigned char *bytes, size_t size,
                      uint64_t offset)
{
    member_input *input = &reader->decoder.input;
    const unsigned char *next_bytes;
    size_t next_size;
    uint64_t next_offset;
    reader->held_next++;
    if (!reader->held.block(reader->held.owner, reader->held_next, &next_bytes, &next_size,
                            &next_offset)) {
        memcpy(reader->input, bytes, size);
        bytes = reader->input;
        reader->holding = false;
        reader->held.done(reader->held.owner);
        input->ended = reader->held.ended;
        input->read_error = reader->held.read_error;
    }
    input->next = bytes;
    input->avail = size;
    input->span_end = offset + size;
    reader->span_start = offset;
}

static input_refill refill(member_input *input)
{
    serial_reader *reader = static_cast<serial_reader *>(input->owner);
    if (reader->holding) {
        const unsigned char *bytes;
        size_t size;
        uint64_t offset;
        reader->held.block(reader->held.owner, reader->held_next, &bytes, &size, &offset);
        take_held(reader, bytes, size, offset);
        return input_refilled;
    }
    size_t got;
    if (reader->direct) {
        got = read_descriptor(reader);
    } else {
        errno = 0;
        got = fread(reader->input, 1, reader->input_size, reader->stream);
        note_short_read(reader, got, reader->input_size);
    }
    input->next = reader->input;
    input->avail = got;
    reader->span_start = input->span_end;
    input->span_end += got;
    return got > 0 ? input_refilled : input_over;
}

// The block size of a stream on most files and pipes, which its buffer takes.
constexpr size_t plain_read_block = 4096;

// Transparent reading: the look-ahead bytes first, then the file itself.
// The end shows when a read of the file gets nothing.
static size_t read_plain(serial_reader *reader, unsigned char *out, size_t room)
{
    member_input *input = &reader->decoder.input;
    size_t copied = input->avail < room ? input->avail : room;
    memcpy(out, input->next, copied);
    input->next += copied;
    input->avail -= copied;
    size_t got = 0;
    if (copied < room && !input->ended) {
        // Whole blocks of the stream's buffer go straight into ours; a
        // remainder past the last one made the stream read a block of its
        // own and copy from it, one more read call for every one asked.
        size_t asked = room - copied;
        if (asked >= plain_read_block)
            asked -= asked % plain_read_block;
        got = fread(out + copied, 1, asked, reader->stream);
        note_short_read(reader, got, asked);
    }
    if (input->ended && input->avail == 0)
        reader->decoder.state = input->read_error ? decoder_read_error : decoder_end;
    return copied + got;
}

// Whether the engine can go on from offset at: in the current span, with
// no block lent by an engine still to come.
static bool in_span(const serial_reader *reader, uint64_t at)
{
    return !reader->holding && at >= reader->span_start && at < reader->decoder.input.span_end;
}

// Draws a verdict on the form when enough has been decoded since the last;
// where threads would gain, the decoder is to stop at the next block
// boundary, unless a member's start comes first.
static void judge(serial_reader *reader)
{
    if (reader->seam_wanted)
        return;
    form_verdict verdict = member_form_judge(&reader->form, reader->stretch);
    if (verdict == form_undecided)
        return;
    reader->stretch = reader->later_stretch;
    reader->seam_wanted = verdict == form_threads || reader->alternate;
    if (!reader->seam_wanted)
        return;
    reader->decoder.stop_at_member_end = true;
    if (!reader->keep_member)
        member_decoder_stop_at(&reader->decoder, 8 * member_input_position(&reader->decoder.input));
}

// Decodes while watching, judging the form after each call; once a seam is
// wanted the decoder stops at members' ends, where the trailer is read
// here, and the reader stops at the first seam in its span. (Stopping at
// every member's end cost a twentieth of the time of a file of one-byte
// members.)
static size_t produce_watched(serial_reader *reader, unsigned char *out, size_t room)
{
    member_decoder *decoder = &reader->decoder;
    const member_input *input = &decoder->input;
    uint64_t before = member_input_position(input);
    uint64_t members_before = decoder->members_ended;
    size_t made = member_decoder_run(decoder, out, room);
    reader->form.out += made;
    bool ended = decoder->member_ended && decoder->state == decoder_ok;
    if (ended)
        member_decoder_read_trailer(decoder);
    if (decoder->members_ended != members_before) {
        reader->form.members += decoder->members_ended - members_before;
        reader->keep_member = false;
    }
    reader->form.in += member_input_position(input) - before;
    if (decoder->state != decoder_ok)
        return made;
    if (decoder->stopped) {
        uint64_t bit = decoder->stopped_bit;
        if (in_span(reader, bit / 8)) {
            reader->at_seam = true;
            reader->seam_in_member = true;
        } else {
            member_decoder_stop_at(decoder, bit + 1);
        }
        return made;
    }
    judge(reader);
    if (!ended)
        return made;
    if (reader->seam_wanted && in_span(reader, member_input_position(input))) {
        reader->at_seam = true;
        reader->seam_in_member = false;
        return made;
    }
    before = member_input_position(input);
    member_decoder_begin(decoder);
    reader->form.in += member_input_position(input) - before;
    return made;
}

static size_t produce(serial_reader *reader, unsigned char *out, size_t room)
{
    if (state_of(reader) != decoder_ok || reader->at_seam)
        return 0;
    if (reader->transparent)
        return read_plain(reader, out, room);
    if (reader->watching)
        return produce_watched(reader, out, room);
    return member_decoder_run(&reader->decoder, out, room);
}

// Whether produce can make more.
static bool producing(const serial_reader *reader)
{
    return state_of(reader) == decoder_ok && !reader->at_seam;
}

// Produces into the reader's buffer behind what it still holds, until it
// holds at least wanted bytes or the data ends or fails.
static void fill(serial_reader *reader, size_t wanted)
{
    // Fewer than wanted bytes are held, so moving them to the front is cheap,
    // and it gives the inflater a wide room: with a narrow one it leaves its
    // fast loop.
    memmove(reader->decoded, reader->decoded + reader->decoded_start, buffered(reader));
    reader->decoded_end -= reader->decoded_start;
    reader->decoded_start = 0;
    while (buffered(reader) < wanted && producing(reader))
        reader->decoded_end += produce(reader, reader->decoded + reader->decoded_end,
                                       reader->decoded_size - reader->decoded_end);
}

static size_t take_buffered(serial_reader *reader, unsigned char *out, size_t room)
{
    size_t count = buffered(reader) < room ? buffered(reader) : room;
    memcpy(out, reader->decoded + reader->decoded_start, count);
    reader->decoded_start += count;
    return count;
}

// Once the caller has every byte decoded so far, gzip data is decoded on to
// the next byte or the end, so that at end answers at once, whatever the
// sizes in which the decoding was done.
static void look_past_delivered(serial_reader *reader)
{
    if (buffered(reader) == 0 && producing(reader) && !reader->transparent)
        fill(reader, 1);
}

serial_reader *serial_reader_new(size_t input_span, size_t slot_size)
{
    serial_reader *reader = static_cast<serial_reader *>(calloc(1, sizeof(serial_reader)));
    if (reader == nullptr)
        return nullptr;
    reader->input_size = input_span;
    reader->decoded_size = gzip_reader_buffer_size + slot_size;
    reader->decoder.slot_size = slot_size;
    reader->input = static_cast<unsigned char *>(malloc(input_span));
    reader->decoded = static_cast<unsigned char *>(malloc(reader->decoded_size));
    if (reader->input == nullptr || reader->decoded == nullptr ||
        !member_decoder_open(&reader->decoder)) {
        serial_reader_close(reader);
        return nullptr;
    }
    return reader;
}

// Tells gzip from plain data by the first span: the file is gzip when it
// begins with the magic; anything else, a file of fewer than two bytes
// included, is read as it stands.
static void begin_reading(serial_reader *reader)
{
    member_input *input = &reader->decoder.input;
    if (input->avail >= 2 && input->next[0] == gzip_id1 && input->next[1] == gzip_id2)
        member_decoder_begin(&reader->decoder);
    else
        reader->transparent = true;
}

void serial_reader_start(serial_reader *reader, FILE *stream)
{
    reader->stream = stream;
    member_input *input = &reader->decoder.input;
    input->refill = refill;
    input->owner = reader;
    input->next = reader->input;
    if (refill(input) == input_over)
        input->ended = true;
    begin_reading(reader);
}

void serial_reader_start_after(serial_reader *reader, FILE *stream, const unsigned char *first,
                               size_t count, bool ended, bool read_error)
{
    reader->stream = stream;
    member_input *input = &reader->decoder.input;
    input->refill = refill;
    input->owner = reader;
    memcpy(reader->input, first, count);
    input->next = reader->input;
    input->avail = count;
    input->span_end = count;
    input->ended = ended;
    input->read_error = read_error;
    begin_reading(reader);
}

int serial_reader_read(serial_reader *reader, unsigned char *out, size_t room)
{
    if (room == 0) {
        // Whether the next bytes are a failure is known only once they are
        // looked at.
        if (buffered(reader) == 0 && producing(reader))
            fill(reader, 1);
        return buffered(reader) == 0 && failed(reader) ? -1 : 0;
    }
    size_t delivered = take_buffered(reader, out, room);
    while (delivered < room && producing(reader)) {
        // A large read of plain data goes straight into the caller's buffer.
        // Decoded data always passes through the reader's own: an inflater
        // may write bytes it then takes back (ISA-L, in a call that finds
        // damage), and they must not land where the caller did not ask for
        // bytes.
        if (reader->transparent && room - delivered >= gzip_reader_buffer_size) {
            delivered += produce(reader, out + delivered, room - delivered);
        } else {
            fill(reader, 1);
            delivered += take_buffered(reader, out + delivered, room - delivered);
        }
    }
    look_past_delivered(reader);
    if (delivered == 0 && failed(reader))
        return -1;
    // A gzip read shows the end by coming back short; a plain file's end
    // shows only through a read that delivers nothing.
    if (state_of(reader) == decoder_end && delivered < room &&
        (!reader->transparent || delivered == 0))
        reader->end_shown = true;
    return static_cast<int>(delivered);
}

size_t serial_reader_view(serial_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (buffered(reader) < wanted)
        fill(reader, wanted);
    *bytes = reader->decoded + reader->decoded_start;
    return buffered(reader) < gzip_reader_buffer_size ? buffered(reader) : gzip_reader_buffer_size;
}

void serial_reader_consume(serial_reader *reader, size_t count)
{
    size_t shown = buffered(reader) < gzip_reader_buffer_size ? buffered(reader)
                                                              : gzip_reader_buffer_size;
    reader->decoded_start += count < shown ? count : shown;
    look_past_delivered(reader);
}

bool serial_reader_at_end(const serial_reader *reader)
{
    if (state_of(reader) != decoder_end || buffered(reader) != 0)
        return false;
    // A member that ends with the last byte shows its end with that byte; an
    // empty member after it, only through one more read.
    return reader->end_shown || (!reader->transparent && reader->decoder.member_has_data);
}

void serial_reader_watch(serial_reader *reader, int descriptor, uint64_t first_stretch,
                         uint64_t stretch, bool alternate)
{
    reader->watching = true;
    reader->direct = true;
    reader->descriptor = descriptor;
    reader->stretch = first_stretch;
    reader->later_stretch = stretch;
    reader->alternate = alternate;
    reader->form = member_form{};
    reader->seam_wanted = false;
    reader->keep_member = false;
    reader->decoder.stop_at_member_end = false;
}

void serial_reader_keep_member(serial_reader *reader)
{
    reader->keep_member = true;
}

void serial_reader_resume(serial_reader *reader, const member_seam *seam, const held_input *held,
                          const unsigned char *prefix, size_t prefix_size)
{
    if (prefix_size > 0)
        memcpy(reader->decoded, prefix, prefix_size);
    reader->decoded_start = 0;
    reader->decoded_end = prefix_size;
    reader->transparent = false;
    reader->end_shown = false;
    reader->at_seam = false;
    reader->held = *held;
    reader->holding = true;
    reader->held_next = 0;
    member_input *input = &reader->decoder.input;
    input->refill = refill;
    input->owner = reader;
    input->returned_next = input->returned_count = 0;
    input->ended = input->read_error = input->ran_out = false;
    const unsigned char *bytes;
    size_t size;
    uint64_t offset;
    held->block(held->owner, 0, &bytes, &size, &offset);
    take_held(reader, bytes, size, offset);
    input->next += seam->offset - offset;
    input->avail -= static_cast<size_t>(seam->offset - offset);
    member_decoder_stop_at(&reader->decoder, inflater_no_stop);
    member_decoder_resume(&reader->decoder, seam);
}

bool serial_reader_at_seam(const serial_reader *reader)
{
    return reader->at_seam;
}

size_t serial_reader_seam(const serial_reader *reader, serial_seam *seam,
                          const unsigned char **bytes)
{
    const member_decoder *decoder = &reader->decoder;
    const member_input *input = &decoder->input;
    member_seam *at = &seam->seam;
    at->in_member = reader->seam_in_member;
    at->bit = at->in_member ? decoder->stopped_bit : 8 * member_input_position(input);
    at->offset = at->bit / 8;
    at->window_size = at->in_member ? inflater_window(decoder->inflate, at->window) : 0;
    at->member_has_data = decoder->member_has_data;
    seam->span_offset = reader->span_start;
    seam->span_size = static_cast<size_t>(input->span_end - reader->span_start);
    seam->span = reader->input;
    seam->ended = input->ended;
    seam->read_error = input->read_error;
    *bytes = reader->decoded + reader->decoded_start;
    return buffered(reader);
}

void serial_reader_leave(serial_reader *reader)
{
    reader->decoded_start = reader->decoded_end = 0;
}

void serial_reader_go_on(serial_reader *reader)
{
    reader->at_seam = false;
    reader->watching = false;
    reader->decoder.stop_at_member_end = false;
    member_decoder_stop_at(&reader->decoder, inflater_no_stop);
    if (!reader->seam_in_member)
        member_decoder_begin(&reader->decoder);
}

int serial_reader_close(serial_reader *reader)
{
    if (reader->holding)
        reader->held.done(reader->held.owner);
    int result = failed(reader) ? state_of(reader) : 0;
    member_decoder_close(&reader->decoder);
    free(reader->decoded);
    free(reader->input);
    free(reader);
    return result;
}
