// Rawkeys and their line ends on their way to standard output, gathered in
// one large buffer so that a key costs a copy rather than a stream call.
#pragma once

#include <cstddef>

// Appends the key's bytes and a line feed. Keys too long for the buffer go
// straight to the stream, in order. Write failures are left in the stream's
// error state, for the entry to find after the final flush.
void key_output_line(const unsigned char *key, size_t size);

// Hands everything gathered to standard output's stream (without flushing
// the stream itself). Must run before any other write to standard output.
void key_output_flush();
