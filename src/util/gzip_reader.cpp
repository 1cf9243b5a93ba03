// The gzip reader: member framing done here, deflate decoding by the
// inflater the tool was built with, and transparent reading for files that
// are not gzip. Decoded bytes are produced ahead into the reader's own
// buffer, so that the walk's many small reads cost a copy, not a call into
// the inflater; large reads are decoded straight into the caller's buffer.
#include "gzip_reader.h"

#include "inflater.h"
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t input_size = 16384;

constexpr unsigned char gzip_id1 = 0x1F;
constexpr unsigned char gzip_id2 = 0x8B;
constexpr int gzip_method_deflate = 8;
constexpr int gzip_flag_header_crc = 0x02;
constexpr int gzip_flag_extra = 0x04;
constexpr int gzip_flag_name = 0x08;
constexpr int gzip_flag_comment = 0x10;
constexpr int gzip_flags_reserved = 0xE0;

// Where the decoding stands. Every state but state_ok is final.
constexpr int state_ok = 0;
constexpr int state_end = 1;          // the data ended cleanly
constexpr int state_read_error = -1;  // the file could not be read
constexpr int state_damaged = -3;     // damaged or cut short
constexpr int state_no_memory = -4;   // the inflater found no memory

} // namespace

// state describes the decoding, which runs ahead of what the caller has
// been given: the bytes between decoded_start and decoded_end are still to
// be delivered, and an end or a failure shows to the caller only once they
// are gone.
struct gzip_reader {
    FILE *stream;
    unsigned char *input;
    const unsigned char *next_in; // the unread input bytes
    size_t avail_in;
    unsigned char returned[8]; // input bytes the inflater gave back at a member's end
    size_t returned_next, returned_count;
    inflater *decoder;
    unsigned char *decoded;
    size_t decoded_start, decoded_end;
    int state;
    bool end_of_file; // a refill got no byte: nothing more will come
    bool transparent;
    bool member_has_data; // the member being decoded has produced a byte
    bool end_shown;       // a read has come back short at the end of the data
};

static bool failed(const gzip_reader *reader)
{
    return reader->state < 0;
}

static size_t buffered(const gzip_reader *reader)
{
    return reader->decoded_end - reader->decoded_start;
}

// Fills the empty input buffer. On no byte it records the end of the file,
// or a read error in the state, and returns false.
static bool refill(gzip_reader *reader)
{
    errno = 0;
    size_t got = fread(reader->input, 1, input_size, reader->stream);
    reader->next_in = reader->input;
    reader->avail_in = got;
    if (got > 0)
        return true;
    reader->end_of_file = true;
    if (ferror(reader->stream))
        reader->state = state_read_error;
    return false;
}

// The next input byte, or -1 when the file has ended or cannot be read.
static int next_byte(gzip_reader *reader)
{
    if (reader->returned_next < reader->returned_count)
        return reader->returned[reader->returned_next++];
    if (reader->end_of_file)
        return -1;
    if (reader->avail_in == 0 && !refill(reader))
        return -1;
    reader->avail_in--;
    return *reader->next_in++;
}

// A header or trailer that is damaged or cut short is a data error, unless
// a read error already explains the missing byte.
static void mark_damaged(gzip_reader *reader)
{
    if (reader->state != state_read_error)
        reader->state = state_damaged;
}

static void skip_bytes(gzip_reader *reader, unsigned count)
{
    for (unsigned i = 0; i < count && next_byte(reader) >= 0; i++) {
    }
}

static void skip_zero_terminated(gzip_reader *reader)
{
    int c;
    do {
        c = next_byte(reader);
    } while (c > 0);
}

