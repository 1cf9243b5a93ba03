// Rawkeys and their line ends on their way to standard output, gathered in
// one large buffer so that a key costs a copy rather than a stream call.
#pragma once

#include <cstddef>
#include <cstring>

constexpr size_t key_output_size = 128 * 1024;

// data[0 .. used) is waiting to be written. A plain struct with no
// initializers, so that a static one is zeroed at load time: anything else
// makes it a guarded local static and pulls in the C++ runtime library.
struct key_output {
    size_t used;
    int write_error; // errno of the first write that failed; 0 while none has
    unsigned char data[key_output_size];
};

// Notes a failed write of the output: the first failure's error number is
// kept, as a later flush may find nothing left to fail on.
void key_output_note_failure(key_output *output);

// Hands everything gathered to standard output's stream (without flushing
// the stream itself). Write failures stay in the stream's error state, for
// the entry to find after its final flush, and in write_error.
void key_output_flush(key_output *output);

// key_output_line for a key that does not fit the room left: flushes first,
// and sends a key too long for the buffer straight to the stream.
void key_output_long_line(key_output *output, const unsigned char *key, size_t size);

// Appends lines made already: keys, each with its line feed.
void key_output_lines(key_output *output, const unsigned char *lines, size_t size);

// Appends the key's bytes and a line feed.
inline void key_output_line(key_output *output, const unsigned char *key, size_t size)
{
    if (size >= key_output_size - output->used) {
        key_output_long_line(output, key, size);
        return;
    }
    memcpy(output->data + output->used, key, size);
    output->data[output->used + size] = '\n';
    output->used += size + 1;
}

