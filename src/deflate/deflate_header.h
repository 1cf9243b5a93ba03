// The header of a deflate block, read as zlib's raw inflater reads it: the
// headers it takes are taken, those it refuses are refused, and each is
// decided after the same bits. ISA-L takes Huffman code sets that zlib
// refuses (incomplete or over-subscribed ones) and then decodes bytes that
// are not in the data, so the inflater on ISA-L gives it only blocks whose
// header passed here.
#pragma once

#include <cstddef>
#include <cstdint>

enum deflate_block_type {
    deflate_stored = 0,
    deflate_fixed = 1,
    deflate_dynamic = 2,
};

enum deflate_header_result {
    deflate_header_whole,   // a header zlib takes
    deflate_header_refused, // zlib refuses it: the data is damaged here
    deflate_header_short,   // the bytes end before zlib could tell
};

struct deflate_header {
    bool final;
    deflate_block_type type;
    // From the header's first bit to the block's first bit of data; for a
    // stored block, through NLEN (the padding before LEN included).
    size_t bits;
    uint32_t stored_length;
    // Every code is used: false only for a dynamic block whose code sets
    // zlib takes although they leave codes unused (a single code of one bit,
    // or no distance code at all), where inflaters may differ on the unused
    // codes.
    bool complete;
};

// The most bytes a header can span when it begins at any bit of its first
// byte: 7 bits before it, 3 + 14 bits, 19 code length codes of 3 bits, and
// 316 code lengths of at most 7 bits each.
constexpr size_t deflate_header_most_bytes = (7 + 3 + 14 + 19 * 3 + 316 * 7 + 7) / 8;

// Reads the header that begins at bit skip (0 to 7, counted from the least
// significant) of bytes[0], with size bytes in view; fills *header when the
// result is deflate_header_whole.
deflate_header_result deflate_header_read(const unsigned char *bytes, size_t size, unsigned skip,
                                          deflate_header *header);
