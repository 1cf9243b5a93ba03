// A listing of a decoded piece's bytes, made ahead by a function of the
// engine's user on the thread that decoded the piece: the engine hands it
// on with the piece and knows nothing of what it lists.
#pragma once

#include <cstddef>

// The piece's bytes [begin, end) were listed into the first `size` bytes of
// the listing buffer.
struct piece_listing {
    size_t begin;
    size_t end;
    size_t size;
};

// Lists bytes[0 .. size) into out[0 .. room): true, with *listing saying
// what it listed, or false for nothing. Called on any thread, on bytes that
// no longer change.
using piece_lister = bool (*)(const unsigned char *bytes, size_t size, unsigned char *out,
                              size_t room, piece_listing *listing);
