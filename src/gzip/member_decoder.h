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

// The inflater is called on spans of input that end at multiples of a
// fixed size in the file (the input's owner cuts them so), and with rooms of
// exactly slot_size bytes. An inflater may give a different count of bytes
// before damage when the same data is cut otherwise (ISA-L decodes ahead and
// drops what it had decoded in the call that finds the damage); cut this way,
// every reader of the file finds the damage after the same bytes.
struct member_decoder {
    member_input input;
    inflater *inflate;
    size_t slot_size;
    int state;
    // The member being decoded has produced a byte; once the data has
    // ended, whether the last member did.
    bool member_has_data;
    // Stop where each member's deflate data ends, with member_ended set,
    // instead of going on through its trailer into the next member.
    bool stop_at_member_end;
    bool member_ended;
    // Members whose deflate data has ended so far.
    uint64_t members_ended;
    // Where the inflater's input began: the member's deflate data, or the
    // block it was started at (file offset).
    uint64_t data_start;
    // Stop at the first block boundary at or after file bit stop_bit
    // (UINT64_MAX: none), with stopped set and the boundary in stopped_bit.
    uint64_t stop_bit;
    bool stopped;
    uint64_t stopped_bit;
    // The last call stopped because the input's next bytes are not there yet
    // (its refill said input_later). Inside the deflate data the decoding can
    // go on where it stopped; inside a header or trailer it cannot.
    bool waiting;
};

// A place in the data where decoding can go on, as one reader hands the
// rest of a file to another: where a member's header begins (or bytes that
// follow the last member), or a block boundary inside a member's data.
struct member_seam {
    uint64_t offset; // file offset of the header, or of the byte that holds bit
    bool in_member;
    uint64_t bit;    // in_member: the block's first bit, in file bits
    // in_member: the member's last output there (at most 32 KiB; all of it
    // when less).
    unsigned char window[inflater_window_most];
    size_t window_size;
    // The member at the seam, or between members the last one, made a byte.
    bool member_has_data;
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

// Reads past the trailer of the member whose data has ended (after a stop
// at its end). Afterwards the state is decoder_ok, or decoder_damaged or
// decoder_read_error when the trailer is cut short; waiting is set instead
// when the input's bytes are not there yet.
void member_decoder_read_trailer(member_decoder *decoder);

// Asks for a stop at the first block boundary at or after file bit `bit`
// in the deflate data of the member being decoded and those after it (a
// bit before the data it is in: at its next boundary); UINT64_MAX for none.
void member_decoder_stop_at(member_decoder *decoder, uint64_t bit);

// Goes on with the member from file bit `bit`, a block boundary in its
// deflate data past where the decoder stands, as if it had decoded up to
// there: window holds the member's last window_size bytes of output there
// (at most 32 KiB; all of it when less). The caller has placed the input at
// the byte that holds the bit.
void member_decoder_jump(member_decoder *decoder, uint64_t bit, const unsigned char *window,
                         size_t window_size);

// Goes on at seam, with the input placed at seam->offset, as the decoder
// that reached it would: reads the header there (member_decoder_begin), or
// goes on with the member's data from the block.
void member_decoder_resume(member_decoder *decoder, const member_seam *seam);

// The room every call of the inflater takes: member_decoder_run needs at
// least this much.
size_t member_decoder_room(const member_decoder *decoder);

// Decodes into out, which has capacity bytes, until less than the next room
// is left, the input's current span is used up after something came out, a
// member's data ends, the data ends or fails, the stop asked for is reached
// (stopped set), or the input's next bytes are not there yet. Returns the
// count produced. With stop_at_member_end it
// stops where a member's data ends, with member_ended set; without, the
// trailer is read and the next header too, before it returns.
size_t member_decoder_run(member_decoder *decoder, unsigned char *out, size_t capacity);
