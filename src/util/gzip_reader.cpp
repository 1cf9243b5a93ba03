// The gzip reader: member framing done here, deflate decoding by zlib's raw
// inflater, and transparent reading for files that are not gzip.
#include "gzip_reader.h"

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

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

} // namespace

// The inflater's next_in and avail_in double as the read position and the
// unread count of the input buffer, for header bytes as much as for deflate
// data.
//
// state holds zlib result codes: Z_OK while data flows; Z_STREAM_END once the
// last member and its trailer have been read, or a plain file has ended;
// Z_DATA_ERROR (damaged or cut short), Z_ERRNO (read error) or Z_MEM_ERROR.
// Every state but Z_OK is final.
struct gzip_reader {
    FILE *stream;
    unsigned char *input;
    z_stream inflater;
    int state;
    bool end_of_file; // a refill got no byte: nothing more will come
    bool transparent;
};

static bool failed(const gzip_reader *reader)
{
    return reader->state < 0;
}

// Fills the empty input buffer. On no byte it records the end of the file,
// or a read error in the state, and returns false.
static bool refill(gzip_reader *reader)
{
    errno = 0;
    size_t got = fread(reader->input, 1, input_size, reader->stream);
    reader->inflater.next_in = reader->input;
    reader->inflater.avail_in = static_cast<uInt>(got);
    if (got > 0)
        return true;
    reader->end_of_file = true;
    if (ferror(reader->stream))
        reader->state = Z_ERRNO;
    return false;
}

// The next input byte, or -1 when the file has ended or cannot be read.
static int next_byte(gzip_reader *reader)
{
    z_stream *z = &reader->inflater;
    if (reader->end_of_file)
        return -1;
    if (z->avail_in == 0 && !refill(reader))
        return -1;
    z->avail_in--;
    return *z->next_in++;
}

// A header or trailer that is damaged or cut short is a data error, unless
// a read error already explains the missing byte.
static void mark_damaged(gzip_reader *reader)
{
    if (reader->state != Z_ERRNO)
        reader->state = Z_DATA_ERROR;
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
// of every member. Not finding the magic bytes leaves the state as it was:
// at open the file is then read transparently; after a member, whatever
// follows is ignored and the data has ended.
static void check_header(gzip_reader *reader)
{
    z_stream *z = &reader->inflater;

    if (z->avail_in < 2) {
        // Keep a lone unread byte: it may be the first half of the magic.
        size_t kept = z->avail_in;
        if (kept == 1)
            reader->input[0] = *z->next_in;
        errno = 0;
        size_t got = fread(reader->input + kept, 1, kept ? input_size / 2 : input_size,
                           reader->stream);
        z->next_in = reader->input;
        z->avail_in = static_cast<uInt>(kept + got);
        if (got == 0 && ferror(reader->stream))
            reader->state = Z_ERRNO;
        if (z->avail_in < 2) {
            // Zero or one byte: nothing to decode, so deliver it as it is.
            reader->transparent = true;
            return;
        }
    }
    if (z->next_in[0] != gzip_id1 || z->next_in[1] != gzip_id2) {
        reader->transparent = true;
        return;
    }
    z->next_in += 2;
    z->avail_in -= 2;

    int method = next_byte(reader);
    int flags = next_byte(reader);
    if (method != gzip_method_deflate || flags < 0 || (flags & gzip_flags_reserved) != 0) {
        mark_damaged(reader);
        return;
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
        reader->state = Z_OK;
}

// After a member's deflate data: its trailer, then the next member's header.
// The trailer's CRC-32 and length are skipped unverified, by design: a
// member whose stored checksum is wrong is read like any other.
static void end_member(gzip_reader *reader)
{
    reader->state = Z_STREAM_END;
    for (int i = 0; i < 8; i++) {
        if (next_byte(reader) < 0) {
            mark_damaged(reader);
            return;
        }
    }
    check_header(reader);
    if (reader->state == Z_OK)
        inflateReset(&reader->inflater);
}

static int read_plain(gzip_reader *reader, unsigned char *out, size_t room)
{
    z_stream *z = &reader->inflater;
    size_t copied = z->avail_in < room ? z->avail_in : room;
    memcpy(out, z->next_in, copied);
    z->next_in += copied;
    z->avail_in -= static_cast<uInt>(copied);

    size_t got = 0;
    if (copied < room) {
        got = fread(out + copied, 1, room - copied, reader->stream);
        if (got < room - copied && ferror(reader->stream))
            reader->state = Z_ERRNO;
    }
    size_t delivered = copied + got;
    if (delivered == 0) {
        if (failed(reader))
            return -1;
        reader->end_of_file = true;
        reader->state = Z_STREAM_END;
    }
    return static_cast<int>(delivered);
}

static int read_gzip(gzip_reader *reader, unsigned char *out, size_t room)
{
    z_stream *z = &reader->inflater;
    size_t left = room;
    while (left > 0) {
        if (z->avail_in == 0 && !reader->end_of_file) {
            refill(reader);
            if (failed(reader))
                break;
        }
        z->next_out = out;
        z->avail_out = static_cast<uInt>(left);
        int result = inflate(z, Z_NO_FLUSH);
        size_t produced = left - z->avail_out;
        out += produced;
        left -= produced;

        if (result == Z_STREAM_END) {
            // The member may end with room to spare: go on into the next one,
            // so that one read can span the seam between two members.
            end_member(reader);
            if (reader->state != Z_OK)
                break;
        } else if (result != Z_OK) {
            // Z_BUF_ERROR: the file ended inside the deflate data.
            reader->state = result == Z_MEM_ERROR ? Z_MEM_ERROR : Z_DATA_ERROR;
            break;
        }
    }
    size_t delivered = room - left;
    if (delivered == 0 && failed(reader))
        return -1;
    return static_cast<int>(delivered);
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
    if (reader->input == nullptr || inflateInit2(&reader->inflater, -15) != Z_OK) {
        free(reader->input);
        free(reader);
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    reader->stream = platform_stream_open(descriptor, mode);
    if (reader->stream == nullptr) {
        int error_number = errno;
        inflateEnd(&reader->inflater);
        free(reader->input);
        free(reader);
        errno = error_number;
        return nullptr;
    }
    reader->state = Z_OK;
    check_header(reader);
    return reader;
}

int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length)
{
    if (failed(reader))
        return -1;
    if (reader->state == Z_STREAM_END || length == 0)
        return 0;
    // The count is an int: deliver at most INT_MAX so that it always fits.
    size_t room = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    unsigned char *out = static_cast<unsigned char *>(buffer);
    return reader->transparent ? read_plain(reader, out, room) : read_gzip(reader, out, room);
}

bool gzip_reader_at_end(const gzip_reader *reader)
{
    return reader->state == Z_STREAM_END;
}

int gzip_reader_close(gzip_reader *reader)
{
    if (reader == nullptr)
        return -1;
    inflateEnd(&reader->inflater);
    int result = 0;
    if (fclose(reader->stream) != 0 && errno != ESPIPE)
        result = -1;
    if (failed(reader))
        result = reader->state;
    free(reader->input);
    free(reader);
    return result;
}
