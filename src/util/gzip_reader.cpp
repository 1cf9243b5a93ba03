// The reader's front: it opens the stream on the descriptor and hands every
// operation to the mode the reader runs in.
#include "gzip_reader.h"

#include "platform.h"
#include "serial_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

struct gzip_reader {
    FILE *stream;
    serial_reader *serial;
};

gzip_reader *gzip_reader_open(int descriptor, const char *mode)
{
    if (descriptor < 0) {
        errno = EBADF;
        return nullptr;
    }
    gzip_reader *reader = static_cast<gzip_reader *>(calloc(1, sizeof(gzip_reader)));
    if (reader == nullptr)
        return nullptr;
    reader->serial = serial_reader_new();
    if (reader->serial == nullptr) {
        free(reader);
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    reader->stream = platform_stream_open(descriptor, mode);
    if (reader->stream == nullptr) {
        int error_number = errno;
        serial_reader_close(reader->serial);
        free(reader);
        errno = error_number;
        return nullptr;
    }
    serial_reader_start(reader->serial, reader->stream);
    return reader;
}

int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length)
{
    // The count is an int: deliver at most INT_MAX so that it always fits.
    size_t room = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    return serial_reader_read(reader->serial, static_cast<unsigned char *>(buffer), room);
}

size_t gzip_reader_view(gzip_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (wanted > gzip_reader_buffer_size)
        wanted = gzip_reader_buffer_size;
    return serial_reader_view(reader->serial, wanted, bytes);
}

void gzip_reader_consume(gzip_reader *reader, size_t count)
{
    serial_reader_consume(reader->serial, count);
}

bool gzip_reader_at_end(const gzip_reader *reader)
{
    return serial_reader_at_end(reader->serial);
}

int gzip_reader_close(gzip_reader *reader)
{
    if (reader == nullptr)
        return -1;
    int state = serial_reader_close(reader->serial);
    int result = 0;
    if (fclose(reader->stream) != 0 && errno != ESPIPE)
        result = -1;
    if (state < 0)
        result = state;
    free(reader);
    return result;
}