// Looks for a gzip member at the read position: at open, and after the end
// of every member. Returns false, leaving the state as it was, when the
// magic bytes are not there: at open the file is then read transparently;
// after a member, whatever follows is ignored and the data has ended.
static bool check_header(gzip_reader *reader)
{
    if (reader->avail_in < 2) {
        // Keep a lone unread byte: it may be the first half of the magic.
        size_t kept = reader->avail_in;
        if (kept == 1)
            reader->input[0] = *reader->next_in;
        errno = 0;
        size_t got = fread(reader->input + kept, 1, kept ? input_size / 2 : input_size,
                           reader->stream);
        reader->next_in = reader->input;
        reader->avail_in = kept + got;
        if (got == 0 && ferror(reader->stream))
            reader->state = state_read_error;
        if (reader->avail_in < 2)
            return false; // zero or one byte: nothing to decode
    }
    if (reader->next_in[0] != gzip_id1 || reader->next_in[1] != gzip_id2)
        return false;
    reader->next_in += 2;
    reader->avail_in -= 2;

    int method = next_byte(reader);
    int flags = next_byte(reader);
    if (method != gzip_method_deflate || flags < 0 || (flags & gzip_flags_reserved) != 0) {
        mark_damaged(reader);
        return true;
    }
    skip_bytes(reader, 6); // MTIME, XFL, OS
    if (flags & gzip_flag_extra) {
        int low = next_byte(reader);
        int high = next_byte(reader);
        if (high >= 0)
            skip_bytes(reader, static_cast<unsigned>(low | high << 8));
    }
    if (flags & gzip_flag_name)
        skip_zero_terminated(reader);
    if (flags & gzip_flag_comment)
        skip_zero_terminated(reader);
    if (flags & gzip_flag_header_crc)
        skip_bytes(reader, 2); // not verified
    if (reader->end_of_file)
        mark_damaged(reader);
    else
        reader->state = state_ok;
    return true;
}

// After a member's deflate data: its trailer, then the next member's header.
// The trailer's CRC-32 and length are skipped unverified, by design: a
// member whose stored checksum is wrong is read like any other.
static void end_member(gzip_reader *reader)
{
    reader->state = state_end;
    for (int i = 0; i < 8; i++) {
        if (next_byte(reader) < 0) {
            mark_damaged(reader);
            return;
        }
    }
    check_header(reader);
    if (reader->state == state_ok) {
        inflater_reset(reader->decoder);
        reader->member_has_data = false;
    }
}

// Decodes into out until room bytes are there, the input buffer has been
// used up after producing some, or the data ends or fails; returns the
// count produced.
static size_t decode(gzip_reader *reader, unsigned char *out, size_t room)
{
    inflater_io io{};
    io.next_out = out;
    io.avail_out = room;
    while (io.avail_out > 0 && reader->state == state_ok) {
        if (reader->avail_in == 0 && !reader->end_of_file && !refill(reader))
            if (failed(reader))
                break;
        io.next_in = reader->next_in;
        io.avail_in = reader->avail_in;
        size_t out_before = io.avail_out;
        inflater_result result = inflater_run(reader->decoder, &io);
        bool progress = io.avail_in != reader->avail_in || io.avail_out != out_before;
        reader->next_in = io.next_in;
        reader->avail_in = io.avail_in;
        if (io.avail_out != out_before)
            reader->member_has_data = true;

        if (result == inflater_member_end) {
            reader->returned_next = 0;
            reader->returned_count = io.returned_count;
            memcpy(reader->returned, io.returned, io.returned_count);
            // The member may end with room to spare: go on into the next one,
            // so that one read can span the seam between two members.
            end_member(reader);
        } else if (result == inflater_no_memory) {
            reader->state = state_no_memory;
        } else if (result == inflater_damaged) {
            reader->state = state_damaged;
        } else if (!progress && (reader->avail_in > 0 || reader->end_of_file)) {
            // Nothing more can come: the file ended inside the deflate data.
            reader->state = state_damaged;
        }
        // Both inflaters end every call by saving up to 32 KiB of history, so
        // a call is best spent on a whole input buffer: once the input is
        // used up and something came out, return; callers come back for more.
        if (reader->avail_in == 0 && io.avail_out != room)
            break;
    }
    return room - io.avail_out;
}

// Transparent reading: the look-ahead bytes first, then the file itself.
// The end shows when a read of the file gets nothing.
static size_t read_plain(gzip_reader *reader, unsigned char *out, size_t room)
{
    size_t copied = reader->avail_in < room ? reader->avail_in : room;
    memcpy(out, reader->next_in, copied);
    reader->next_in += copied;
    reader->avail_in -= copied;
    if (copied == room)
        return copied;
    size_t got = fread(out + copied, 1, room - copied, reader->stream);
    if (got < room - copied && ferror(reader->stream))
        reader->state = state_read_error;
    else if (copied + got == 0)
        reader->state = state_end;
    return copied + got;
}

