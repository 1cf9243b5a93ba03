// The reader's front: it picks the mode the reader runs in (threads when
// the process may use more than one CPU and the input is large enough to
// gain from them), opens the stream on the descriptor, hands every
// operation to that mode, and moves the reading from one mode to the other
// where the data's form says the other reads it faster.
#include "gzip_reader.h"

#include "decode_engine.h"
#include "gzip_framing.h"
#include "member_form.h"
#include "parallel_reader.h"
#include "platform.h"
#include "serial_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

// The one-thread reader is always there; while parallel is set, the reading
// is in the threaded mode. In that mode the stream only owns the
// descriptor: the engine reads it underneath, and so does the one-thread
// reader once it takes the reading back from the engine.
struct gzip_reader {
    FILE *stream;
    int descriptor;
    serial_reader *serial;
    parallel_reader *parallel;
    // An engine that handed the rest back, whose input the one-thread
    // reader takes before reading on.
    decode_engine *held;
    // What the threaded mode starts with again.
    int cpus;
    decode_engine_tuning engine;
    uint64_t serial_stretch;
    bool form_alternate;
    bool machine_chooses; // the thread count is the machine's choice
    member_seam seam;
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
    engine.form_stretch = tuning->form_stretch;
    engine.form_alternate = tuning->form_alternate;
    engine.lister = tuning->lister;
    return engine;
}

// Starting threads again costs their memory's first touch and the window's
// filling: the one-thread reader judges by a longer stretch than the
// engine, so that data of a form between the two is not handed to and fro.
constexpr uint64_t serial_stretch_factor = 8;
// At the start the form is judged by a shorter stretch: where threads gain,
// the stretch read here is time they could have saved.
constexpr uint64_t first_stretch_part = 4;
constexpr uint64_t most_serial_stretch = uint64_t(1) << 30;

static bool held_block(void *owner, size_t index, const unsigned char **bytes, size_t *size,
                       uint64_t *offset)
{
    const gzip_reader *reader = static_cast<const gzip_reader *>(owner);
    return decode_engine_held(reader->held, index, bytes, size, offset);
}

static void held_done(void *owner)
{
    gzip_reader *reader = static_cast<gzip_reader *>(owner);
    decode_engine_close(reader->held);
    reader->held = nullptr;
}

// The engine has handed the rest back: the one-thread reader goes on from
// its seam, after the bytes the threaded mode had not delivered.
static void take_back(gzip_reader *reader)
{
    bool ended, read_error, member_gains_nothing;
    reader->held = parallel_reader_hand_back(reader->parallel, &reader->seam, &ended, &read_error,
                                             &member_gains_nothing);
    held_input held{held_block, held_done, reader, ended, read_error};
    const unsigned char *rest;
    size_t rest_size = parallel_reader_rest(reader->parallel, &rest);
    serial_reader_watch(reader->serial, reader->descriptor, reader->serial_stretch,
                        reader->serial_stretch, reader->form_alternate);
    if (member_gains_nothing)
        serial_reader_keep_member(reader->serial);
    // Data whose form is judged one way here and the other on threads would
    // be handed to and fro: each time, threads are tried again later.
    if (!reader->form_alternate)
        reader->serial_stretch = std::min(2 * reader->serial_stretch, most_serial_stretch);
    serial_reader_resume(reader->serial, &reader->seam, &held, rest, rest_size);
    parallel_reader_release(reader->parallel);
    reader->parallel = nullptr;
}

// The one-thread reader stands where threads would gain: the engine goes on
// from there, unless too little of the file is left or it cannot start.
static bool hand_over(gzip_reader *reader)
{
    serial_seam at;
    const unsigned char *rest;
    size_t rest_size = serial_reader_seam(reader->serial, &at, &rest);
    long long left = reader->machine_chooses ? platform_bytes_left(reader->descriptor) : -1;
    if (left >= 0 && left < gzip_reader_least_threaded_input) {
        serial_reader_go_on(reader->serial);
        return false;
    }
    decode_start start{at.span, at.span_size, at.ended, at.read_error, at.span_offset, &at.seam};
    reader->parallel = parallel_reader_open(reader->descriptor, &reader->engine, reader->cpus,
                                            &start, rest, rest_size);
    if (reader->parallel == nullptr) {
        serial_reader_go_on(reader->serial);
        return false;
    }
    serial_reader_leave(reader->serial);
    return true;
}

