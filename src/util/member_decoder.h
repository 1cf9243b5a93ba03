// Decodes gzip members one after another from a member_input: the framing
// of gzip_framing.h around the inflater the tool was built with.
#pragma once

#include "gzip_framing.h"
#include "inflater.h"

#include <cstddef>

// Where the decoding stands. Every state but decoder_ok is final.
constexpr int decoder_ok = 0;
constexpr int decoder_end = 1;          // the data ended cleanly
constexpr int decoder_read_error = -1;  // the file could not be read
constexpr int decoder_damaged = -3;     // damaged or cut short
constexpr int decoder_no_memory = -4;   // the inflater found no memory

struct member_decoder {
    member_input input;
    inflater *inflate;
    int state;
    // The member being decoded has produced a byte; once the data has
    // ended, whether the last member did.
    bool member_has_data;
    // Stop after each member's trailer, with member_ended set, instead of
    // going on into the next member's header.
    bool stop_at_member_end;
    bool member_ended;
    // The last call stopped because the input's next bytes are not there yet
    // (its refill said input_later). Inside the deflate data the decoding can
    // go on where it stopped; inside a header or trailer it cannot.
    bool waiting;
};

// Sets the decoder up with a fresh inflater; false when no memory can be had.
// The caller sets up decoder->input.
bool member_decoder_open(member_decoder *decoder);

void member_decoder_close(member_decoder *decoder);

// Reads the header at the input's position and readies the inflater for
// the member's data. Afterwards the state is decoder_ok when a member
// begins; decoder_end when none does (after a member, what follows is
// ignored and the data has ended); or decoder_damaged or decoder_read_error.
// When the input's bytes are not there yet, waiting is set instead.
void member_decoder_begin(member_decoder *decoder);

// Decodes into out until room bytes are there, the input's current span is
// used up after something came out, the data ends or fails, a member ends
// (with stop_at_member_end), or the input's next bytes are not there yet.
// Returns the count produced. A member's end is handled within the call: its
// trailer is read, then the next header unless stop_at_member_end.
size_t member_decoder_run(member_decoder *decoder, unsigned char *out, size_t room);
