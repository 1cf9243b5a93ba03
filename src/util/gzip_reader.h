// Reads a file as one byte stream: the decompressed content of every gzip
// member in a row, or the file's bytes unchanged when it is not gzip.
#pragma once

#include <cstddef>

struct gzip_reader;

// Puts a reader on an open descriptor; mode is the stream's mode ("rb").
// Returns null when the descriptor is negative, memory cannot be had, or no
// stream can be made on the descriptor; errno then tells why. A failed open
// never closes the descriptor; a successful one owns it from then on.
// Damage in the first gzip header does not fail the open: it shows in the
// first read.
gzip_reader *gzip_reader_open(int descriptor, const char *mode);

// Delivers up to length bytes into buffer. Returns the count delivered, or
// -1 when nothing was delivered because the data is damaged, cut short or
// unreadable. A count below length means the data has ended or a failure
// stopped it; after a failure every later call returns -1, and after the end
// every later call returns 0. A single call delivers at most INT_MAX bytes, so
// a request of 2^31 bytes or more never comes back whole.
int gzip_reader_read(gzip_reader *reader, void *buffer, size_t length);

// True only once the data has ended cleanly: the last gzip member and its
// trailer were read whole, or a plain file ended. Never true after a failure.
// Reads nothing.
bool gzip_reader_at_end(const gzip_reader *reader);

// Releases the reader and closes its descriptor. Returns 0, or a negative
// number when the data had failed or the stream could not be closed.
int gzip_reader_close(gzip_reader *reader);