static int mode_read(gzip_reader *reader, unsigned char *out, size_t room)
{
    if (reader->parallel != nullptr)
        return parallel_reader_read(reader->parallel, out, room);
    return serial_reader_read(reader->serial, out, room);
}

// Moves the reading to the other mode wherever the one in use has reached
// a seam, and then, when nothing is held, looks past the seam as the mode
// would have at the end of an operation. Returns true when it moved.
static bool switch_modes(gzip_reader *reader)
{
    bool moved = false;
    for (;;) {
        if (reader->parallel != nullptr && parallel_reader_handed_back(reader->parallel))
            take_back(reader);
        else if (reader->parallel == nullptr && serial_reader_at_seam(reader->serial))
            hand_over(reader);
        else
            return moved;
        moved = true;
        mode_read(reader, nullptr, 0);
    }
}

gzip_reader *gzip_reader_open(int descriptor, const char *mode)
{
    return gzip_reader_open_tuned(descriptor, mode, &default_tuning);
}

gzip_reader *gzip_reader_open_listed(int descriptor, const char *mode, piece_lister lister)
{
    gzip_reader_tuning tuning = default_tuning;
    tuning.lister = lister;
    return gzip_reader_open_tuned(descriptor, mode, &tuning);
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
    reader->descriptor = descriptor;
    reader->machine_chooses = tuning->workers < 0;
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
    reader->engine = engine_tuning(tuning);
    const size_t input_span = decode_engine_block_size(&reader->engine);
    uint64_t stretch = tuning->form_stretch != 0 ? tuning->form_stretch : member_form_default_stretch;
    reader->serial_stretch = serial_stretch_factor * stretch;
    reader->form_alternate = tuning->form_alternate;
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
    bool gzip = count >= 2 && first[0] == gzip_id1 && first[1] == gzip_id2;
    if (gzip && workers < 0 && !start.ended)
        workers = decode_engine_cpu_count(platform_cpu_count());
    reader->cpus = workers;
    // Where the machine chooses, the start of the data is read here first:
    // threads start only once its form says they would gain (stored blocks
    // and members of a few bytes read faster here).
    if (gzip && workers > 0 && !reader->machine_chooses && !tuning->judge_first)
        reader->parallel = parallel_reader_open(descriptor, &reader->engine, workers, &start,
                                                nullptr, 0);
    if (reader->parallel == nullptr) {
        // Watching reads the descriptor itself, so it begins before a
        // header longer than the first block is read on through the stream.
        if (gzip && workers > 0)
            serial_reader_watch(reader->serial, descriptor, stretch / first_stretch_part,
                                reader->serial_stretch, reader->form_alternate);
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
    size_t delivered = 0;
    for (;;) {
        int got = mode_read(reader, out + delivered, room - delivered);
        bool moved = switch_modes(reader);
        if (got < 0)
            return delivered > 0 ? static_cast<int>(delivered) : -1;
        delivered += static_cast<size_t>(got);
        if (!moved || (room > 0 && delivered == room))
            return static_cast<int>(delivered);
    }
}

size_t gzip_reader_view(gzip_reader *reader, size_t wanted, const unsigned char **bytes)
{
    if (wanted > gzip_reader_buffer_size)
        wanted = gzip_reader_buffer_size;
    for (;;) {
        size_t shown = reader->parallel != nullptr
                           ? parallel_reader_view(reader->parallel, wanted, bytes)
                           : serial_reader_view(reader->serial, wanted, bytes);
        if (shown >= wanted || !switch_modes(reader))
            return shown;
    }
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
    switch_modes(reader);
}

size_t gzip_reader_listed(gzip_reader *reader, const unsigned char **listing,
                          size_t *listing_size)
{
    if (reader->parallel == nullptr)
        return 0;
    return parallel_reader_listed(reader->parallel, listing, listing_size);
}

void gzip_reader_pass_listed(gzip_reader *reader)
{
    parallel_reader_pass_listed(reader->parallel);
    switch_modes(reader);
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
    int state = reader->parallel != nullptr ? parallel_reader_close(reader->parallel) : 0;
    int serial_state = serial_reader_close(reader->serial);
    if (reader->parallel == nullptr)
        state = serial_state;
    if (reader->held != nullptr)
        decode_engine_close(reader->held);
    int result = 0;
    if (fclose(reader->stream) != 0 && errno != ESPIPE)
        result = -1;
    if (state < 0)
        result = state;
    free(reader);
    return result;
}
