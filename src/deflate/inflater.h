// Raw deflate decoding (no wrapper, 32 KiB window) behind one small
// interface, so that the gzip reader runs on whichever inflater the tool was
// built with: ISA-L where it is available, zlib otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct inflater;

enum inflater_result {
    inflater_more,       // progress made, or input or output ran out: call again
    inflater_member_end, // the final block has ended: the member's deflate data is done
    inflater_stopped,    // at the block boundary asked for by inflater_stop_at
    inflater_damaged,    // the deflate data is invalid
    inflater_no_memory,
};

// The most input bytes an inflater hands back at a member's end.
constexpr size_t inflater_returned_most = 320;

// One decoding step's buffers, advanced by inflater_run. At a member's end
// the inflater hands back, in returned, the input bytes it had taken beyond
// the deflate data (the start of the trailer); the caller reads them first.
//
// The input comes in spans, in order. A span's bytes must stay in place,
// unchanged, until a call has taken all of them (avail_in 0 on return): an
// inflater may read again bytes it took in earlier calls of the same span,
// and may even give some back (next_in then moves back within the span).
struct inflater_io {
    const unsigned char *next_in;
    size_t avail_in;
    unsigned char *next_out;
    size_t avail_out;
    // No span follows this one: the input ends with it.
    bool input_final;
    unsigned char returned[inflater_returned_most];
    size_t returned_count;
};

// A fresh inflater, or null when memory cannot be had.
inflater *inflater_open();

// Decodes from io's input into its output as far as both allow; sets
// returned_count (0 unless the result is inflater_member_end). The bytes it
// delivers, before the end of a member's data or before damage, are those
// that zlib's raw inflater gives for the same data, however the input and
// output were cut into calls; inflater_damaged follows the last of them.
// Bytes past what it reports in the output room may have been written.
inflater_result inflater_run(inflater *state, inflater_io *io);

// Makes the inflater ready for the next member's deflate data.
void inflater_reset(inflater *state);

void inflater_close(inflater *state);

// Where no stop is asked for.
constexpr uint64_t inflater_no_stop = UINT64_MAX;

// Right after inflater_reset: the member's decoding begins at a block
// boundary inside its deflate data instead of at its start. The first
// input byte holds the block's first bit after skip_bits (0 to 7) bits that
// are passed over; window holds the window_size bytes (at most 32 KiB) the
// member delivered last before that block, all of them when it delivered
// less. Decoding from there gives what decoding the member from its start
// gives from that block on, damage and a match reaching before the
// member's start included. The window is copied.
void inflater_start_at_block(inflater *state, unsigned skip_bits, const unsigned char *window,
                             size_t window_size);

// Makes inflater_run stop, returning inflater_stopped, at the first block
// boundary of the member at or after input bit `bit`, with nothing of that
// block read; with before_final, also at the final block's first bit,
// wherever that is. Bits are counted from bit 0 of the first input byte
// since the reset (skip_bits included). inflater_no_stop asks for no stop;
// the reset asks for none. Once stopped, the inflater can be asked for
// another stop, or none, and goes on from there when run again; the input
// reported untaken (next_in) must be given again, but bits before it may
// have been read already.
void inflater_stop_at(inflater *state, uint64_t bit, bool before_final);

// The input bit it stopped at, as inflater_stop_at counts them, after a
// run that returned inflater_stopped.
uint64_t inflater_stopped_bit(const inflater *state);

// The most bytes inflater_window gives.
constexpr size_t inflater_window_most = 32768;

// Copies into out the member's last output, the window given at its start
// included: inflater_window_most bytes, or all there is when there is
// less. Returns the count. Between runs, before a failure.
size_t inflater_window(const inflater *state, unsigned char *out);

// The inflater's name as the tool was built, for benchmarks and reports.
const char *inflater_name();
