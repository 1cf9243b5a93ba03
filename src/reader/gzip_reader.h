// Reads a file as one byte stream: the decompressed content of every gzip
// member in a row, or the file's bytes unchanged when it is not gzip.
#pragma once

#include "piece_listing.h"
#include "reader_buffer.h"

#include <cstddef>
#include <cstdint>

struct gzip_reader;

// Puts a reader on an open descriptor; mode is the stream's mode ("rb").
// Returns null when the descriptor is negative, memory cannot be had, or no
// stream can be made on the descriptor; errno then tells why. A failed open
// never closes the descriptor; a successful one owns it from then on.
// Damage in the first gzip header does not fail the open: it shows in the
// first read.
gzip_reader *gzip_reader_open(int descriptor, const char *mode);

// How a reader decodes. The tool always opens with the defaults; tests and
// benchmarks choose the thread count and make the sizes small, so that the
// threaded paths are taken on small inputs. Every choice gives the same
// bytes, counts and answers.
struct gzip_reader_tuning {
    int workers = -1;         // CPUs for decoding threads: -1 for each CPU the process
                              // may use, up to a cap (none with one CPU, nor for input
                              // too small to gain from them), 0 for none at all
    size_t block_size = 0;    // bytes of each input block and decoded piece (32 to
                              // gzip_reader_buffer_size; 0 for the default)
    size_t window_blocks = 0; // input blocks held at once (at least 4; 0 for the default)
    uint64_t spacing = 0;     // least distance between guessed member starts that
                              // are decoded ahead (0 for the default)
    // Each decoding thread pauses this long after each of its steps, and a
    // chunk's step at each part of it too, so that turns of the threads that
    // are rare otherwise (the reader or another thread acting on a task in
    // the middle of its step, a chunk dropped while its step reads) come
    // often: for tests. 0 for none.
    unsigned step_pause_microseconds = 0;
    // Compressed bytes of a member that a thread with no member of its own
    // decodes ahead of the one being read: 0 for the default size (none when
    // block_size is given), gzip_reader_no_chunks for none.
    size_t chunk_size = 0;
    // Compressed bytes the decoding threads judge the data's form by, each
    // time, to hand the rest to the caller's thread where it reads such
    // data faster (and eight times as many the caller's thread, to hand it
    // back to threads): 0 for the default.
    uint64_t form_stretch = 0;
    // Hand the reading from threads to the caller's thread and back at
    // every verdict, whatever the form: for tests of every place where that
    // can happen.
    bool form_alternate = false;
    // Read the start of gzip data on the caller's thread and start threads
    // only once its form says they would gain, as where the machine
    // chooses the thread count; otherwise a thread count given starts them
    // at once.
    bool judge_first = false;
    // Lists each piece that decoding threads decode, on the thread that
    // decoded it, for gzip_reader_listed; null for none.
    piece_lister lister = nullptr;
};

constexpr size_t gzip_reader_no_chunks = SIZE_MAX;

// Where the thread count is the machine's choice, a file with fewer bytes
// than this left to read, or input that ends within the reader's first
// block, is read on one thread: starting threads and touching the decode
// engine's memory would cost more than they gain (doc/parallel.md).
constexpr long long gzip_reader_least_threaded_input = 4 << 20;

// gzip_reader_open with the pieces that decoding threads decode listed by
// lister, for gzip_reader_listed.
gzip_reader *gzip_reader_open_listed(int descriptor, const char *mode, piece_lister lister);

// gzip_reader_open with a tuning.
gzip_reader *gzip_reader_open_tuned(int descriptor, const char *mode,
                                    const gzip_reader_tuning *tuning);

// Makes gzip_reader_open use tuning from now on: for builds of the tool that
// tests run in each mode. The tool itself never calls it.
void gzip_reader_set_default_tuning(const gzip_reader_tuning *tuning);

// Delivers up to length bytes into buffer. Returns the count delivered, or
// -1 when nothing was delivered because the data is damaged, cut short or
// unreadable. A count below length means the data has ended or a failure
// stopped it; after a failure every later call returns -1, and after the end
// every later call returns 0. A single call delivers at most INT_MAX bytes, so
// a request of 2^31 bytes or more never comes back whole.
int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length);

// True only once the data has ended cleanly and every byte of it has been
// delivered: the last gzip member and its trailer were read whole (known with
// the read that takes the last byte, unless empty members follow it; then a
// read that comes back short shows it), or a plain file ended (shown only by
// a read that delivers nothing), or an empty file was read. Never true after
// a failure. Reads nothing.
bool gzip_reader_at_end(const gzip_reader *reader);

// Lends a view of the next bytes that reads would deliver, without taking
// them: sets *bytes to the first and returns how many there are. Decodes
// ahead until at least wanted bytes (at most gzip_reader_buffer_size) are in
// view, or the data has ended or failed; it may show more than wanted, and
// fewer only when the data holds no more before its end or a failure. It
// returns 0 (and *bytes is not to be read) when nothing is left. An end or a
// failure met while decoding ahead never shows here: later reads report it
// exactly as they would have without the view. The view stays valid until
// the next call on the reader other than gzip_reader_at_end.
size_t gzip_reader_view(gzip_reader *reader, size_t wanted, const unsigned char **bytes);

// Whether the bytes of views are decoded by other threads now: they then sit
// in another core's cache, and a walk over them gains by asking for them
// ahead. The answer can change after any call that reads, views or
// consumes, as the reading moves between threads and the caller's thread.
bool gzip_reader_decodes_elsewhere(const gzip_reader *reader);

// Takes the first count bytes of the current view, as a read of count bytes
// would have delivered them; count beyond the view is cut to the view.
void gzip_reader_consume(gzip_reader *reader, size_t count);

// Where the next bytes begin a listing that the tuning's lister made of
// them on a decoding thread: the count of bytes it covers (at least one),
// with the listing's bytes in *listing and *listing_size, valid until the
// next call on the reader other than gzip_reader_at_end. 0 elsewhere, and
// always on the caller's thread.
size_t gzip_reader_listed(gzip_reader *reader, const unsigned char **listing,
                          size_t *listing_size);

// Takes the bytes the listing found by gzip_reader_listed covers, as a read
// of that count would have delivered them; only right after it found one.
void gzip_reader_pass_listed(gzip_reader *reader);

// Releases the reader and closes its descriptor. Returns 0, or a negative
// number when the data had failed or the stream could not be closed.
int gzip_reader_close(gzip_reader *reader);
