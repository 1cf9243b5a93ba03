// The reader's one-thread mode: decoding, or plain reading, done on the
// caller's thread when it needs more bytes.
#pragma once

#include <cstddef>
#include <cstdio>

struct serial_reader;

// A reader with its buffers and inflater, or null when memory cannot be had.
// Its inflater is called on input read input_span bytes at a time and with
// rooms that end at multiples of slot_size from a member's start (at most
// gzip_reader_buffer_size).
serial_reader *serial_reader_new(size_t input_span, size_t slot_size);

// Puts the reader on stream, which stays the caller's, and reads the start of
// the file to tell gzip from plain data.
void serial_reader_start(serial_reader *reader, FILE *stream);

// serial_reader_start with the file's first count bytes (at most the input
// span) read already, straight from the descriptor under the stream; ended
// and read_error tell whether the input ended after them.
void serial_reader_start_after(serial_reader *reader, FILE *stream, const unsigned char *first,
                               size_t count, bool ended, bool read_error);

// The reader's operations in this mode, with the contracts of gzip_reader.h;
// read takes at most INT_MAX bytes.
int serial_reader_read(serial_reader *reader, unsigned char *out, size_t room);
bool serial_reader_at_end(const serial_reader *reader);
size_t serial_reader_view(serial_reader *reader, size_t wanted, const unsigned char **bytes);
void serial_reader_consume(serial_reader *reader, size_t count);

// Releases the reader (not the stream); returns its final state: 0, or the
// negative state of a failure.
int serial_reader_close(serial_reader *reader);
