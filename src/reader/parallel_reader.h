// The reader's threaded mode, for gzip files: the bytes come from a decode
// engine's pieces,
// lent as they are where a view fits inside one piece and joined in a buffer
// of the reader's own where it spans two.
#pragma once

#include "decode_engine.h"

#include <cstddef>

struct parallel_reader;

// A reader on an engine whose threads may use `cpus` CPUs, over descriptor,
// which stays the caller's, for gzip data that begins with start's bytes.
// Null when the engine cannot start (nothing more has then been read); the
// caller then reads on one thread.
parallel_reader *parallel_reader_open(int descriptor, const decode_engine_tuning *tuning,
                                      int cpus, const decode_start *start);

// The reader's operations in this mode, with the contracts of gzip_reader.h;
// read takes at most INT_MAX bytes, view at most gzip_reader_buffer_size.
int parallel_reader_read(parallel_reader *reader, unsigned char *out, size_t room);
bool parallel_reader_at_end(const parallel_reader *reader);
size_t parallel_reader_view(parallel_reader *reader, size_t wanted, const unsigned char **bytes);
void parallel_reader_consume(parallel_reader *reader, size_t count);

// Stops the engine's threads and releases the reader (not the descriptor);
// returns 0, or the negative state of a failure the caller has reached.
int parallel_reader_close(parallel_reader *reader);