static size_t produce(gzip_reader *reader, unsigned char *out, size_t room)
{
    if (reader->state != state_ok)
        return 0;
    return reader->transparent ? read_plain(reader, out, room) : decode(reader, out, room);
}

// Produces into the reader's buffer behind what it still holds, until it
// holds at least wanted bytes or the data ends or fails.
static void fill(gzip_reader *reader, size_t wanted)
{
    // Fewer than wanted bytes are held, so moving them to the front is cheap,
    // and it gives the inflater a wide room: with a narrow one it leaves its
    // fast loop.
    memmove(reader->decoded, reader->decoded + reader->decoded_start, buffered(reader));
    reader->decoded_end -= reader->decoded_start;
    reader->decoded_start = 0;
    while (buffered(reader) < wanted && reader->state == state_ok)
        reader->decoded_end += produce(reader, reader->decoded + reader->decoded_end,
                                       gzip_reader_buffer_size - reader->decoded_end);
}

static size_t take_buffered(gzip_reader *reader, unsigned char *out, size_t room)
{
    size_t count = buffered(reader) < room ? buffered(reader) : room;
    memcpy(out, reader->decoded + reader->decoded_start, count);
    reader->decoded_start += count;
    return count;
}

gzip_reader *gzip_reader_open(int descriptor, const char *mode)
{
    if (descriptor < 0) {
        errno = EBADF;
        return nullptr;
    }
    gzip_reader *reader = static_cast<gzip_reader *>(calloc(1, sizeof(gzip_reader)));
    if (reader == nullptr)
        return nullptr;
    reader->input = static_cast<unsigned char *>(malloc(input_size));
    reader->decoded = static_cast<unsigned char *>(malloc(gzip_reader_buffer_size));
    reader->decoder = inflater_open();
    if (reader->input == nullptr || reader->decoded == nullptr || reader->decoder == nullptr) {
        inflater_close(reader->decoder);
        free(reader->decoded);
        free(reader->input);
        free(reader);
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    reader->stream = platform_stream_open(descriptor, mode);
    if (reader->stream == nullptr) {
        int error_number = errno;
        inflater_close(reader->decoder);
        free(reader->decoded);
        free(reader->input);
        free(reader);
        errno = error_number;
        return nullptr;
    }
    reader->next_in = reader->input;
    reader->state = state_ok;
    if (!check_header(reader))
        reader->transparent = true;
    return reader;
}

int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length)
{
    if (length == 0)
        return buffered(reader) == 0 && failed(reader) ? -1 : 0;
    // The count is an int: deliver at most INT_MAX so that it always fits.
    size_t room = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t delivered = take_buffered(reader, out, room);
    while (delivered < room && reader->state == state_ok) {
        if (room - delivered >= gzip_reader_buffer_size) {
            delivered += produce(reader, out + delivered, room - delivered);
        } else {
            fill(reader, 1);
            delivered += take_buffered(reader, out + delivered, room - delivered);
        }
    }
    if (delivered == 0 && failed(reader))
        return -1;
    // A gzip read shows the end by coming back short; a plain file's end
    // shows only through a read that delivers nothing.
    if (reader->state == state_end && delivered < room && (!reader->transparent || delivered == 0))
        reader->end_shown = true;
    return static_cast<int>(delivered);
}

size_t gzip_reader_view(gzip_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (wanted > gzip_reader_buffer_size)
        wanted = gzip_reader_buffer_size;
    if (buffered(reader) < wanted)
        fill(reader, wanted);
    *bytes = reader->decoded + reader->decoded_start;
    return buffered(reader);
}

void gzip_reader_consume(gzip_reader *reader, size_t count)
{
    reader->decoded_start += count < buffered(reader) ? count : buffered(reader);
}

bool gzip_reader_at_end(const gzip_reader *reader)
{
    if (reader->state != state_end || buffered(reader) != 0)
        return false;
    // A member that ends with the last byte shows its end with that byte; an
    // empty member after it, only through one more read.
    return reader->end_shown || (!reader->transparent && reader->member_has_data);
}

int gzip_reader_close(gzip_reader *reader)
{
    if (reader == nullptr)
        return -1;
    inflater_close(reader->decoder);
    int result = 0;
    if (fclose(reader->stream) != 0 && errno != ESPIPE)
        result = -1;
    if (failed(reader))
        result = reader->state;
    free(reader->decoded);
    free(reader->input);
    free(reader);
    return result;
}
