// The pre-walk of a piece of decoded bytes: on a thread other than the
// walk's, the keys of the records in the piece are listed ahead, from a
// likely record start, exactly as the walk would list them from there. The
// walk uses such a listing only where it stands exactly at its start.
#pragma once

#include <cstddef>

// What a pre-walk listed: the records in [begin, end) of the piece, whose
// keys and line feeds are the first keys_size bytes of its buffer.
struct record_prewalk {
    size_t begin;
    size_t end;
    size_t keys_size;
};

// Pre-walks bytes[0 .. size): from the first record marker in it from which
// whole records chain on (two of them at least, or one up to where the
// piece cuts a record or ends), lists into keys[0 .. room) what the walk
// would list there (list_records_ahead). False where no such start is
// found among the first markers of the piece; keys may then hold bytes.
bool record_prewalk_piece(const unsigned char *bytes, size_t size, unsigned char *keys,
                          size_t room, record_prewalk *result);
