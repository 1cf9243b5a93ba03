// Raw deflate decoding (no wrapper, 32 KiB window) behind one small
// interface, so that the gzip reader runs on whichever inflater the tool was
// built with: ISA-L where it is available, zlib otherwise.
#pragma once

#include <cstddef>

struct inflater;

enum inflater_result {
    inflater_more,       // progress made, or input or output ran out: call again
    inflater_member_end, // the final block has ended: the member's deflate data is done
    inflater_damaged,    // the deflate data is invalid
    inflater_no_memory,
};

// One decoding step's buffers, advanced by inflater_run. At a member's end
// the inflater hands back, in returned, the input bytes it had taken beyond
// the deflate data (the start of the trailer); the caller reads them first.
struct inflater_io {
    const unsigned char *next_in;
    size_t avail_in;
    unsigned char *next_out;
    size_t avail_out;
    unsigned char returned[8];
    size_t returned_count;
};

// A fresh inflater, or null when memory cannot be had.
inflater *inflater_open();

// Decodes from io's input into its output as far as both allow; sets
// returned_count (0 unless the result is inflater_member_end).
inflater_result inflater_run(inflater *state, inflater_io *io);

// Makes the inflater ready for the next member's deflate data.
void inflater_reset(inflater *state);

void inflater_close(inflater *state);

// The inflater's name as the tool was built, for benchmarks and reports.
const char *inflater_name();
