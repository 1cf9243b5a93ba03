// The reader's one-thread mode: decoding, or plain reading, done on the
// caller's thread when it needs more bytes.
#pragma once

#include "member_decoder.h"

#include <cstddef>
#include <cstdint>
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

// Input read already by the engine, lent a block at a time in file order:
// the reader takes it before reading the file on.
struct held_input {
    // The index-th block: its bytes, their count and the file offset of the
    // first; false past the last.
    bool (*block)(void *owner, size_t index, const unsigned char **bytes, size_t *size,
                  uint64_t *offset);
    // Called once the reader needs none of the blocks any more.
    void (*done)(void *owner);
    void *owner;
    bool ended, read_error; // the input ended after the last block
};

// Where a watching reader stopped, for the decode engine to go on from:
// before a member's header (or the bytes after the last member), or at a
// block boundary in a member's data, in the current input span, which
// begins at span_offset, a multiple of the input span; ended and
// read_error tell whether the input ended after it. The descriptor stands
// just past the span.
struct serial_seam {
    member_seam seam;
    const unsigned char *span;
    size_t span_size;
    uint64_t span_offset;
    bool ended, read_error;
};

// Makes the reader, on gzip data, read descriptor (the stream's) itself from
// now on, and judge the form of what it decodes (member_form.h), first by
// first_stretch compressed bytes, then by stretches of `stretch`: where
// threads would gain, or at every verdict with alternate, it stops at the
// next member's start or block boundary (serial_reader_at_seam). Called
// before serial_reader_start_after, it reads the first header on from the
// descriptor too.
void serial_reader_watch(serial_reader *reader, int descriptor, uint64_t first_stretch,
                         uint64_t stretch, bool alternate);

// Makes a watching reader stop, if at all, only at a member's start until
// the member it is in has ended.
void serial_reader_keep_member(serial_reader *reader);

// Puts the reader, watching, at seam in gzip data: the bytes of prefix
// (prefix_size, at most gzip_reader_buffer_size) come first, as decoded
// already, then what is decoded from seam on, the input's blocks taken
// from held (the first holds seam->offset) and then from the descriptor.
void serial_reader_resume(serial_reader *reader, const member_seam *seam, const held_input *held,
                          const unsigned char *prefix, size_t prefix_size);

// Whether a watching reader has stopped at a seam: it produces nothing more
// until it goes on or is resumed elsewhere.
bool serial_reader_at_seam(const serial_reader *reader);

// At a seam: sets *seam to it and lends the bytes decoded already and not
// delivered (*bytes, the count returned); they stay valid until the next
// call on the reader.
size_t serial_reader_seam(const serial_reader *reader, serial_seam *seam,
                          const unsigned char **bytes);

// At a seam, once the engine goes on from it with those bytes: the reader
// holds nothing any more, until it is resumed.
void serial_reader_leave(serial_reader *reader);

// At a seam that could not be used: decodes on from it, watching no more.
void serial_reader_go_on(serial_reader *reader);

// The reader's operations in this mode, with the contracts of gzip_reader.h;
// read takes at most INT_MAX bytes.
int serial_reader_read(serial_reader *reader, unsigned char *out, size_t room);
bool serial_reader_at_end(const serial_reader *reader);
size_t serial_reader_view(serial_reader *reader, size_t wanted, const unsigned char **bytes);
void serial_reader_consume(serial_reader *reader, size_t count);

// Releases the reader (not the stream); returns its final state: 0, or the
// negative state of a failure.
int serial_reader_close(serial_reader *reader);
