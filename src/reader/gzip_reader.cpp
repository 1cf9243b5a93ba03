// The reader's front: it picks the mode the reader runs in (threads when
// the process may use more than one CPU and the input is large enough to
// gain from them), opens the stream on the descriptor and hands every
// operation to that mode.
#include "gzip_reader.h"

#include "decode_engine.h"
#include "gzip_framing.h"
#include "parallel_reader.h"
#include "platform.h"
#include "serial_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

// Exactly one of serial and parallel is set. In the threaded mode the stream
// only owns the descriptor: the engine reads it underneath.
struct gzip_reader {
    FILE *stream;
    serial_reader *serial;
    parallel_reader *parallel;
};

// The tuning gzip_reader_open uses: the defaults, unless a test build of
// the tool chose others before its run.
static gzip_reader_tuning default_tuning;

void gzip_reader_set_default_tuning(const gzip_reader_tuning *tuning)
{
    default_tuning = *tuning;
}

// The engine's share of a tuning.
static decode_engine_tuning engine_tuning(const gzip_reader_tuning *tuning)
{
    decode_engine_tuning engine;
    engine.block_size = tuning->block_size;
    engine.window_blocks = tuning->window_blocks;
    engine.spacing = tuning->spacing;
    engine.step_pause_microseconds = tuning->step_pause_microseconds;
    engine.chunk_size = tuning->chunk_size == gzip_reader_no_chunks ? decode_engine_no_chunks
                                                                     : tuning->chunk_size;
    return engine;
}

gzip_reader *gzip_reader_open(int descriptor, const char *mode)
{
    return gzip_reader_open_tuned(descriptor, mode, &default_tuning);
}

gzip_reader *gzip_reader_open_tuned(int descriptor, const char *mode,
                                    const gzip_reader_tuning *tuning)
{
    if (descriptor < 0) {
        errno = EBADF;
        return nullptr;
    }
    gzip_reader *reader = static_cast<gzip_reader *>(calloc(1, sizeof(gzip_reader)));
    if (reader == nullptr)
        return nullptr;
    // The one-thread reader is made first, whatever the mode: should the
    // threads not start, it takes over without needing memory any more.
    // Where the machine chooses, threads are ruled out first for a file too
    // small to gain from them, then for input that ends within the first
    // block; only then is the CPU count (cgroup files read) worth asking.
    bool may_thread = tuning->workers != 0;
    if (tuning->workers < 0) {
        long long left = platform_bytes_left(descriptor);
        may_thread = left < 0 || left >= gzip_reader_least_threaded_input;
    }
    // The inflater is called alike in every mode.
    const decode_engine_tuning engine = engine_tuning(tuning);
    const size_t input_span = decode_engine_block_size(&engine);
    reader->serial = serial_reader_new(input_span, input_span);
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
    if (!may_thread) {
        serial_reader_start(reader->serial, reader->stream);
        return reader;
    }
    // The first block tells gzip from plain data. Plain data is read on the
    // caller's thread: the walk is fastest on bytes its own core has just
    // read, and reading ahead on another core made it slower than reading
    // in turn. Gzip data goes to the decode engine.
    decode_start start{};
    unsigned char *first = static_cast<unsigned char *>(malloc(input_span));
    if (first == nullptr) {
        serial_reader_start(reader->serial, reader->stream);
        return reader;
    }
    size_t count = 0;
    long got = 1;
    while (count < input_span) {
        got = platform_read_some(descriptor, first + count, input_span - count, nullptr);
        if (got <= 0)
            break;
        count += static_cast<size_t>(got);
    }
    start.bytes = first;
    start.count = count;
    start.ended = got <= 0;
    start.read_error = got < 0;
    int workers = tuning->workers;
    if (count >= 2 && first[0] == gzip_id1 && first[1] == gzip_id2) {
        if (workers < 0 && !start.ended)
            workers = decode_engine_cpu_count(platform_cpu_count());
        if (workers > 0)
            reader->parallel = parallel_reader_open(descriptor, &engine, workers, &start);
    }
    if (reader->parallel != nullptr) {
        serial_reader_close(reader->serial);
        reader->serial = nullptr;
    } else {
        serial_reader_start_after(reader->serial, reader->stream, first, count, start.ended,
                                  start.read_error);
    }
    free(first);
    return reader;
}

int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length)
{
    // The count is an int: deliver at most INT_MAX so that it always fits.
    size_t room = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    unsigned char *out = static_cast<unsigned char *>(buffer);
    if (reader->parallel != nullptr)
        return parallel_reader_read(reader->parallel, out, room);
    return serial_reader_read(reader->serial, out, room);
}

size_t gzip_reader_view(gzip_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (wanted > gzip_reader_buffer_size)
        wanted = gzip_reader_buffer_size;
    if (reader->parallel != nullptr)
        return parallel_reader_view(reader->parallel, wanted, bytes);
    return serial_reader_view(reader->serial, wanted, bytes);
}

bool gzip_reader_decodes_elsewhere(const gzip_reader *reader)
{
    return reader->parallel != nullptr;
}

void gzip_reader_consume(gzip_reader *reader, size_t count)
{
    if (reader->parallel != nullptr)
        parallel_reader_consume(reader->parallel, count);
    else
        serial_reader_consume(reader->serial, count);
}

bool gzip_reader_at_end(const gzip_reader *reader)
{
    if (reader->parallel != nullptr)
        return parallel_reader_at_end(reader->parallel);
    return serial_reader_at_end(reader->serial);
}

int gzip_reader_close(gzip_reader *reader)
{
    if (reader == nullptr)
        return -1;
    // The threads stop before the stream closes the descriptor they read.
    int state = reader->parallel != nullptr ? parallel_reader_close(reader->parallel)
                                            : serial_reader_close(reader->serial);
    int result = 0;
    if (fclose(reader->stream) != 0 && errno != ESPIPE)
        result = -1;
    if (state < 0)
        result = state;
    free(reader);
    return result;
}
