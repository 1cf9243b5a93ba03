// The pre-walk of a piece of decoded bytes: on a thread other than the
// walk's, the keys of the records in the piece are listed ahead, from a
// likely record start, exactly as the walk would list them from there. The
// walk uses such a listing only where it stands exactly at its start.
#pragma once

#include "piece_listing.h"

#include <cstddef>

// Pre-walks bytes[0 .. size): from the first record marker in it from which
// whole records chain on (two of them at least, or one up to where the
// piece cuts a record or ends), lists into keys[0 .. room) what the walk
// would list there (list_records_ahead): *result gives the records' bytes
// and the size of their keys and line feeds. False where no such start is
// found among the first markers of the piece; keys may then hold bytes. A
// piece_lister, for the reader's decoding threads.
bool record_prewalk_piece(const unsigned char *bytes, size_t size, unsigned char *keys,
                          size_t room, piece_listing *result);
