// The reader's threaded mode, for gzip files: the bytes come from a decode
// engine's pieces,
// lent as they are where a view fits inside one piece and joined in a buffer
// of the reader's own where it spans two.
#pragma once

#include "decode_engine.h"
#include "reader_buffer.h"

#include <cstddef>

struct parallel_reader;

// The most bytes decoded already that a reader can begin with.
constexpr size_t parallel_reader_prefix_most = 2 * gzip_reader_buffer_size;

// A reader on an engine whose threads may use `cpus` CPUs, over descriptor,
// which stays the caller's, for gzip data from start on; its bytes begin
// with prefix (prefix_size, at most parallel_reader_prefix_most), decoded
// already. Null when the engine cannot start (nothing more has then been
// read); the caller then reads on one thread.
parallel_reader *parallel_reader_open(int descriptor, const decode_engine_tuning *tuning,
                                      int cpus, const decode_start *start,
                                      const unsigned char *prefix, size_t prefix_size);

// Whether the engine has handed the rest of the data back to the one-thread
// reader, and every byte it decoded has been taken but those of
// parallel_reader_rest.
bool parallel_reader_handed_back(const parallel_reader *reader);

// Lends the bytes decoded and not delivered yet (*bytes, the count returned,
// at most gzip_reader_buffer_size once handed back).
size_t parallel_reader_rest(const parallel_reader *reader, const unsigned char **bytes);

// Once handed back: stops the engine's threads (decode_engine_hand_back)
// and returns the engine, which holds the input read past *seam.
decode_engine *parallel_reader_hand_back(parallel_reader *reader, member_seam *seam, bool *ended,
                                         bool *read_error, bool *member_gains_nothing);

// Releases a reader whose engine has handed back; the engine is the
// caller's.
void parallel_reader_release(parallel_reader *reader);

// The reader's operations in this mode, with the contracts of gzip_reader.h;
// read takes at most INT_MAX bytes, view at most gzip_reader_buffer_size.
int parallel_reader_read(parallel_reader *reader, unsigned char *out, size_t room);
bool parallel_reader_at_end(const parallel_reader *reader);
size_t parallel_reader_view(parallel_reader *reader, size_t wanted, const unsigned char **bytes);
void parallel_reader_consume(parallel_reader *reader, size_t count);

// Where the next bytes begin a listing of the piece they are in (the
// tuning's lister made it): the count of bytes it covers, with the listing
// in *listing (*listing_size bytes, valid until the next call on the
// reader); 0 elsewhere.
size_t parallel_reader_listed(const parallel_reader *reader, const unsigned char **listing,
                              size_t *listing_size);

// Passes over the bytes the listing at the next bytes covers; only right
// after parallel_reader_listed found one.
void parallel_reader_pass_listed(parallel_reader *reader);

// Stops the engine's threads and releases the reader (not the descriptor);
// returns 0, or the negative state of a failure the caller has reached.
int parallel_reader_close(parallel_reader *reader);
